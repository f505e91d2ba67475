#!/bin/sh
# Installs what is needed, builds twice (normal and ASan+UBSan) and runs every
# test under both builds. Exits non-zero when any test fails.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

# Some tests run programs from the build tree as the unprivileged user nobody:
# say so at once when the checkout sits where other users cannot enter.
if [ "$(id -u)" = 0 ] && ! setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$PWD/scripts" 2>/dev/null; then
    echo "test.sh: other users cannot enter $PWD (a directory above it lacks o+x):" \
         "the tests that run programs as nobody will fail; move the checkout or chmod o+x those directories" >&2
fi

status=0
for kind in normal sanitize; do
    ./scripts/build.sh "$kind"
    dir=build; [ "$kind" = sanitize ] && dir=build-asan
    echo "=== tests ($kind build) ==="
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$(nproc)" || status=1
done
exit $status
