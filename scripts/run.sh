#!/usr/bin/env bash
# The main job: build if needed, run the main-road example (a dipole filled in
# free space and over a perfectly conducting ground), then the benchmarks
# (they print ratios against NumPy and the thread scaling; nothing is asserted).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/dipole_over_ground.py
for b in bench/bench_*.py; do
    echo
    .venv/bin/python "$b"
done
