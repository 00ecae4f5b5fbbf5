#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything into build/
# (or $KESH_BUILD_DIR). Extra arguments go to CMake's configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESH_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/configure.sh" "$build" "$@"
cmake --build "$build"
