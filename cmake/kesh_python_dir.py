"""Prints where Python modules install under a prefix, relative to it: the
directory the interpreter that runs this searches for that prefix.

    kesh_python_dir.py <prefix>

Debian's python3 searches lib/python3/dist-packages under /usr (the
packages' place) and lib/python3.X/dist-packages under /usr/local; a virtual
environment or a self-built interpreter searches lib/python3.X/site-packages
under its own prefix. A prefix the interpreter does not search gets the
name it uses for its own directories, and PYTHONPATH.
"""
import os
import site
import sys


def main():
    prefix = os.path.abspath(sys.argv[1])
    searched = [os.path.abspath(d) for d in site.getsitepackages()]
    # Under /usr, /usr/local/... lies below the prefix too: the shortest
    # relative path is the prefix's own.
    under = [os.path.relpath(d, prefix) for d in searched if d.startswith(prefix.rstrip("/") + "/")]
    if under:
        print(min(under, key=len))
        return
    kind = "dist-packages" if any(d.endswith("/dist-packages") for d in searched) else "site-packages"
    print("lib/python%d.%d/%s" % (sys.version_info[0], sys.version_info[1], kind))


if __name__ == "__main__":
    main()
