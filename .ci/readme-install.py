"""The README's install block as a newcomer runs it after ./scripts/run-demo.sh
in a fresh clone: its build line and its first install line, into a temporary
prefix in place of /opt/kesh; then the installed programs are run from there."""
import os
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "python"))
from readme_snippets import snippet  # noqa: E402


def commands(block):
    """The block's command lines, without their comments."""
    return [shlex.split(line, comments=True) for line in block.splitlines() if line.strip()]


def main():
    build, install = commands(snippet(os.path.join(ROOT, "README.md"), "install"))[:2]
    assert build[:2] == ["cmake", "--build"], "the install block does not start with the build: %s" % build
    with tempfile.TemporaryDirectory() as prefix:
        install = [prefix if word == "/opt/kesh" else word for word in install]
        assert prefix in install, "the install block's first install is not into /opt/kesh: %s" % install
        for command in (build, install):
            print("+", shlex.join(command), flush=True)
            subprocess.run(command, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        names = subprocess.run([os.path.join(prefix, "bin", "keshif-describe"), "--registry"], check=True,
                               capture_output=True, text=True, timeout=60).stdout.split()
        assert "keshif_CplcCmds" in names, "keshif-describe of the installed tree: %s" % names
        subprocess.run([os.path.join(prefix, "bin", "keshif-demo")], check=True, stdout=subprocess.DEVNULL,
                       timeout=120)
    print("the README's install block installed a working tree")


if __name__ == "__main__":
    main()
