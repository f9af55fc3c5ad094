#!/usr/bin/env bash
# Build if needed, then run the C++ unit tests (ctest) and the Python suite
# (pytest). Extra arguments go to pytest. Fails if either suite fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
status=0
echo "== C++ unit tests"
if ! cmake -S tests/cpp -B build/cpp-tests -DCMAKE_BUILD_TYPE=Release >build/cpp-tests.log 2>&1; then
    # GoogleTest is the only thing CMake may not find on a fresh machine.
    echo "test: GoogleTest not found; installing libgtest-dev" >&2
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -q >&2
    $sudo apt-get install -y -q libgtest-dev >&2
    cmake -S tests/cpp -B build/cpp-tests -DCMAKE_BUILD_TYPE=Release
fi
cmake --build build/cpp-tests -j "$jobs"
(cd build/cpp-tests && ctest --output-on-failure -j "$jobs") || status=$?

echo "== Python tests"
.venv/bin/python -m pytest "$@" || status=$?
exit "$status"
