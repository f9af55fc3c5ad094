#!/usr/bin/env bash
# The benchmarks: set up if needed, run every bench/bench_*.py (or the scripts
# named as arguments), then print a one-screen summary (kernel, size, time on
# one thread, ratio to its NumPy or SciPy reference, speed-up on all cores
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
figures then understate the scaling). Times are the best of a few runs. ref/kernel is the
reference's time over the kernel's, both on one thread; the reference is the NumPy or SciPy
implementation of the same quantity that the row's target names (see the details). The
target column names the criteria each row is judged by: '>=1x NumPy' the kernel at least as
fast as that reference; '>=50% efficiency' a parallel efficiency (speed-up / threads) of at
least 50 %; '>=80% of host ceiling' the threads reaching 80 % of what the cores delivered
together as one single-thread copy each, all at once. The result column says met, or MISSED
with the criteria missed (ratio, efficiency, host ceiling).
EOF
.venv/bin/python bench/benchutil.py "$BENCH_SUMMARY"
echo
echo "Details (all benchmarks: $((SECONDS - start)) s)"
cat "$tmp/details.txt"
exit "$failed"
