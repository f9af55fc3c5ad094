"""Helpers shared by the benchmark scripts.

Conventions:
- `progress(msg)` before any phase that may take more than a few seconds: one
  line on standard error, so the user sees what runs while the details
  (standard output) are collected. `run_child` announces itself this way.
- `summary_row(...)` once per kernel measured: the row of the one-screen
  summary that scripts/bench.sh prints before the details. Rows are appended
  as JSON lines to the file named by the BENCH_SUMMARY environment variable
  (nothing is written when it is unset, so a script run on its own just
  prints its details).
- Thread scaling is reported as the speed-up from one thread to all cores and
  the parallel efficiency (speed-up / cores), not as a per-core cost.
- `host_ceiling(...)` measures what the cores deliver together: one
  single-thread copy of the kernel pinned to each core, all running at once.
  On a shared or virtual machine the cores can run the same code at speeds
  that differ by up to 2x and change within seconds, so a lone thread's best
  time overstates what n threads can reach; the copies' combined rate is the
  most any parallel split of the work could get at that moment.
"""
import json
import os
import subprocess
import sys
import time

SUMMARY_ENV = "BENCH_SUMMARY"


def best_of(fn, repeat=3, number=1):
    """Shortest mean wall time of `number` calls of fn(), over `repeat` runs."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def cores():
    """The cores OpenMP's default team uses in a child without OMP_NUM_THREADS."""
    return len(os.sched_getaffinity(0))


def idlest_core(seconds=1.0):
    """The core of this process's set that was least busy over `seconds`
    (from /proc/stat), so that other work on a shared machine disturbs the
    pinned runs as little as it can."""
    def busy():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *vals = line.split()
                if name.startswith("cpu") and name != "cpu":
                    v = [int(x) for x in vals]
                    out[int(name[3:])] = (sum(v) - v[3] - v[4], sum(v))
        return out
    a = busy()
    time.sleep(seconds)
    b = busy()
    cpus = sorted(os.sched_getaffinity(0))
    return min(cpus, key=lambda c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]))


_START = time.perf_counter()


def progress(msg):
    """One line on standard error naming the running benchmark, the seconds
    since it started and the phase about to run."""
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    print(f"  [{name} {time.perf_counter() - _START:5.1f} s] {msg}", file=sys.stderr, flush=True)


def run_child(script, args, threads):
    """Run `script args` in a fresh interpreter with OMP_NUM_THREADS set (the
    OpenMP runtime reads it once per process) and NumPy's BLAS on one thread;
    returns its standard output."""
    progress(f"timing {' '.join(map(str, args)) or 'child'} on {threads} thread{'s' * (threads != 1)}")
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1",
               MKL_NUM_THREADS="1")
    return subprocess.run([sys.executable, script, *args], env=env, check=True,
                          capture_output=True, text=True).stdout


def _env_one_thread():
    return dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")


