"""The checkout a new user gets: the documented commands are executable as
stored, and what set-up and the builds write into the tree is ignored."""
import os
import shutil
import subprocess

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..")

pytestmark = pytest.mark.skipif(shutil.which("git") is None or not os.path.exists(os.path.join(ROOT, ".git")),
                                reason="not a git checkout")


def git(*args):
    return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True).stdout


@pytest.mark.parametrize("path", [".ci/run", "scripts/run.sh", "scripts/bench.sh", "scripts/setup.sh",
                                  "scripts/test.sh", "scripts/test_sanitized.sh"])
def test_command_is_stored_executable(path):
    # a clone takes the mode from the index, not from the working file
    assert git("ls-files", "-s", "--", path).split()[:1] == ["100755"]


def test_build_products_are_ignored():
    # the environment, pip's build directory (build/{wheel_tag}), the C++ test
    # and sanitizer builds, a module built in place
    paths = [".venv/bin/python", "build/cp312-cp312-linux_x86_64/CMakeCache.txt", "build/cpp-tests/x",
             "build/sanitized-site/x.so", "src/common/_accelerators.cpython-312-x86_64-linux-gnu.so"]
    assert git("check-ignore", "--no-index", *paths).split() == paths
