#!/usr/bin/env python3
"""Runs one build command and appends what it cost to a log, one line per
command: kind, user and system CPU seconds, peak memory (KiB), wall seconds
and what it makes. scripts/build-cost.sh puts it in front of every compile,
link and custom command of a build.

    build-cost-launcher.py <log> <kind> <output> -- <command>...
"""
import os
import sys
import time


def main():
    # <output> is empty for commands that name none.
    separator = sys.argv.index("--", 2)
    log, kind = sys.argv[1:3]
    output = " ".join(sys.argv[3:separator])
    command = sys.argv[separator + 1:]
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    # The child's usage includes that of every process it waited for (the
    # compiler driver waits for cc1plus and as), and its peak memory is the
    # largest of theirs.
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    line = "%s\t%.3f\t%.3f\t%d\t%.3f\t%s\n" % (kind, usage.ru_utime, usage.ru_stime, usage.ru_maxrss, wall, output)
    with open(log, "a") as f:
        f.write(line)
    sys.exit(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status >> 8)


if __name__ == "__main__":
    main()
