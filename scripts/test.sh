#!/bin/sh
# Installs what is needed, builds twice (normal and ASan+UBSan) and runs every
# test under both builds. Exits non-zero when any test fails.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

# Some tests run programs from the build tree as the unprivileged user nobody.
# When a directory above the checkout keeps other users out (a checkout in
# /root, say), the tests run in a mount namespace of their own in which the
# topmost such directory is an enterable one holding only the checkout.
enterable() { setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$1" 2>/dev/null; }
closed=
if [ "$(id -u)" = 0 ] && ! enterable "$PWD"; then
    d= rest=${PWD#/}
    while [ -n "$rest" ]; do
        part=${rest%%/*}
        d="$d/$part"
        if [ "$part" = "$rest" ]; then rest=; else rest=${rest#*/}; fi
        if ! enterable "$d"; then closed=$d; break; fi
    done
    echo "test.sh: other users cannot enter $closed; the tests see it as an enterable directory holding only $PWD" >&2
fi
run_tests() {
    if [ -z "$closed" ]; then
        "$@"
        return
    fi
    mkdir -p /run/tessar-scratch
    keep=$(mktemp -d /run/tessar-scratch/checkout.XXXXXX)
    rc=0
    unshare --mount --propagation private sh -euc '
        keep=$1 closed=$2 tree=$3; shift 3
        mount --bind "$tree" "$keep"
        mount -t tmpfs -o mode=755 tessar-checkout "$closed"
        mkdir -p "$tree"
        mount --move "$keep" "$tree"
        cd "$tree"
        exec "$@"' sh "$keep" "$closed" "$PWD" "$@" || rc=$?
    rmdir "$keep"
    return $rc
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for kind in normal sanitize; do
    ./scripts/build.sh "$kind"
    dir=build; [ "$kind" = sanitize ] && dir=build-asan
    echo "=== tests ($kind build) ==="
    # The long fault cases (a 75 s link outage, 200 plug cycles) once, in the
    # normal build: they wait on the link far more than they compute.
    long=; [ "$kind" = normal ] && long=1
    TESSAR_FAULT_LONG=$long run_tests ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$(nproc)" || status=1
done
exit $status
