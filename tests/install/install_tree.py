"""Installs the build into a staging prefix, moves it to its final place (the
tree must not care where it lies) and checks what another project will find
there: no path of the build or source tree in any file, versioned shared
libraries with the names the plug-ins open, relative run paths, every header
an installed header includes, generated headers in the project's own folder,
a working pkg-config file per library, programs that run from the moved
tree, and nothing of the tests.

    install_tree.py --cmake <cmake> --build <dir> --source <dir> --prefix <dir> --soversion <major.minor>
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

# Headers of these families are the project's own: an installed header that
# includes one that is not installed is a hole in the tree.
OWN_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]((?:tavo|keshif|keshxolif|vuqif|pomif|gelif|kesh)/[^>"]+|[^>"/]+\.pb\.h)[>"]',
                         re.M)
# Names that only the tests' fixtures, peers and generated support carry.
TEST_NAME = re.compile(r"test|fake|peer|fuzz", re.I)


def run(*command, env=None):
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    if done.returncode != 0:
        sys.exit("%s failed:\n%s%s" % (" ".join(command), done.stdout[-3000:], done.stderr[-3000:]))
    return done.stdout


def dynamic_section(path):
    """(SONAME, RUNPATH) of an ELF file, None where absent."""
    out = run("readelf", "-d", "-W", path)
    soname = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]*)\]", out)
    runpath = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[([^\]]*)\]", out)
    return (soname.group(1) if soname else None, runpath.group(1) if runpath else None)


def check(prefix, source, build, soversion, failures, source_names_kept):
    # grep -r, as a user would check it; the prefix itself lies in the build
    # tree, so this finds any absolute path written at install time too.
    # UndefinedBehaviorSanitizer keeps the source file name of every check,
    # and AddressSanitizer that of every instrumented global (those of the
    # generated sources a unity batch includes by their absolute paths), in
    # the library's data, which stripping does not remove: such a build is a
    # test build, not one to ship.
    for tree in () if source_names_kept else (source, build):
        found = subprocess.run(["grep", "-rlF", tree, prefix], capture_output=True, text=True).stdout.split()
        failures += ["%s names %s" % (os.path.relpath(f, prefix), tree) for f in found]

    libdir = os.path.join(prefix, "lib")
    libraries = [n for n in sorted(os.listdir(libdir)) if re.fullmatch(r"lib.+\.so\.\d+\.\d+\.\d+", n)]
    if not libraries:
        failures.append("no versioned shared library in lib/")
    for name in libraries:
        base = name[:name.index(".so.") + 3]
        soname, runpath = dynamic_section(os.path.join(libdir, name))
        if soname != "%s.%s" % (base, soversion):
            failures.append("%s: SONAME %s, expected %s.%s" % (name, soname, base, soversion))
        for link in (soname, base):  # what the loader and the plug-ins open
            if link and os.path.realpath(os.path.join(libdir, link)) != os.path.join(os.path.realpath(libdir), name):
                failures.append("%s: %s does not lead to it" % (name, link))
        if runpath not in (None, "$ORIGIN"):
            failures.append("%s: run path %s" % (name, runpath))

    python_dirs = [d for d, _, files in os.walk(prefix) if any(f.startswith("ModKeshif.") for f in files)]
    for directory in python_dirs:
        for name in os.listdir(directory):
            if name.endswith(".so"):
                _, runpath = dynamic_section(os.path.join(directory, name))
                target = os.path.normpath(os.path.join(directory, (runpath or "").replace("$ORIGIN", ".")))
                if runpath is None or not runpath.startswith("$ORIGIN") or target != os.path.normpath(libdir):
                    failures.append("%s: run path %s does not lead to lib/" % (name, runpath))

    # Another package's generated vyn.pb.h must not meet ours in include/.
    include = os.path.join(prefix, "include")
    failures += ["include/%s: a generated header outside the project's folder" % name
                 for name in os.listdir(include) if name.endswith(".pb.h")]

    check_pkgconfig(prefix, libraries, failures)

    for program in ("keshif-demo", "keshif-describe"):
        done = subprocess.run([os.path.join(prefix, "bin", program), "--help"], capture_output=True, text=True,
                              timeout=60)
        if done.returncode != 0 or not done.stdout.startswith("usage: " + program):
            failures.append("bin/%s --help: exit %d\n%s%s" % (program, done.returncode, done.stdout, done.stderr))

    for directory, dirs, files in os.walk(prefix):
        for name in dirs + files:
            if TEST_NAME.search(name):
                failures.append("installed from the tests: %s" % os.path.relpath(os.path.join(directory, name), prefix))
        if not directory.startswith(include):
            continue
        for name in files:
            path = os.path.join(directory, name)
            with open(path, encoding="utf-8") as header:
                for included in OWN_INCLUDE.findall(header.read()):
                    if not (os.path.exists(os.path.join(include, included)) or
                            os.path.exists(os.path.join(directory, included))):
                        failures.append("%s includes %s, which is not installed" %
                                        (os.path.relpath(path, include), included))


def check_pkgconfig(prefix, libraries, failures):
    """One pkg-config file per library, each resolving (its Requires too)
    to the moved tree's include directory and library."""
    pcdir = os.path.join(prefix, "lib", "pkgconfig")
    env = dict(os.environ, PKG_CONFIG_PATH=pcdir)
    for library in libraries:
        name = library[len("lib"):library.index(".so.")]
        if not os.path.exists(os.path.join(pcdir, name + ".pc")):
            failures.append("lib/pkgconfig/%s.pc is missing" % name)
            continue
        done = subprocess.run(["pkg-config", "--cflags", "--libs", name], capture_output=True, text=True, env=env)
        flags = done.stdout.split()
        if done.returncode != 0:
            failures.append("pkg-config %s: %s" % (name, done.stderr.strip()))
            continue
        directories = [os.path.realpath(f[2:]) for f in flags if f.startswith(("-I", "-L"))]
        for wanted in ("include", "lib"):
            if os.path.join(os.path.realpath(prefix), wanted) not in directories:
                failures.append("pkg-config %s does not lead to the tree's %s/: %s" % (name, wanted, done.stdout))
        if "-l" + name not in flags:
            failures.append("pkg-config %s does not link lib%s: %s" % (name, name, done.stdout))


def main():
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--build", "--source", "--prefix", "--soversion"):
        parser.add_argument(option, required=True)
    parser.add_argument("--source-names-kept", action="store_true")
    args = parser.parse_args()
    prefix = os.path.abspath(args.prefix)
    staging = prefix + ".staging"
    for old in (staging, prefix):
        shutil.rmtree(old, ignore_errors=True)
    run(args.cmake, "--install", args.build, "--prefix", staging)
    os.rename(staging, prefix)

    failures = []
    check(prefix, os.path.abspath(args.source), os.path.abspath(args.build), args.soversion, failures,
          args.source_names_kept)
    if failures:
        sys.exit("the installed tree is not right:\n  " + "\n  ".join(failures))
    print("installed tree at %s is complete and relocatable" % prefix)


if __name__ == "__main__":
    main()
