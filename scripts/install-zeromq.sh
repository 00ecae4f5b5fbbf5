#!/usr/bin/env bash
# Puts Debian's own ZeroMQ, rebuilt with the project's patch of an assertion
# that aborts a process whose socket unbinds while a peer that takes part of
# a multi-part message goes (scripts/zeromq/), in place of Debian's libzmq5
# and libzmq3-dev (rebuild-debian.sh says how). Does nothing when that build
# is installed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=rebuild-debian.sh
. "$here/rebuild-debian.sh"

what="ZeroMQ"
tag=zeromq
source=zeromq3
packages=(libzmq5 libzmq3-dev)
optional=()
suffix=+kesh1
patches=("$here/zeromq/clean-pipes-terminating-pipe.patch")
changes=("End the removal of a half-read message at a terminating pipe")
needed="The vyn binding needs ZeroMQ with the project's fix (README, 'ZeroMQ')."
# Debian's whole build, its manual pages among it (libzmq3-dev has them);
# its own tests are left out.
profiles=""
options="nocheck"

rebuild_debian_package
