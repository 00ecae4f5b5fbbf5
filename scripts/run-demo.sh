#!/usr/bin/env bash
# Builds everything and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESH_BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
"$build/bin/keshif-describe" --registry
