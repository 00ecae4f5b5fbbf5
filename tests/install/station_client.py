"""Builds examples/station-client against the installed tree alone, once
through the CMake package and once with g++ and pkg-config only, and runs
both against the installed demo's station: one command over vyn, and a GpSv
published and read back over vyn and then, with only the URI changed, over
DDS. A header compiled without the Boost.Thread switches must name them.

    station_client.py --cmake <cmake> --generator <name> --prefix <dir>
                      --example <dir> --work <dir>
                      [--cxx <compiler>] [--launcher <ccache>] [--sanitize <kind>]
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import threading


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(command, env=None, timeout=300):
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=timeout)
    if done.returncode != 0:
        sys.exit("%s failed with %d:\n%s%s" % (" ".join(command), done.returncode, done.stdout[-4000:],
                                               done.stderr[-4000:]))
    return done.stdout


def build_with_cmake(args):
    work = os.path.join(args.work, "build")
    shutil.rmtree(work, ignore_errors=True)
    configure = [args.cmake, "-S", args.example, "-B", work, "-G", args.generator,
                 "-DCMAKE_PREFIX_PATH=" + args.prefix, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
    if args.cxx:
        configure.append("-DCMAKE_CXX_COMPILER=" + args.cxx)
    if args.launcher:
        configure.append("-DCMAKE_CXX_COMPILER_LAUNCHER=" + args.launcher)
    if args.sanitize:
        # The installed libraries were built with the sanitizer: its runtime
        # must come first in the program that loads them.
        flags = "-fsanitize=%s -fno-omit-frame-pointer" % args.sanitize
        configure += ["-DCMAKE_CXX_FLAGS=" + flags, "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=" + args.sanitize]
    # The build tools run without the tests' sanitizer settings.
    env = {k: v for k, v in os.environ.items() if not k.endswith("SAN_OPTIONS")}
    run(configure, env)
    run([args.cmake, "--build", work], env)
    return os.path.join(work, "station-client")


def pkgconfig_environment(args):
    return dict(os.environ, PKG_CONFIG_PATH=os.path.join(args.prefix, "lib", "pkgconfig"))


def build_with_pkgconfig(args):
    """g++ main.cpp $(pkg-config --cflags --libs tavo-icd-keshif), as a
    build without CMake does it."""
    flags = run(["pkg-config", "--cflags", "--libs", "tavo-icd-keshif"], pkgconfig_environment(args)).split()
    program = os.path.join(args.work, "station-client-pkgconfig")
    command = ([args.launcher] if args.launcher else []) + ["g++", os.path.join(args.example, "main.cpp"), "-o",
                                                            program]
    if args.sanitize:
        command += ["-fsanitize=" + args.sanitize, "-fno-omit-frame-pointer"]
    # The run path a build of its own would give: where the libraries are.
    libdir = os.path.join(args.prefix, "lib")
    run(command + flags + ["-Wl,-rpath," + libdir], {k: v for k, v in os.environ.items()
                                                     if not k.endswith("SAN_OPTIONS")})
    return program


def check_missing_switches(args):
    """A public header compiled with the include directory alone stops at
    once with the switches it needs."""
    source = os.path.join(args.work, "switches.cpp")
    with open(source, "w") as out:
        out.write("#include <keshif/KeshifCmds.hpp>\n")
    done = subprocess.run(["g++", "-fsyntax-only", "-I" + os.path.join(args.prefix, "include"), source],
                          capture_output=True, text=True, timeout=120)
    first = next((line for line in done.stderr.splitlines() if "error" in line), "")
    wanted = ("-DBOOST_THREAD_VERSION=4 -DBOOST_THREAD_PROVIDES_EXECUTORS "
              "-DBOOST_THREAD_PROVIDES_FUTURE_CONTINUATION -DBOOST_THREAD_USES_MOVE")
    if done.returncode == 0 or wanted not in first:
        sys.exit("without the Boost.Thread switches the first error should name them, not:\n" + done.stderr[-3000:])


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

    os.makedirs(args.work, exist_ok=True)
    check_missing_switches(args)
    clients = [build_with_cmake(args), build_with_pkgconfig(args)]
    station = Station(os.path.join(args.prefix, "bin", "keshif-demo"))
    try:
        if not station.ready.wait(60):
            sys.exit("the station did not start")
        commands = "vyn.rr://127.0.0.1:%d/GpCmds" % station.command_port
        for client in clients:
            state_port = free_port()
            for state in ("vyn.ps://127.0.0.1:%d/example/gp/sv" % state_port,
                          "dds.ps://%d/example/gp/sv" % (20 + state_port % 200)):
                out = run([client, commands, state], timeout=120)
                print(out, end="")
                for expected in ("GpCmds.StartControlling() -> guide probes under control",
                                 "GpSv received from %s: state CONTROLLING, probe B at x=1.5" % state):
                    if expected not in out:
                        sys.exit("%s did not print: %s" % (client, expected))
    finally:
        station.stop()


if __name__ == "__main__":
    main()
