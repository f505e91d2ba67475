#!/bin/sh
# Makes docs/server-gui.png: the server window with a shared device, taken by
# the window's end-to-end test (Xvfb, the real daemon with emulated devices,
# in a test host). Run as root from the repository root after a build.
set -eu
BUILD=${BUILD:-build}
exec "$BUILD/bin/tshost" --timeout 560 -- \
    /usr/bin/python3 tests/server-ui/server_gui_test.py "$BUILD/bin" "$BUILD/gui-artifacts" \
    --docs docs/server-gui.png
