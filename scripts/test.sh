#!/usr/bin/env bash
# Build if needed, then run the C++ unit tests (ctest) and the Python suite
# (pytest). Extra arguments go to pytest. Fails if either suite fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# GoogleTest for the C++ unit tests.
if [ ! -d /usr/include/gtest ]; then
    echo "test: installing libgtest-dev" >&2
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -q >&2
    $sudo apt-get install -y -q libgtest-dev >&2
fi

status=0
cmake -S tests/cpp -B build/cpp-tests -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp-tests -j 2
(cd build/cpp-tests && ctest --output-on-failure) || status=$?

.venv/bin/python -m pytest "$@" || status=$?
exit "$status"
