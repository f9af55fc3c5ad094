#!/usr/bin/env bash
# Build if needed, then run the C++ unit tests (ctest) and the Python suite
# (pytest). Extra arguments go to pytest. Fails if either suite fails. A
# configure failure other than a missing GoogleTest is shown and fails here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
status=0
echo "== C++ unit tests"
log=build/cpp-tests.log
configure() {
    cmake -S tests/cpp -B build/cpp-tests -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1
}
configure_failed() {
    echo "test: configuring the C++ tests failed ($log):" >&2
    # the first error and what follows it; the whole log when CMake named none
    if grep -q "CMake Error" "$log"; then
        sed -n '/CMake Error/,$p' "$log" >&2
    else
        cat "$log" >&2
    fi
    exit 1
}
if ! configure; then
    # GoogleTest is the one thing a fresh machine may lack that set-up does
    # not install; any other failure is a fault to show, not to install over.
    grep -q "Could NOT find GTest" "$log" || configure_failed
    echo "test: GoogleTest not found; installing libgtest-dev" >&2
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -q >&2
    $sudo apt-get install -y -q libgtest-dev >&2
    configure || configure_failed
fi
cmake --build build/cpp-tests -j "$jobs"
(cd build/cpp-tests && ctest --output-on-failure -j "$jobs") || status=$?

echo "== Python tests"
.venv/bin/python -m pytest "$@" || status=$?
exit "$status"
