#!/usr/bin/env bash
# Puts Debian's own Fast DDS, rebuilt with the project's patch of a
# lock-order inversion in its discovery writers and Fast DDS's own fixes of
# its intra-process delivery to a reader being deleted and of its discovery
# of a participant that goes at once (scripts/fastdds/), in place of
# Debian's libfastrtps2.9 and libfastrtps-dev (rebuild-debian.sh says how).
# Does nothing when that build is installed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=rebuild-debian.sh
. "$here/rebuild-debian.sh"

what="Fast DDS"
tag=fastdds
source=fastdds
packages=(libfastrtps2.9 libfastrtps-dev)
optional=(fastdds-tools)
suffix=+kesh2
patches=(
  "$here/fastdds/matched-reader-remove-lock-order.patch"
  "$here/fastdds/intraprocess-reader-removal.patch"
  "$here/fastdds/pdp-new-participant-copy.patch"
)
changes=(
  "Check a removed reader's acknowledgements without the locator selectors held"
  "Wait for the writers of the process that call a reader before deleting it"
  "Work on a copy of a new participant's data once the PDP mutex is released"
)
needed="The DDS binding needs Fast DDS with the project's fixes (README, 'Fast DDS')."
# Debian's build dependencies, less the documentation's.
profiles=nodoc
options="nocheck nodoc"

rebuild_debian_package
