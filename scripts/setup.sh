#!/usr/bin/env bash
# Set-up on a fresh machine: a CPython 3.12 virtual environment in .venv with
# the build and test dependencies, and the extension modules built into it.
# Safe to run again: the build directory is reused, so rebuilds are incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${VENV:-.venv}
if [ ! -x "$VENV/bin/python" ]; then
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    py=$(ls -d "$root"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V | tail -n 1 || true)
    [ -n "$py" ] || py=$(command -v python3.12 || true)
    if [ -z "$py" ]; then
        echo "setup: no CPython 3.12 found (pyenv versions or python3.12 on PATH)" >&2
        exit 1
    fi
    "$py" -m venv "$VENV"
fi
pip=("$VENV/bin/python" -m pip --disable-pip-version-check)
# Dependencies only when requirements-dev.txt changed since the last install.
stamp="$VENV/.requirements-dev.txt"
if ! cmp -s requirements-dev.txt "$stamp"; then
    echo "setup: installing build and test dependencies into $VENV"
    "${pip[@]}" install -q --upgrade pip
    "${pip[@]}" install -q -r requirements-dev.txt
    cp requirements-dev.txt "$stamp"
fi
echo "setup: building the extension modules (incremental)"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
# -v shows the compiler's progress; pip's own chatter is dropped.
"${pip[@]}" install -v --no-build-isolation --no-deps . 2>&1 |
    grep --line-buffered -E '^\s*(\*\*\*|--|\[[0-9]+/[0-9]+\]|CMake|ninja|FAILED|.*error|.*warning)' || true
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
    echo "setup: build failed; rerun with: ${pip[*]} install -v --no-build-isolation --no-deps ." >&2
    exit "$status"
fi
