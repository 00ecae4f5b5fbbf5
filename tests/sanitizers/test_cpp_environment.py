"""A C++ program that a Python test starts, in the environment
kesh_testing.cpp_environment gives it, runs with the ThreadSanitizer
suppressions of every test alone: the use after free of an ended thread's
dynamic TLS, which the interpreter's own suppressions leave out, is
reported there."""
import os
import re
import subprocess

from kesh_testing import cpp_environment


def test_a_cpp_program_started_by_a_python_test_has_the_suppressions_of_every_test_alone():
    done = subprocess.run([os.environ["KESH_DYNAMIC_TLS_PROBE"], os.environ["KESH_DYNAMIC_TLS_MODULE"]],
                          capture_output=True, text=True, timeout=60, env=cpp_environment())
    assert done.returncode == 66 and re.search(r"WARNING: ThreadSanitizer: heap-use-after-free.*_dl_deallocate_tls",
                                               done.stderr, re.S), done.stderr[-3000:]