def host_ceiling(script, args, repeat):
    """Run `script args copy REPEAT` once per core, each child on one thread
    pinned to its core. A child sets up, calls the kernel once, prints a line,
    waits for a line on standard input, then times `repeat` calls and prints
    their mean in seconds (see `copy_child`). All children start timing
    together. Returns the mean call time of each core."""
    cpus = sorted(os.sched_getaffinity(0))
    progress(f"host ceiling: {' '.join(map(str, args))} as {len(cpus)} single-thread copies at once")
    procs = [subprocess.Popen([sys.executable, script, *map(str, args), "copy", str(repeat)],
                              env=_env_one_thread(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, preexec_fn=lambda c=c: os.sched_setaffinity(0, {c}))
             for c in cpus]
    try:
        for p in procs:
            if not p.stdout.readline():
                raise RuntimeError("a host-ceiling copy ended before it was ready")
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        times = [float(p.stdout.readline()) for p in procs]
        for p in procs:
            p.wait()
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
    return times


def copy_child(fn, repeat):
    """The child's side of `host_ceiling`: fn() is the kernel call."""
    fn()
    print("ready", flush=True)
    sys.stdin.readline()
    t0 = time.perf_counter()
    for _ in range(repeat):
        fn()
    print((time.perf_counter() - t0) / repeat, flush=True)


def ceiling_time(times):
    """The shortest time n threads could take for one call given the cores'
    single-thread call times: the work shared in proportion to each core's rate."""
    return 1.0 / sum(1.0 / t for t in times)


def summary_row(kernel, size, t1, t_numpy=None, t_all=None, threads=None, min_ratio=1.0,
                min_efficiency=0.5, t_ceiling=None, ref="NumPy", max_team_ratio=None):
    """Record one summary row, named by the running script (sys.argv[0]):
    `kernel` and `size` (short texts), `t1` the kernel's time on one thread,
    `t_numpy` the same quantity by the vectorised reference `ref` (NumPy, the
    SciPy routine named, or an earlier build) on one thread (None if there is
    no twin; the summary's ref/kernel then shows '-'), `t_all` the time on
    `threads` threads (None for a serial kernel). The target is met when
    t_numpy / t1 >= min_ratio and, for a threaded kernel, the parallel
    efficiency t1 / t_all / threads >= min_efficiency. With `t_ceiling` (from
    `ceiling_time`) the efficiency judged is t_ceiling / t_all instead: the
    share of what the cores delivered together at the time that the threads
    reached. With `max_team_ratio` (a call too small to share out) the row is
    judged on t_all / t1 <= max_team_ratio instead: the team may not make the
    call much slower than one thread."""
    row = dict(script=os.path.basename(sys.argv[0]), kernel=kernel, size=size, t1=t1,
               t_numpy=t_numpy, t_all=t_all, threads=threads, min_ratio=min_ratio,
               min_efficiency=min_efficiency, t_ceiling=t_ceiling, ref=ref,
               max_team_ratio=max_team_ratio)
    path = os.environ.get(SUMMARY_ENV)
    if path:
        with open(path, "a") as f:  # one short line per write: concurrent writers do not interleave
            f.write(json.dumps(row) + "\n")
    return row


def _seconds(t):
    if t >= 1.0:
        return f"{t:.2f} s"
    return f"{t * 1e3:.1f} ms" if t >= 1e-3 else f"{t * 1e6:.1f} us"


def judge(r):
    """The criteria a row is judged by, each as (text, short name, met)."""
    out = []
    if r["t_numpy"]:
        out.append((f">={r['min_ratio']:g}x {r.get('ref', 'NumPy')}", "ratio",
                    r["t_numpy"] / r["t1"] >= r["min_ratio"]))
    if r["t_all"] and r.get("max_team_ratio"):
        out.append((f"team <={r['max_team_ratio']:g}x 1 thread", "team ratio",
                    r["t_all"] / r["t1"] <= r["max_team_ratio"]))
    elif r["t_all"]:
        pct = f">={r['min_efficiency'] * 100:.0f}%"
        if r.get("t_ceiling"):
            out.append((pct + " of host ceiling", "host ceiling",
                        r["t_ceiling"] / r["t_all"] >= r["min_efficiency"]))
        else:
            out.append((pct + " efficiency", "efficiency",
                        r["t1"] / r["t_all"] / r["threads"] >= r["min_efficiency"]))
    return out


def format_summary(rows):
    """The rows as one table: the script that measured the row, kernel, size,
    one-thread time, ratio to the reference, speed-up on all cores with the
    parallel efficiency (for a small-call row the team's time over one
    thread's instead), the criteria the row is judged by, and whether they
    were met (naming the ones missed: ratio, efficiency, host ceiling or team
    ratio)."""
    head = ("script", "kernel", "size", "1 thread", "ref/kernel", "all cores", "target", "result")
    table = []
    for r in rows:
        ratio = r["t_numpy"] / r["t1"] if r["t_numpy"] else None
        eff = r["t1"] / r["t_all"] / r["threads"] if r["t_all"] else None
        host = r["t_ceiling"] / r["t_all"] if r.get("t_ceiling") and r["t_all"] else None
        crit = judge(r)
        missed = [name for _, name, ok in crit if not ok]
        if eff is None:
            cores_cell = "serial"
        elif r.get("max_team_ratio"):
            cores_cell = f"team of {r['threads']}: {r['t_all'] / r['t1']:.2f}x the time"
        else:
            cores_cell = (f"{r['t1'] / r['t_all']:.1f}x on {r['threads']} ({eff * 100:.0f}%"
                          + (f"; {host * 100:.0f}% of host)" if host is not None else ")"))
        table.append((
            r.get("script", "?"), r["kernel"], r["size"], _seconds(r["t1"]),
            f"{ratio:.1f}x" if ratio is not None else "-", cores_cell,
            ", ".join(text for text, _, _ in crit) or "-",
            ("MISSED: " + ", ".join(missed)) if missed else ("met" if crit else "-"),
        ))
    widths = [max(len(str(x)) for x in col) for col in zip(head, *table)]
    lines = ["  ".join(h.ljust(w) for h, w in zip(head, widths))]
    lines += ["  ".join(str(x).ljust(w) for x, w in zip(row, widths)) for row in table]
    return "\n".join(line.rstrip() for line in lines)


if __name__ == "__main__":
    # python bench/benchutil.py SUMMARY_FILE: print the collected rows
    with open(sys.argv[1]) as f:
        rows = [json.loads(line) for line in f if line.strip()]
    print(format_summary(rows) if rows else "(no summary rows were recorded)")
