"""The DDS domains of test processes that run at once: C++ (testDomain) and
Python (process_domain) claimants, some of them in PID namespaces of their
own, where they all have the same PID, hold domains that no other holds; a
held domain is refused to another process and free again once its holder
has ended."""
import os
import subprocess
import sys

import pytest

from kesh_testing import claim_domain

CLAIMANT = os.environ["KESH_DOMAIN_CLAIMANT"]
PYTHON_CLAIMANT = [sys.executable, "-c", "import sys; from kesh_testing import process_domain; "
                   "print(process_domain(0), process_domain(1), flush=True); sys.stdin.read()"]


def namespaced(command):
    """The command as PID 1 of a PID namespace of its own, or None where such
    namespaces cannot be made."""
    wrapped = ["unshare", "--user", "--map-root-user", "--pid", "--fork"] + command
    try:
        done = subprocess.run(wrapped[:-len(command)] + ["true"], capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return wrapped if done.returncode == 0 else None


def test_processes_at_once_hold_domains_of_their_own():
    commands = [[CLAIMANT], PYTHON_CLAIMANT] * 3
    same_pid = [namespaced(c) for c in ([CLAIMANT], [CLAIMANT], PYTHON_CLAIMANT, PYTHON_CLAIMANT)]
    if None in same_pid:
        print("PID namespaces cannot be made here: those claimants left out")
    else:
        commands += same_pid
    claimants = [subprocess.Popen(c, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  env=dict(os.environ)) for c in commands]
    try:
        held = []
        for claimant in claimants:
            line = claimant.stdout.readline().split()
            assert len(line) == 2, "a claimant said nothing"
            held += [int(d) for d in line]
        assert len(set(held)) == len(held), sorted(held)
        assert all(1 <= d <= 232 for d in held)
        assert not claim_domain(held[0])
    finally:
        for claimant in claimants:
            claimant.stdin.close()
            claimant.wait(timeout=30)
    # Its holder has ended.
    assert claim_domain(held[0])
