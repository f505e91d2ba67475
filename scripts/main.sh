#!/bin/sh
# Installs what is needed, builds, and runs the main job: remote USB devices
# used by an ordinary libusb program, in two linked test hosts. The server
# host runs mvtessard with emulated devices (a mass-storage stick, a vendor
# loop-back device, a keyboard) shared by rules; the client host runs
# mqtessard under the kernel-link stand-in (vhcemu), whose USB core
# enumerates each device the client daemon attaches, and the stand-in's
# usbfs layer shows them to programs there as local USB devices. On the
# client host a user drives the client daemon with `client-cli`: adds the
# server once it listens, lists its devices and connects the stick once the
# server lists it (each wait bounded, and named when it fails); `lsusb` lists it, and
# `usbcheck` (a plain libusb program) writes 4 MiB to it, reads them back
# and compares them; `client-cli` disconnects it. Then
# the benchmark prints, for the same libusb program, the control round trip
# and 64 KiB bulk throughput on the server host directly and on the client
# host through both daemons, the time added per request (the client host's
# emulation apart from the rest) and the remote/direct bulk ratio. Last,
# the request path's own benchmark, measured at the kernel link: the time
# both daemons add per request against a TCP ping-pong over the same link,
# and the bulk throughput through them against libusb on the server host.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh normal
bin="$PWD/build/bin"
for p in mvtessard mqtessard client-cli vhcemu usbemu tshost usbcheck client_libusb_bench e2e_bench; do
    if [ ! -x "$bin/$p" ]; then
        echo "main: $p is not built" >&2
        exit 1
    fi
done
echo "main: client-cli connects a device of the server, a libusb program on the client host uses it" >&2
"$bin/client_libusb_bench" --show 4
echo "main: benchmark, the same libusb program here and there" >&2
"$bin/client_libusb_bench"
echo "main: benchmark, the request path at the kernel link" >&2
exec "$bin/e2e_bench"
