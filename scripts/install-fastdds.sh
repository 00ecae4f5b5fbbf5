#!/usr/bin/env bash
# Puts Debian's own Fast DDS, rebuilt with the project's patch of a
# lock-order inversion in its discovery writers (scripts/fastdds/), in place
# of Debian's libfastrtps2.9 and libfastrtps-dev (rebuild-debian.sh says how).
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
patch_file=$here/fastdds/matched-reader-remove-lock-order.patch
change="Check a removed reader's acknowledgements without the locator selectors held"
needed="The DDS binding needs Fast DDS with the project's fix (README, 'Fast DDS')."
# Debian's build dependencies, less the documentation's.
profiles=nodoc
options="nocheck nodoc"

rebuild_debian_package
