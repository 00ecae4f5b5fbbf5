"""Building programs of another project against the installed tree, as the
install tests do: with the tree's CMake package or with g++ alone, with the
build's compiler cache, and with its sanitizer when the tree was built with
one (its runtime must come first in a program that loads the libraries)."""
import os
import shutil
import subprocess


class BuildFailed(Exception):
    pass


def tool_environment():
    """The environment without the tests' sanitizer settings, which are for
    the programs under test, not for CMake and the compilers."""
    return {k: v for k, v in os.environ.items() if not k.endswith("SAN_OPTIONS") and k != "LD_PRELOAD"}


def run(command, env=None, timeout=600, cwd=None):
    done = subprocess.run(command, capture_output=True, text=True, env=env or tool_environment(), timeout=timeout,
                          cwd=cwd)
    if done.returncode != 0:
        raise BuildFailed("%s failed with %d:\n%s%s" % (" ".join(command), done.returncode, done.stdout[-4000:],
                                                      done.stderr[-4000:]))
    return done.stdout


def sanitizer_flags(sanitize):
    return ["-fsanitize=" + sanitize, "-fno-omit-frame-pointer"] if sanitize else []


def cmake_build(cmake, generator, source, build, prefix, cxx="", launcher="", sanitize=""):
    """Configures and builds the CMake project `source` in `build` against
    the tree at `prefix`."""
    shutil.rmtree(build, ignore_errors=True)
    configure = [cmake, "-S", source, "-B", build, "-G", generator, "-DCMAKE_PREFIX_PATH=" + prefix,
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
    if cxx:
        configure.append("-DCMAKE_CXX_COMPILER=" + cxx)
    if launcher:
        configure.append("-DCMAKE_CXX_COMPILER_LAUNCHER=" + launcher)
    if sanitize:
        configure += ["-DCMAKE_CXX_FLAGS=" + " ".join(sanitizer_flags(sanitize)),
                      "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=" + sanitize]
    run(configure)
    run([cmake, "--build", build])
