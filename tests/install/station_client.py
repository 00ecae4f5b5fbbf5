"""Builds examples/station-client against the installed tree alone and runs
it against the installed demo's station: one command over vyn, and a GpSv
published and read back over vyn and then, with only the URI changed, over
DDS.

    station_client.py --cmake <cmake> --generator <name> --prefix <dir>
                      --example <dir> --work <dir>
                      [--cxx <compiler>] [--launcher <ccache>] [--sanitize <kind>]
"""
import argparse
import os
import subprocess
import sys
import threading

from installed_build import BuildFailed, cmake_build
from kesh_testing import demo_state_port, free_port


def run(command, env=None, timeout=300):
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=timeout)
    if done.returncode != 0:
        sys.exit("%s failed with %d:\n%s%s" % (" ".join(command), done.returncode, done.stdout[-4000:],
                                               done.stderr[-4000:]))
    return done.stdout


def build(args):
    work = os.path.join(args.work, "build")
    try:
        cmake_build(args.cmake, args.generator, args.example, work, args.prefix, args.cxx, args.launcher,
                    args.sanitize)
    except BuildFailed as failure:
        sys.exit(str(failure))
    return os.path.join(work, "station-client")


class Station:
    """The demo's station process, serving commands over vyn."""

    def __init__(self, program):
        self.command_port = free_port()
        self.proc = subprocess.Popen([program, "--station", str(self.command_port), str(free_port())],
                                     stdout=subprocess.PIPE, text=True)
        self.ready = threading.Event()
        threading.Thread(target=self.watch, daemon=True).start()

    def watch(self):
        for line in self.proc.stdout:
            if line.strip() == "ready":
                self.ready.set()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--generator", "--prefix", "--example", "--work"):
        parser.add_argument(option, required=True)
    for option in ("--cxx", "--launcher", "--sanitize"):
        parser.add_argument(option, default="")
    args = parser.parse_args()

    client = build(args)
    station = Station(os.path.join(args.prefix, "bin", "keshif-demo"))
    try:
        if not station.ready.wait(60):
            sys.exit("the station did not start")
        commands = "vyn.rr://127.0.0.1:%d/GpCmds" % station.command_port
        state_port = demo_state_port()
        for state in ("vyn.ps://127.0.0.1:%d/example/gp/sv" % state_port,
                      "dds.ps://%d/example/gp/sv" % (20 + state_port % 200)):
            out = run([client, commands, state], timeout=120)
            print(out, end="")
            for expected in ("GpCmds.StartControlling() -> guide probes under control",
                             "GpSv received from %s: state CONTROLLING, probe B at x=1.5" % state):
                if expected not in out:
                    sys.exit("station-client did not print: " + expected)
    finally:
        station.stop()


if __name__ == "__main__":
    main()
