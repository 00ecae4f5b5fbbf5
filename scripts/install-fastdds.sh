#!/usr/bin/env bash
# Puts Debian's own Fast DDS, rebuilt with the project's patch of a
# lock-order inversion in its discovery writers (scripts/fastdds/), in place
# of Debian's libfastrtps2.9 and libfastrtps-dev. The rebuilt packages keep
# Debian's version with "+kesh1" added, its build rules and flags, and the
# library's ABI: everything built against Debian's package, the project's
# install trees included, runs on it unchanged.
#
# Does nothing when that build is installed. Otherwise it fetches Debian's
# source of the version the machine's package registry holds (checked against
# the registry's signed indices by apt), adds the patch to the source's own
# patch series, builds the binary packages with dpkg-buildpackage and
# installs them; the work tree is removed afterwards, and the whole log of
# a build that failed is kept in $TMPDIR (/tmp). The machine's apt
# sources are left as they are: the source comes through a private apt
# configuration that lasts as long as the build.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
patch_name=matched-reader-remove-lock-order.patch
patch_file=$here/fastdds/$patch_name
suffix=+kesh1
packages=(libfastrtps2.9 libfastrtps-dev)

installed_version() {
  dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null |
    sed -n 's/^install ok installed //p'
}

fail() {
  echo "install-fastdds: $*" >&2
  exit 1
}

lib_version=$(installed_version libfastrtps2.9)
dev_version=$(installed_version libfastrtps-dev)
if [[ $lib_version == *"$suffix" && $dev_version == "$lib_version" ]]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

# The newest version of Debian's own that the registry offers; the rebuild
# is of that one.
registry_version() {
  apt-cache madison libfastrtps2.9 2>/dev/null |
    awk -F'|' '{gsub(/ /, "", $2); print $2}' | grep -v -F -- "$suffix" | head -n 1
}
debian_version=$(registry_version)
if [ -z "$debian_version" ]; then
  $SUDO apt-get update -q
  debian_version=$(registry_version)
fi
[ -n "$debian_version" ] ||
  fail "the package registry offers no libfastrtps2.9; check the machine's apt sources (Debian 12 main)"
local_version=$debian_version$suffix

echo "Building Debian's Fast DDS $debian_version with the project's fix as $local_version (once per machine)"
started=$(date +%s)

work=$(mktemp -d "${TMPDIR:-/tmp}/kesh-fastdds.XXXXXX")
trap '$SUDO rm -rf "$work"' EXIT
chmod 755 "$work"

# The Debian archives of the machine's own binary entries, as deb-src lines
# of a private source list (the machine's sources may name no deb-src).
apt_dir=$work/apt
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
signed_by=""
[ -r "$keyring" ] && signed_by="[signed-by=$keyring] "
apt-cache policy | awk -v sb="$signed_by" '
  $1 ~ /^[0-9]+$/ && $3 ~ /\/main$/ && $NF == "Packages" { uri = $2; suite = $3; sub(/\/main$/, "", suite); next }
  uri != "" && /release / && /o=Debian,/ { print "deb-src " sb uri " " suite " main" }
  { uri = "" }' | sort -u > "$apt_dir/sources.list"
[ -s "$apt_dir/sources.list" ] ||
  fail "no Debian archive found among the machine's apt sources ('apt-cache policy'), so Debian's source of Fast DDS cannot be fetched"
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root"
)
if ! (cd "$work" &&
      $SUDO apt-get "${apt_opts[@]}" -q update >"$work/fetch.log" 2>&1 &&
      $SUDO apt-get "${apt_opts[@]}" -q source --download-only "fastdds=$debian_version" >>"$work/fetch.log" 2>&1); then
  cat "$work/fetch.log" >&2
  fail "could not fetch Debian's source package fastdds $debian_version from:
$(sed 's/^/  /' "$apt_dir/sources.list")
The DDS binding needs Fast DDS with the project's fix (README, 'Fast DDS').
Check that this machine reaches its Debian archive and that the archive still
holds that version, then run this script again."
fi

$SUDO chown -R "$(id -u):$(id -g)" "$work"
# apt has checked the files against the registry's signed indices; the
# maintainer's own signature of the .dsc needs a keyring that is not there.
(cd "$work" && dpkg-source -x "fastdds_${debian_version#*:}.dsc" src >"$work/unpack.log" 2>&1) || {
  cat "$work/unpack.log" >&2
  fail "could not unpack Debian's source package fastdds $debian_version"
}

src=$work/src
cp "$patch_file" "$src/debian/patches/$patch_name"
echo "$patch_name" >> "$src/debian/patches/series"
if ! (cd "$src" && patch -p1 --dry-run -s < "debian/patches/$patch_name" >/dev/null); then
  fail "the project's patch $patch_file does not apply to Debian's fastdds $debian_version; the patch must be brought up to that version"
fi
{
  cat <<EOF
fastdds ($local_version) UNRELEASED; urgency=medium

  * Check a removed reader's acknowledgements without the locator selectors
    held ($patch_name).

 -- kesh interface libraries <kesh@localhost>  $(LC_ALL=C date -R)

EOF
  cat "$src/debian/changelog"
} > "$work/changelog" && mv "$work/changelog" "$src/debian/changelog"

# Debian's build dependencies, less the documentation's.
build_tools=(dpkg-dev)
[ "$(id -u)" -ne 0 ] && build_tools+=(fakeroot)
$SUDO apt-get install -y -q --no-install-recommends "${build_tools[@]}" >"$work/deps.log" 2>&1 &&
  $SUDO apt-get build-dep -y -q --no-install-recommends -P nodoc "$src" >>"$work/deps.log" 2>&1 || {
  cat "$work/deps.log" >&2
  fail "could not install the build dependencies of Debian's fastdds $debian_version"
}

if ! (cd "$src" &&
      DEB_BUILD_OPTIONS="nocheck nodoc parallel=$(nproc)" \
        dpkg-buildpackage -B -uc -us -Pnodoc >"$work/build.log" 2>&1); then
  tail -n 60 "$work/build.log" >&2
  # The work tree goes with the script; the whole log, whose first error
  # may be far above its end, stays where the next run does not overwrite it.
  if kept=$(mktemp --suffix=.log "${TMPDIR:-/tmp}/kesh-fastdds-build.XXXXXX") && cp "$work/build.log" "$kept"; then
    where="all of it is kept in $kept"
  else
    where="the whole log could not be kept"
  fi
  fail "building Debian's fastdds $debian_version with the project's patch failed (the log's end above; $where)"
fi

arch=$(dpkg --print-architecture)
debs=()
for p in "${packages[@]}"; do debs+=("$work/${p}_${local_version#*:}_$arch.deb"); done
# The machine's Fast DDS tools, where they are installed, come from the same build.
if [ -n "$(installed_version fastdds-tools)" ]; then
  debs+=("$work/fastdds-tools_${local_version#*:}_$arch.deb")
fi
$SUDO apt-get install -y -q --no-install-recommends --allow-downgrades "${debs[@]}" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  fail "could not install the rebuilt Fast DDS packages"
}
echo "Installed Fast DDS $local_version in $(( $(date +%s) - started )) s"
