#!/usr/bin/env bash
# The main job: set up if needed, then the main-road report: a half-wave dipole
# filled by the module as the host fills it, in free space and at two heights
# over a perfectly conducting ground, Z_in against the segment count, with
# the fill and solve times. The benchmarks have their own command,
# scripts/bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo
# The systems solved are small (at most 159 unknowns): a threaded BLAS would
# only add start-up cost to the solve. The fills are a few milliseconds each:
# OpenMP threads that spin between them cost far more than that on a machine
# whose cores are busy, so idle threads sleep instead.
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
exec .venv/bin/python examples/dipole_over_ground.py
