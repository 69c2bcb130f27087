#!/usr/bin/env python3
"""Speed of `varnel statusline`, as Claude Code runs it on every redraw.

usage: bench/statusline_bench.py [--varnel PATH] [--size 200] [--file-kb 0] [--runs 31] [--keep]

Writes a corpus of --size MB with gen_logs.py (--file-kb: cut into files of
about that many kB), counts it once with `varnel stats` to warm the cache,
and times whole runs of `varnel statusline` with Claude Code's recorded input
(tests/collector/cli/fixtures/statusline/rate_limits.json) on standard input:
  fresh    today's figures just counted: the line reads them and the input
  old      today's figures a minute old, the cache warm: the line shows them
           and starts a count in the background for the next redraw
  none     no figures, the cache warm: the line starts a count and waits for it
  cold     no cache and no figures: the line waits its 150 ms at most and
           leaves the count to finish alone
Each count started is waited for before the next run. Each row gives the
median and the slowest run, by the clock around the process.

Checks the targets: the median of fresh and of old (what a warm cache sees
from one redraw to the next) under 50 ms, and no run of any kind over 300 ms. Exit status 1 when one is missed. Corpora go to
$BENCH_DIR (default: the system's temp folder).
"""
import argparse
import datetime as dt
import fcntl
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True
import common  # noqa: E402

INPUT = os.path.join(common.REPO, "tests", "collector", "cli", "fixtures", "statusline", "rate_limits.json")


def one_run(varnel, env):
    with open(INPUT, "rb") as stdin:
        t0 = time.perf_counter()
        p = subprocess.run([varnel, "statusline"], env=env, stdin=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        wall = time.perf_counter() - t0
    if p.returncode != 0 or not p.stdout.endswith("\n"):
        sys.exit(f"varnel statusline failed ({p.returncode}):\n{p.stdout}{p.stderr}")
    return wall, p.stdout.strip()


def wait_for_count(home):
    """Until no count started by a line is running: its lock is free."""
    path = os.path.join(home, ".varnel", "statusline.lock")
    if not os.path.exists(path):
        return
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        fcntl.flock(f, fcntl.LOCK_UN)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--varnel")
    ap.add_argument("--size", type=float, default=200)
    ap.add_argument("--file-kb", type=float, default=0)
    ap.add_argument("--runs", type=int, default=31)
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    varnel = common.varnel_path(a.varnel)
    home = common.make_temp(f"varnel-statusline-{int(a.size)}mb-")
    try:
        print(f"writing a {a.size:g} MB corpus in {home} ...", file=sys.stderr)
        common.generate(home, a.size, dt.date.today().isoformat(), file_kb=a.file_kb or None)
        env = common.clean_env(home)
        today = os.path.join(home, ".varnel", "today.json")
        cache = os.path.join(home, ".varnel", "cache")
        subprocess.run([varnel, "stats"], env=env, check=True, stdout=subprocess.DEVNULL)
        rows = {}

        def measure(kind, before):
            times, line = [], ""
            for _ in range(a.runs):
                wait_for_count(home)
                before()
                wall, line = one_run(varnel, env)
                times.append(wall)
            wait_for_count(home)
            rows[kind] = (statistics.median(times), max(times), line)

        def refresh_figures():
            # Keeps them fresh: the line then never counts.
            if not os.path.exists(today) or time.time() - os.path.getmtime(today) > 5:
                subprocess.run([varnel, "stats"], env=env, check=True, stdout=subprocess.DEVNULL)

        def age_figures():
            refresh_figures()
            with open(today) as f:
                j = json.load(f)
            j["at"] -= 60_000
            with open(today, "w") as f:
                json.dump(j, f)

        def drop_figures():
            if os.path.exists(today):
                os.remove(today)

        def drop_cache():
            drop_figures()
            shutil.rmtree(cache, ignore_errors=True)

        measure("fresh", refresh_figures)
        measure("old", age_figures)
        measure("none", drop_figures)
        measure("cold", drop_cache)
        print(f"varnel statusline, {a.size:g} MB corpus, {a.runs} runs each")
        print(f"{'':8}{'median ms':>10}{'slowest ms':>12}  line")
        for kind, (med, worst, line) in rows.items():
            print(f"{kind:8}{med * 1000:10.1f}{worst * 1000:12.1f}  {line}")
        missed = []
        for kind in ("fresh", "old"):
            if rows[kind][0] >= 0.050:
                missed.append(f"{kind}: median {rows[kind][0] * 1000:.1f} ms, not under 50 ms")
        for kind, (_, worst, _) in rows.items():
            if worst > 0.300:
                missed.append(f"{kind}: a run took {worst * 1000:.1f} ms, over 300 ms")
        for m in missed:
            print("missed:", m)
        return 1 if missed else 0
    finally:
        if a.keep:
            print(f"kept {home}", file=sys.stderr)
        else:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
