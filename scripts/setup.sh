#!/usr/bin/env bash
# Set-up on a fresh machine: a CPython 3.12 virtual environment in .venv with
# the build and test dependencies, and the extension modules built into it.
# Safe to run again: each phase runs only when its inputs changed (the
# dependency list, the build inputs), and a rebuild is incremental.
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
    echo "setup: creating the virtual environment $VENV ($py)"
    "$py" -m venv "$VENV"
fi
pip=("$VENV/bin/python" -m pip --disable-pip-version-check)

# Dependencies only when requirements-dev.txt changed since the last install;
# one line per package instead of pip's silence or its progress bars.
stamp="$VENV/.requirements-dev.txt"
if ! cmp -s requirements-dev.txt "$stamp"; then
    echo "setup: installing the build and test dependencies into $VENV (about a minute the first time)"
    "${pip[@]}" install -q --upgrade pip
    set +o pipefail
    "${pip[@]}" install --progress-bar off -r requirements-dev.txt 2>&1 |
        { grep --line-buffered -E '^(Collecting|Installing|Successfully|ERROR)' | sed -u 's/^/  /' || true; }
    status=${PIPESTATUS[0]}
    set -o pipefail
    if [ "$status" -ne 0 ]; then
        echo "setup: installing the dependencies failed; rerun with: ${pip[*]} install -r requirements-dev.txt" >&2
        exit "$status"
    fi
    cp requirements-dev.txt "$stamp"
fi

# The build only when one of its inputs changed since the last successful
# build into this environment (file contents and names, the dependency list,
# the compiler settings from the environment), or the modules are missing or
# are not the files that build installed (a pip install since, from this
# checkout or another, replaced them): the stamp holds the inputs' hash and
# the installed modules' hashes.
build_stamp="$VENV/.build-inputs"
inputs=$( {
    find src cmake CMakeLists.txt pyproject.toml requirements-dev.txt -type f -print0 | LC_ALL=C sort -z |
        xargs -0 sha256sum
    echo "CC=${CC:-} CXX=${CXX:-} CXXFLAGS=${CXXFLAGS:-} LDFLAGS=${LDFLAGS:-} CMAKE_ARGS=${CMAKE_ARGS:-}"
} | sha256sum)
site=$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
installed() { sha256sum "$site"/_accelerators*.so "$site"/_vicinal*.so 2>/dev/null || true; }
if [ "$inputs" = "$(head -n 1 "$build_stamp" 2>/dev/null)" ] && compgen -G "$site/_accelerators*.so" >/dev/null; then
    if [ "$(installed)" = "$(tail -n +2 "$build_stamp" 2>/dev/null)" ]; then
        echo "setup: the module is up to date (src/, cmake/, CMakeLists.txt, pyproject.toml unchanged)"
        exit 0
    fi
    echo "setup: the installed modules are not the ones setup.sh built last (a pip install since?)"
fi
echo "setup: building the extension modules (incremental; the compiler's progress follows)"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
rm -f "$build_stamp"
# -v shows the compiler's progress; pip's own chatter is dropped.
set +o pipefail
"${pip[@]}" install -v --no-build-isolation --no-deps . 2>&1 |
    { grep --line-buffered -E '^\s*(\*\*\*|--|\[[0-9]+/[0-9]+\]|CMake|ninja|FAILED|.*error|.*warning)' || true; }
status=${PIPESTATUS[0]}
set -o pipefail
if [ "$status" -ne 0 ]; then
    echo "setup: build failed; rerun with: ${pip[*]} install -v --no-build-isolation --no-deps ." >&2
    exit "$status"
fi
{ echo "$inputs"; installed; } >"$build_stamp"
