#!/usr/bin/env bash
# The benchmarks: set up if needed, run every bench/bench_*.py (or the scripts
# named as arguments), then print a one-screen summary (script, kernel, size,
# time on one thread, ratio to its NumPy or SciPy reference, speed-up on all cores
# with parallel efficiency, the criteria the row is judged by and whether
# they were met) followed by each benchmark's details. Progress lines appear
# while they run. Nothing is asserted: figures depend on the machine and on
# what else runs on it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export BENCH_SUMMARY="$tmp/summary.jsonl"
: >"$BENCH_SUMMARY"
scripts=("$@")
[ ${#scripts[@]} -gt 0 ] || scripts=(bench/bench_*.py)
start=$SECONDS
load0=$(cut -d' ' -f1 /proc/loadavg)
failed=0
for b in "${scripts[@]}"; do
    t0=$SECONDS
    echo "bench: $b" >&2
    {
        echo
        echo "== $b"
    } >>"$tmp/details.txt"
    if ! .venv/bin/python "$b" >>"$tmp/details.txt"; then
        echo "bench: $b failed" | tee -a "$tmp/details.txt" >&2
        failed=1
    fi
    echo "bench: $b done in $((SECONDS - t0)) s" >&2
done
echo
echo "Summary: $(nproc) cores, load average $load0 before and $(cut -d' ' -f1 /proc/loadavg) after the runs"
cat <<'EOF'
(a load near or above the core count means other work shared the cores: the all-core
figures then understate the scaling). Times are the best of a few runs. script is the
bench/ script that measured the row (its details follow under "== bench/<script>").
ref/kernel is the reference's time over the kernel's, both on one thread; the reference is
the one the row's target names: NumPy, a SciPy routine (SciPy jv, SciPy quad_vec), a
NumPy/SciPy transcription, or an earlier build (only with BSPLINE_BEFORE set). '-' there:
the row has no reference twin (an extended-kernel or reflection twin, a projection kernel,
Python threads), so no ratio is judged. The target column names the criteria each row is
judged by: '>=Rx REF' the kernel at least R times as fast as that reference (R = 1, except
3x against an earlier build and 1.8x for near_interface_six_batch, MIN_RATIO in
bench_vicinal.py, whose fixed-panel reference spends 544 integrand points per node against
the adaptive path's about 1800); '>=50% efficiency' a parallel efficiency (speed-up /
threads) of at least 50 %; '>=80% of host ceiling' (the rows of bench_bspline.py and
bench_somm_halfspace.py) the threads reaching 80 % of what the cores delivered together as
one single-thread copy each, all at once: these rows are judged on that share (the "% of
host" figure), not on the plain efficiency beside it, which on a busy or uneven host can be
far lower. 'team <=2x 1 thread' (the row of bench_small_calls.py: of every parallel entry's
small call, the one the team slows most) the default team taking at most twice one thread's
time. 'serial': no threads. The result column says met, or MISSED with the criteria missed
(ratio, efficiency, host ceiling, team ratio).
EOF
.venv/bin/python bench/benchutil.py "$BENCH_SUMMARY"
echo
echo "Details (all benchmarks: $((SECONDS - start)) s)"
cat "$tmp/details.txt"
exit "$failed"
