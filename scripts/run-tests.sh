#!/usr/bin/env bash
# Builds everything and runs every test (C++ through CTest, the generator's
# Python tests through pytest under CTest).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESH_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$@"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300
