#!/bin/sh
# Installs what is needed, builds, and runs the main job.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh normal
if [ -x build/bin/mvtessard ]; then
    exec build/bin/mvtessard -h
fi
echo "main: mvtessard is not built yet" >&2
exit 1
