#!/usr/bin/env bash
# Installs, with apt-get and only when missing, every Debian package that the
# build, the tests and the demo need, then Fast DDS with the project's fixes
# (install-fastdds.sh) and ZeroMQ with the project's fix (install-zeromq.sh).
# Safe to run again: it does nothing when everything is
# present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost-dev libboost-thread-dev libboost-system-dev libboost-chrono-dev
  libprotobuf-dev protobuf-compiler
  libzmq3-dev cppzmq-dev
  libfastrtps-dev libfastcdr-dev libtinyxml2-dev
  cyclonedds-dev cyclonedds-tools
  liblog4cplus-dev
  liburiparser-dev
  pybind11-dev python3-dev python3-pytest python3-jinja2 python3-protobuf
  libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-14 libclang-rt-14-dev lld
  iproute2
)
# Node.js and npm run the OPC UA tests' server. A Node.js from elsewhere
# (NodeSource) brings its own npm and conflicts with Debian's npm package.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  # A fresh machine's package lists are empty or old.
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Debian's Fast DDS with the project's fix of its discovery's lock-order
# inversion and Fast DDS's own fix of its intra-process delivery to a reader
# being deleted, and Debian's ZeroMQ with the project's fix of an abort at an
# unbind, each built once per machine (README, "The Fast DDS it runs on",
# "The ZeroMQ it runs on").
"$(dirname "$0")/install-fastdds.sh"
"$(dirname "$0")/install-zeromq.sh"
