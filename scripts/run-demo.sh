#!/usr/bin/env bash
# Builds what the main job needs and runs it: the station demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESH_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/configure.sh" "$build"
cmake --build "$build" --target keshif-demo
"$build/bin/keshif-demo"
