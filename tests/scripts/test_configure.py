"""scripts/configure.sh, which build.sh and run-demo.sh configure with: a
configure step that fails shows CMake's own words and where they are kept."""
import os
import subprocess

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def test_a_failed_configure_shows_cmakes_output(tmp_path):
    build = tmp_path / "build"
    done = subprocess.run([os.path.join(ROOT, "scripts", "configure.sh"), str(build),
                           "-DCMAKE_CXX_COMPILER=/nonexistent/c++"], capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    assert "/nonexistent/c++" in done.stderr
    log = build / "configure.log"
    assert str(log) in done.stderr
    assert "/nonexistent/c++" in log.read_text()
