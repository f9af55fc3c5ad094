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
"$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
"$VENV/bin/python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
"$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation .
