#!/bin/sh
# Installs what is needed, builds twice (normal and ASan+UBSan) and runs every
# test under both builds. Exits non-zero when any test fails.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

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
