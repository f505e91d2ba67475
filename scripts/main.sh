#!/bin/sh
# Installs what is needed, builds, and runs the main job: the whole request
# path in two linked test hosts. The server host runs mvtessard with an
# emulated mass-storage stick shared by a rule; the client host runs
# mqtessard under the kernel-link stand-in (vhcemu), whose USB core
# enumerates the device the client daemon attaches. 4 MiB are written to the
# stick through both daemons, read back and compared; then the benchmark
# prints the time both daemons add per request and the bulk throughput
# through them, beside libusb on the server host and raw TCP over the link.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh normal
bin="$PWD/build/bin"
for p in mvtessard mqtessard vhcemu usbemu tshost e2e_bench; do
    if [ ! -x "$bin/$p" ]; then
        echo "main: $p is not built" >&2
        exit 1
    fi
done
echo "main: mass storage through both daemons" >&2
"$bin/e2e_bench" msc 4
echo "main: benchmark" >&2
exec "$bin/e2e_bench"
