#!/usr/bin/env bash
# What a clean build costs: configures a build in a temporary directory with
# ccache off, builds everything and prints the CPU time of all compiles (and
# of links and custom commands), the wall time, and the ten costliest
# commands with their CPU time and peak memory.
#
#   scripts/build-cost.sh [-j <jobs>] [<CMake argument>...]
#   taskset -c 0,1 scripts/build-cost.sh -DKESH_SANITIZE=address
#
# Ninja runs as many jobs as the CPUs the script may use (taskset), unless
# -j says otherwise. KESH_COST_DIR=<dir> builds there instead and keeps the
# build and its log (<dir>/build-cost.log); KESH_COST_TARGETS="<target>..."
# builds only those targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
if [ "${1:-}" = "-j" ]; then
  jobs=$2
  shift 2
elif [[ "${1:-}" == -j* ]]; then
  jobs=${1#-j}
  shift
fi

if [ -n "${KESH_COST_DIR:-}" ]; then
  dir=$KESH_COST_DIR
  mkdir -p "$dir"
else
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kesh-build-cost.XXXXXX")
  trap 'rm -rf "$dir"' EXIT
fi
build=$dir/build
log=$dir/build-cost.log
rm -rf "$build" "$log"

# Every compile, link and custom command runs under the launcher, which
# appends its usage to the log.
launch="/usr/bin/python3 $root/scripts/build-cost-launcher.py $log"
cat > "$dir/launchers.cmake" <<CMAKE
set_property(GLOBAL PROPERTY RULE_LAUNCH_COMPILE "$launch compile <OBJECT> --")
set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK "$launch link <TARGET> --")
set_property(GLOBAL PROPERTY RULE_LAUNCH_CUSTOM "$launch custom <OUTPUT> --")
CMAKE

export CCACHE_DISABLE=1
start=$(date +%s.%N)
cmake -S "$root" -B "$build" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_PROJECT_INCLUDE="$dir/launchers.cmake" "$@" >"$dir/configure.log"
configured=$(date +%s.%N)
targets=()
for t in ${KESH_COST_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "$jobs" "${targets[@]}" >"$dir/build.log" || { tail -50 "$dir/build.log"; exit 1; }
built=$(date +%s.%N)

/usr/bin/python3 - "$log" "$build" "$jobs" "$start" "$configured" "$built" <<'PY'
import os
import sys

log, build, jobs, start, configured, built = sys.argv[1:]
rows = []
with open(log) as f:
    for line in f:
        kind, user, system, rss, wall, output = line.rstrip("\n").split("\t", 5)
        rows.append((kind, float(user) + float(system), int(rss), float(wall), os.path.relpath(output, build)))


def minutes(seconds):
    return "%dm%04.1fs" % (seconds // 60, seconds % 60)


print("Configure %s, build %s wall with -j %s on %d CPUs" % (
    minutes(float(configured) - float(start)), minutes(float(built) - float(configured)), jobs,
    len(os.sched_getaffinity(0))))
for kind, what in (("compile", "compiles"), ("link", "links"), ("custom", "custom commands")):
    cpu = sum(r[1] for r in rows if r[0] == kind)
    count = sum(1 for r in rows if r[0] == kind)
    print("%-16s %5d, CPU %s" % (what, count, minutes(cpu)))
print("Total CPU        %s" % minutes(sum(r[1] for r in rows)))
print("The ten costliest (CPU s, peak MiB, wall s):")
for kind, cpu, rss, wall, output in sorted(rows, key=lambda r: -r[1])[:10]:
    print("  %6.1f %6d %6.1f  %-7s %s" % (cpu, rss // 1024, wall, kind, output))
PY
