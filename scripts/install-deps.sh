#!/bin/sh
# Installs every Debian package the project needs to build, run and test.
# Quick when everything is already present.
set -eu

PKGS="cmake ninja-build g++ pkg-config make
libevent-dev libusb-1.0-0-dev libudev-dev libsqlite3-dev sqlite3
libssl-dev openssl googletest libgtest-dev libgmock-dev libbenchmark-dev
umockdev libumockdev-dev gir1.2-umockdev-1.0 libglib2.0-dev
iproute2 iptables util-linux procps psmisc strace usbutils
python3 clang ccache
libgtk-3-dev libglib2.0-dev-bin librsvg2-bin xvfb xauth
python3-dogtail python3-gi gir1.2-atspi-2.0 at-spi2-core dbus dbus-x11"

missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "install-deps: installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
