# Sourced by install-fastdds.sh and install-zeromq.sh: puts one of Debian's
# own source packages, rebuilt with the project's patches, in place of
# Debian's binary packages. The rebuilt packages keep Debian's version with
# the caller's suffix added ("+kesh1"), its build rules and flags, and the
# library's ABI: everything built against Debian's package, the project's
# install trees included, runs on it unchanged. A new patch comes with a new
# suffix, so that a machine with the earlier build rebuilds it once.
#
# rebuild_debian_package does nothing when that build is installed.
# Otherwise it fetches Debian's source of the version the machine's package
# registry holds (checked against the registry's signed indices by apt),
# adds the patches to the source's own patch series, builds the binary
# packages with dpkg-buildpackage and installs them; the work tree is
# removed afterwards, and the whole log of a build that failed is kept in
# $TMPDIR (/tmp). The machine's apt sources are left as they are: the source
# comes through a private apt configuration that lasts as long as the build.
#
# The caller sets, before calling it:
#   what       the library's name for messages ("Fast DDS")
#   tag        a short name for the work and log files ("fastdds")
#   source     Debian's source package ("fastdds")
#   packages   the binary packages rebuilt and installed, the library's first
#   optional   binary packages of the same source installed only where the
#              machine has them already (may be empty)
#   suffix     what the rebuild adds to Debian's version ("+kesh1")
#   patches    the patches, in Debian's patch format, in the order they apply
#   changes    the changelog's line for each patch
#   needed     why the project needs it, for a failure's message
#   profiles   dpkg-buildpackage's build profiles ("nodoc"; may be empty)
#   options    DEB_BUILD_OPTIONS beside parallel=<cores>

installed_version() {
  dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null |
    sed -n 's/^install ok installed //p'
}

rebuild_fail() {
  echo "install-$tag: $*" >&2
  exit 1
}

