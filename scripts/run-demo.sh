#!/usr/bin/env bash
# Builds everything and runs the main job: the station demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESH_BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
"$build/bin/keshif-demo"
