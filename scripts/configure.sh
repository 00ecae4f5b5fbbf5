#!/usr/bin/env bash
# Configures the build directory given first with CMake and Ninja; the other
# arguments go to CMake. Quiet when it works; when it fails, CMake's whole
# output is shown, and where it is kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
mkdir -p "$build"
log="$build/configure.log"
if ! cmake -S "$root" -B "$build" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 "$@" >"$log" 2>&1; then
  cat "$log" >&2
  echo "Configuring $build failed; CMake's output above is kept in $log" >&2
  exit 1
fi