rebuild_debian_package() {
  local patch_file p v first_version=""
  local all_rebuilt=1
  for p in "${packages[@]}"; do
    v=$(installed_version "$p")
    [ -n "$first_version" ] || first_version=$v
    if [[ $v != *"$suffix" || $v != "$first_version" ]]; then all_rebuilt=0; fi
  done
  [ "$all_rebuilt" -eq 1 ] && return 0

  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive

  # The newest version of Debian's own that the registry offers (never one
  # of the project's rebuilds, of this suffix or an earlier one); the
  # rebuild is of that one.
  registry_version() {
    apt-cache madison "${packages[0]}" 2>/dev/null |
      awk -F'|' '{gsub(/ /, "", $2); print $2}' | grep -v -F -- "+kesh" | head -n 1
  }
  local debian_version
  debian_version=$(registry_version)
  if [ -z "$debian_version" ]; then
    $SUDO apt-get update -q
    debian_version=$(registry_version)
  fi
  [ -n "$debian_version" ] ||
    rebuild_fail "the package registry offers no ${packages[0]}; check the machine's apt sources (Debian 12 main)"
  local local_version=$debian_version$suffix

  local fixes="fix"
  [ ${#patches[@]} -gt 1 ] && fixes="fixes"
  echo "Building Debian's $what $debian_version with the project's $fixes as $local_version (once per machine)"
  local started
  started=$(date +%s)

  work=$(mktemp -d "${TMPDIR:-/tmp}/kesh-$tag.XXXXXX")
  trap '$SUDO rm -rf "$work"' EXIT
  chmod 755 "$work"

  # The Debian archives of the machine's own binary entries, as deb-src lines
  # of a private source list (the machine's sources may name no deb-src).
  local apt_dir=$work/apt
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  local signed_by=""
  [ -r "$keyring" ] && signed_by="[signed-by=$keyring] "
  apt-cache policy | awk -v sb="$signed_by" '
    $1 ~ /^[0-9]+$/ && $3 ~ /\/main$/ && $NF == "Packages" { uri = $2; suite = $3; sub(/\/main$/, "", suite); next }
    uri != "" && /release / && /o=Debian,/ { print "deb-src " sb uri " " suite " main" }
    { uri = "" }' | sort -u > "$apt_dir/sources.list"
  [ -s "$apt_dir/sources.list" ] ||
    rebuild_fail "no Debian archive found among the machine's apt sources ('apt-cache policy'), so Debian's source of $what cannot be fetched"
  local apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=root"
  )
  if ! (cd "$work" &&
        $SUDO apt-get "${apt_opts[@]}" -q update >"$work/fetch.log" 2>&1 &&
        $SUDO apt-get "${apt_opts[@]}" -q source --download-only "$source=$debian_version" >>"$work/fetch.log" 2>&1); then
    cat "$work/fetch.log" >&2
    rebuild_fail "could not fetch Debian's source package $source $debian_version from:
$(sed 's/^/  /' "$apt_dir/sources.list")
$needed
Check that this machine reaches its Debian archive and that the archive still
holds that version, then run this script again."
  fi

  $SUDO chown -R "$(id -u):$(id -g)" "$work"
  # apt has checked the files against the registry's signed indices; the
  # maintainer's own signature of the .dsc needs a keyring that is not there.
  (cd "$work" && dpkg-source -x "${source}_${debian_version#*:}.dsc" src >"$work/unpack.log" 2>&1) || {
    cat "$work/unpack.log" >&2
    rebuild_fail "could not unpack Debian's source package $source $debian_version"
  }

  local src=$work/src
  # Each patch applies to the source with the ones before it: they are
  # applied in turn to a copy, which goes once they all apply.
  local check=$work/check entries="" i
  cp -a "$src" "$check"
  for i in "${!patches[@]}"; do
    patch_file=${patches[$i]}
    p=$(basename "$patch_file")
    if ! (cd "$check" && patch -p1 -s < "$patch_file" >/dev/null); then
      rebuild_fail "the project's patch $patch_file does not apply to Debian's $source $debian_version; the patch must be brought up to that version"
    fi
    cp "$patch_file" "$src/debian/patches/$p"
    echo "$p" >> "$src/debian/patches/series"
    entries+="  * ${changes[$i]} ($p)."$'\n'
  done
  rm -rf "$check"
  {
    cat <<EOF
$source ($local_version) UNRELEASED; urgency=medium

$entries
 -- kesh interface libraries <kesh@localhost>  $(LC_ALL=C date -R)

EOF
    cat "$src/debian/changelog"
  } > "$work/changelog" && mv "$work/changelog" "$src/debian/changelog"

  local profile_opts=()
  [ -n "$profiles" ] && profile_opts=(-P "$profiles")
  local build_tools=(dpkg-dev)
  [ "$(id -u)" -ne 0 ] && build_tools+=(fakeroot)
  $SUDO apt-get install -y -q --no-install-recommends "${build_tools[@]}" >"$work/deps.log" 2>&1 &&
    $SUDO apt-get build-dep -y -q --no-install-recommends "${profile_opts[@]}" "$src" >>"$work/deps.log" 2>&1 || {
    cat "$work/deps.log" >&2
    rebuild_fail "could not install the build dependencies of Debian's $source $debian_version"
  }

  local build_profiles=()
  [ -n "$profiles" ] && build_profiles=("-P$profiles")
  # The system's own tools, as Debian's build machines have them: a python3
  # of the user's earlier on PATH (pyenv) lacks Debian's modules.
  if ! (cd "$src" &&
        PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="$options parallel=$(nproc)" \
          dpkg-buildpackage -B -uc -us "${build_profiles[@]}" >"$work/build.log" 2>&1); then
    tail -n 60 "$work/build.log" >&2
    # The work tree goes with the script; the whole log, whose first error
    # may be far above its end, stays where the next run does not overwrite it.
    local kept where
    if kept=$(mktemp --suffix=.log "${TMPDIR:-/tmp}/kesh-$tag-build.XXXXXX") && cp "$work/build.log" "$kept"; then
      where="all of it is kept in $kept"
    else
      where="the whole log could not be kept"
    fi
    rebuild_fail "building Debian's $source $debian_version with the project's patch failed (the log's end above; $where)"
  fi

  local arch debs=()
  arch=$(dpkg --print-architecture)
  for p in "${packages[@]}"; do debs+=("$work/${p}_${local_version#*:}_$arch.deb"); done
  # The machine's other packages of the source, where they are installed,
  # come from the same build.
  for p in "${optional[@]}"; do
    if [ -n "$(installed_version "$p")" ]; then debs+=("$work/${p}_${local_version#*:}_$arch.deb"); fi
  done
  $SUDO apt-get install -y -q --no-install-recommends --allow-downgrades "${debs[@]}" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    rebuild_fail "could not install the rebuilt $what packages"
  }
  echo "Installed $what $local_version in $(( $(date +%s) - started )) s"
}
