"""Installs as a packager does, `DESTDIR=<stage> cmake --install <build>
--prefix /usr`: the Python modules land in a directory on the path of the
interpreter the build is for (Debian's python3: lib/python3/dist-packages)
and import from the stage, no installed file names the stage, and the
README's uninstall command, run on the install's manifest, removes every
file the install wrote.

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

    # The manifest of this install: every file, DESTDIR included.
    manifest = os.path.join(args.build, "install_manifest.txt")
    with open(manifest) as text:
        listed = text.read().split("\n")
    command = snippet(args.readme, "uninstall").replace("build/install_manifest.txt", manifest)
    run(command, shell=True)
    left = [path for path in listed if path and os.path.lexists(path)]
    failures += ["%s is left after uninstalling" % path for path in left]
    if failures:
        sys.exit("\n".join(failures))
    print("installed into %s/usr as a packager does, Python modules in /%s, uninstalled" % (stage, found[0]))


if __name__ == "__main__":
    main()
