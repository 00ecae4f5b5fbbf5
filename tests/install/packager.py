"""Installs as a packager does, `DESTDIR=<stage> cmake --install <build>
--prefix /usr`: the Python modules land in a directory on the path of the
interpreter the build is for (Debian's python3: lib/python3/dist-packages)
and import from the stage, and no installed file names the stage. Its
manifest names the live paths under /usr, as the README says, so the
README's uninstall command is never run on it here; it is run on the
manifests of two installs into a prefix of the build tree instead: one it
removes completely, one moved away first, which it refuses to touch, naming
the files it did not find.

    packager.py --cmake <cmake> --build <dir> --stage <dir> --python <interpreter> --readme <README.md>
"""
import argparse
import os
import shutil
import subprocess
import sys

from installed_build import tool_environment

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "python"))
from readme_snippets import snippet  # noqa: E402


def run(command, env=None, shell=False):
    """`command` with the tools' environment unless `env` is given."""
    done = subprocess.run(command, capture_output=True, text=True, env=env or tool_environment(), shell=shell,
                          timeout=300)
    if done.returncode != 0:
        sys.exit("%s failed:\n%s%s" % (command, done.stdout[-3000:], done.stderr[-3000:]))
    return done.stdout


def install(args, prefix, manifest):
    """Installs into `prefix`; the files the manifest names."""
    run([args.cmake, "--install", args.build, "--prefix", prefix])
    with open(manifest) as text:
        return [path for path in text.read().split("\n") if path]


def run_uninstall(uninstall, manifest):
    return subprocess.run(uninstall.replace("build/install_manifest.txt", manifest), shell=True, capture_output=True,
                          text=True, env=tool_environment(), timeout=120)


def uninstalled(args, uninstall, prefix, manifest):
    """The README's line removes every file of an install left where it was made."""
    listed = install(args, prefix, manifest)
    done = run_uninstall(uninstall, manifest)
    failures = [] if done.returncode == 0 else ["the uninstall line failed: %s" % done.stderr[-2000:]]
    return failures + ["%s is left after uninstalling" % path for path in listed if os.path.lexists(path)]


def refused_after_a_move(args, uninstall, prefix, moved, manifest):
    """After a move the line names the first files it does not find, fails,
    and removes nothing, the moved tree's files included."""
    listed = install(args, prefix, manifest)
    os.rename(prefix, moved)
    kept = [os.path.join(d, f) for d, _, files in os.walk(moved) for f in files]
    done = run_uninstall(uninstall, manifest)
    failures = []
    if done.returncode == 0:
        failures.append("the uninstall line succeeded on the manifest of a moved tree")
    unnamed = [path for path in listed[:3] if path not in done.stderr]
    if unnamed:
        failures.append("the uninstall line does not name %s, which it did not find: %s" % (unnamed,
                                                                                             done.stderr[-2000:]))
    failures += ["%s was removed from the moved tree" % path for path in kept if not os.path.lexists(path)]
    return failures


def main():
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--build", "--stage", "--python", "--readme"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    stage = os.path.abspath(args.stage)
    shutil.rmtree(stage, ignore_errors=True)
    run([args.cmake, "--install", args.build, "--prefix", "/usr"], env=dict(tool_environment(), DESTDIR=stage))

    failures = []
    found = [os.path.relpath(d, stage) for d, _, files in os.walk(stage) if any(f.startswith("ModKeshif.") for f in files)]
    searched = run([args.python, "-c", "import sys; print('\\n'.join(sys.path))"]).split()
    if len(found) != 1 or "/" + found[0] not in searched:
        failures.append("the Python modules are in %s, not on %s's path %s" % (found, args.python, searched))
    else:
        # The modules' run path leads to the libraries wherever the tree lies.
        # (The test's environment is the interpreter's, a sanitizer's runtime
        # preloaded included.)
        env = dict(os.environ, PYTHONPATH=os.path.join(stage, found[0]))
        script = ("import ModKeshif, ravivozur;"
                  "ModKeshif.Keshif.GpSv.staticCreateDataEntity(ravivozur.KorrFactory.getInstance().getTavo("
                  "ravivozur.Uri('vyn.ps://127.0.0.1:1/x'))).setState('IDLE')")
        run([args.python, "-c", script], env=env)
    named = subprocess.run(["grep", "-rlF", stage, stage], capture_output=True, text=True,
                           env=tool_environment()).stdout.split()
    failures += ["%s names the stage" % os.path.relpath(f, stage) for f in named]

    # The manifest names every file without the stage: running the README's
    # line on it would remove files from the live /usr.
    manifest = os.path.join(args.build, "install_manifest.txt")
    with open(manifest) as text:
        listed = text.read().split("\n")
    outside = [path for path in listed if path and not path.startswith("/usr/")]
    failures += ["the packager's manifest names %s, not a live path under /usr" % path for path in outside[:3]]

    uninstall = snippet(args.readme, "uninstall")
    work = os.path.join(os.path.dirname(stage), "uninstall")
    shutil.rmtree(work, ignore_errors=True)
    failures += uninstalled(args, uninstall, os.path.join(work, "tree"), manifest)
    failures += refused_after_a_move(args, uninstall, os.path.join(work, "tree"), os.path.join(work, "moved"),
                                     manifest)
    shutil.rmtree(work, ignore_errors=True)
    if failures:
        sys.exit("\n".join(failures))
    print("installed into %s/usr as a packager does, Python modules in /%s; the uninstall line removed an "
          "install and refused a moved one" % (stage, found[0]))


if __name__ == "__main__":
    main()
