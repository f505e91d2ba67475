#!/bin/sh
# Installs what is needed, builds, and runs the main job: the server daemon
# mvtessard in the foreground inside an isolated test host with emulated USB
# devices attached (a mass-storage stick, a vendor loop-back device and a
# keyboard). Once it runs, server-cli lists the emulated devices, shares the
# first one and shows it; then a mouse is plugged in while server-cli waits
# for events, and the devices are listed again; then the daemon is stopped
# with SIGTERM and shuts down in order.
# Its debug log goes to the terminal.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh normal
bin="$PWD/build/bin"
if [ -x "$bin/mvtessard" ] && [ -x "$bin/tshost" ] && [ -x "$bin/usbemu" ]; then
    # The peer host only gives the server a network link, so its discovery
    # broadcast has somewhere to go (it never leaves the two test hosts).
    # shellcheck disable=SC2016
    exec "$bin/tshost" --name mvtessar-main --timeout 60 --peer "sleep 60" -- \
        "$bin/usbemu" --device msc --device loop --device kbd -- \
        /bin/sh -c '
            bin=$1
            "$bin/mvtessard" -v debug &
            pid=$!
            sleep 3
            if [ -x "$bin/server-cli" ]; then
                echo "main: server-cli list" >&2
                "$bin/server-cli" list
                id=$("$bin/server-cli" list | awk "NR == 2 { print \$1 }")
                if [ -n "$id" ]; then
                    echo "main: server-cli share $id" >&2
                    "$bin/server-cli" share "$id" || true
                    echo "main: server-cli info $id" >&2
                    "$bin/server-cli" info "$id" || true
                fi
            fi
            waiter=
            if [ -x "$bin/server-cli" ]; then
                echo "main: server-cli wait (in the background)" >&2
                "$bin/server-cli" wait &
                waiter=$!
                sleep 1
            fi
            echo "main: plugging an emulated mouse" >&2
            "$bin/usbemu" ctl "$USBEMU_CONTROL" plug mouse >&2 || true
            # The daemon looks for new devices a few seconds after a plug.
            sleep 5
            if [ -n "$waiter" ]; then
                kill "$waiter" 2>/dev/null || true
                echo "main: server-cli list" >&2
                "$bin/server-cli" list || true
            fi
            sleep 1
            echo "main: stopping mvtessard (SIGTERM)" >&2
            kill -TERM "$pid"
            status=0
            wait "$pid" || status=$?
            echo "main: mvtessard exited with status $status" >&2
            exit "$status"
        ' sh "$bin"
fi
if [ -x build/bin/mvtessard ]; then
    exec build/bin/mvtessard -h
fi
echo "main: mvtessard is not built yet" >&2
exit 1
