#!/bin/sh
# Configures and builds one build tree.
#   scripts/build.sh            normal build in build/
#   scripts/build.sh sanitize   AddressSanitizer + UBSan build in build-asan/
set -eu
cd "$(dirname "$0")/.."
case "${1:-normal}" in
    normal)   dir=build;      extra="" ;;
    sanitize) dir=build-asan; extra="-DTESSAR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug" ;;
    *) echo "usage: $0 [normal|sanitize]" >&2; exit 2 ;;
esac
# shellcheck disable=SC2086
cmake -S . -B "$dir" -G Ninja $extra >/dev/null
cmake --build "$dir" -j "$(nproc)"
