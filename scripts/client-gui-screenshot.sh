#!/bin/sh
# Makes docs/client-gui.png: the client window with two connected devices,
# taken by the window's end-to-end test (Xvfb, the real client daemon on the
# kernel-link stand-in, linked to a test host with the server daemon and
# emulated devices). Run as root from the repository root after a build.
set -eu
BUILD=${BUILD:-build}
OUT="$BUILD/gui-artifacts/client"
SCRIPT=tests/client-ui/client_gui_test.py
exec "$BUILD/bin/tshost" --timeout 420 \
    --peer "/usr/bin/python3 $SCRIPT --server $BUILD/bin $OUT" \
    -- env XDG_RUNTIME_DIR=/tmp XDG_CACHE_HOME=/tmp dbus-run-session -- /usr/bin/python3 "$SCRIPT" "$BUILD/bin" "$OUT" --docs docs/client-gui.png
