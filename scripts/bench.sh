#!/usr/bin/env bash
# Build if needed, then run the benchmarks (they print ratios against NumPy
# and the thread scaling; nothing is asserted).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
for b in bench/bench_*.py; do
    .venv/bin/python "$b"
done
