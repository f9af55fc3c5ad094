#!/usr/bin/env bash
# Build an AddressSanitizer + UndefinedBehaviorSanitizer copy of the
# extension modules into build/sanitized-site (not the installed package) and
# run the whole test suite against it. A sanitizer report fails the run.
# Extra arguments go to pytest. Output capture stays at the Python level so a
# sanitizer report written to fd 2 reaches the log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

SITE=build/sanitized-site
flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
    --upgrade --target "$SITE" \
    -C build-dir=build/sanitized \
    -C cmake.define.ACCEL_EXTRA_FLAGS="$flags" .

asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
# The interpreter is not instrumented and keeps memory until exit by design.
# A refused huge copy is a MemoryError to test, not an abort.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ACCEL_SANITIZED=1
PYTHONPATH="$PWD/$SITE${PYTHONPATH:+:$PYTHONPATH}" LD_PRELOAD="$asan:$ubsan" \
    exec .venv/bin/python -m pytest -p no:cacheprovider --capture=sys "$@"
