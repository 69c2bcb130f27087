#!/usr/bin/env python3
"""Speed and memory of `varnel stats`, side by side with ccusage.

usage: bench/bench.py [--ccusage PATH] [--varnel PATH] [--sizes 200,1024] [--runs 5] [--keep]

For each corpus size (MB) it writes a corpus with gen_logs.py, warms the page
cache, and measures, each as the median of --runs runs:
  ccusage   `ccusage daily --offline --json` (skipped without ccusage)
  cold      `varnel stats` with an empty cache
  warm      `varnel stats` with nothing changed
  +1 MB     `varnel stats` after appending 1 MB of new rows to existing sessions
  +10 MB    the same with 10 MB
Wall time by the clock around the process; peak resident memory by
/usr/bin/time. Checks the targets: cold at least 5x faster than ccusage in at
most 50 MiB, warm under 50 ms, +1 MB under 100 ms. Exit status 1 when a target
is missed. Corpora go to $BENCH_DIR (default: the system's temp folder).
"""
import argparse
import datetime as dt
import glob
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True
import common  # noqa: E402

TIME = "/usr/bin/time"


def measure(cmd, env):
    """(seconds, peak RSS in KiB) of one run."""
    t0 = time.perf_counter()
    p = subprocess.run([TIME, "-f", "%M"] + cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed:\n{p.stderr}")
    rss = int(p.stderr.strip().splitlines()[-1])
    return wall, rss


def warm_page_cache(home):
    for path in glob.glob(os.path.join(home, "**", "*.jsonl"), recursive=True):
        with open(path, "rb") as f:
            while f.read(1 << 20):
                pass


class Appender:
    """Appends new usage rows (fresh message and request ids) to existing Claude sessions."""

    def __init__(self, home, seed=1):
        self.rnd = random.Random(seed)
        self.files = sorted(glob.glob(os.path.join(home, ".claude", "projects", "*", "*.jsonl")))
        self.template = []
        with open(self.files[0]) as f:
            for line in f:
                self.template.append(json.loads(line))

    def append(self, megabytes, spread=10):
        target = int(megabytes * 1024 * 1024)
        chosen = self.rnd.sample(self.files, min(spread, len(self.files)))
        written = 0
        now = dt.datetime.now(dt.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")
        i = 0
        while written < target:
            path = chosen[i % len(chosen)]
            i += 1
            chunk = []
            for row in self.template:
                row = dict(row, timestamp=now)
                if row.get("type") == "assistant":
                    msg = dict(row["message"], id="msg_%024x" % self.rnd.getrandbits(96))
                    row = dict(row, message=msg, requestId="req_%024x" % self.rnd.getrandbits(96))
                chunk.append(json.dumps(row, separators=(",", ":")))
            data = "\n".join(chunk) + "\n"
            with open(path, "a") as f:
                f.write(data)
            written += len(data)
        return written


def median(runs):
    return statistics.median(w for w, _ in runs), max(r for _, r in runs)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--ccusage")
    p.add_argument("--varnel")
    p.add_argument("--sizes", default="200,1024")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--keep", action="store_true")
    a = p.parse_args()
    if not os.access(TIME, os.X_OK):
        sys.exit(f"{TIME} is missing (Debian package `time`)")
    varnel = common.varnel_path(a.varnel)
    ccusage = common.ccusage_path(a.ccusage) if (a.ccusage or os.environ.get("CCUSAGE") or shutil.which("ccusage")) else None
    today = dt.date.today().isoformat()
    ok = True
    rows = []
    for size in [float(s) for s in a.sizes.split(",")]:
        home = common.make_temp(f"varnel-bench-{int(size)}mb-")
        try:
            print(f"writing a {size:g} MB corpus in {home} ...", file=sys.stderr)
            expect = json.loads(common.generate(home, size, today))
            env = common.clean_env(home)
            cache = os.path.join(home, ".varnel", "cache")
            warm_page_cache(home)
            cc, cold = [], []
            for _ in range(a.runs):
                if ccusage:
                    cc.append(measure([ccusage, "daily", "--offline", "--json"], env))
                shutil.rmtree(cache, ignore_errors=True)
                cold.append(measure([varnel, "stats"], env))
            warm = [measure([varnel, "stats"], env) for _ in range(a.runs)]
            appender = Appender(home)
            plus1, plus10 = [], []
            for _ in range(a.runs):
                appender.append(1)
                plus1.append(measure([varnel, "stats"], env))
            for _ in range(max(1, a.runs // 2)):
                appender.append(10)
                plus10.append(measure([varnel, "stats"], env))
            got = json.loads(subprocess.run([varnel, "daily"], env=env, capture_output=True, text=True).stdout)
            row = {"size": size, "bytes": expect["bytes"], "ccusage": median(cc) if cc else None,
                   "cold": median(cold), "warm": median(warm), "plus1": median(plus1), "plus10": median(plus10)}
            rows.append(row)
            c_wall, c_rss = row["cold"]
            checks = [
                ("cold peak RSS <= 50 MiB", c_rss <= 50 * 1024, f"{c_rss / 1024:.1f} MiB"),
                ("warm < 50 ms", row["warm"][0] < 0.050, f"{row['warm'][0] * 1000:.0f} ms"),
                ("+1 MB < 100 ms", row["plus1"][0] < 0.100, f"{row['plus1'][0] * 1000:.0f} ms"),
            ]
            if row["ccusage"]:
                speedup = row["ccusage"][0] / c_wall
                checks.insert(0, ("cold >= 5x faster than ccusage", speedup >= 5, f"{speedup:.1f}x"))
            if size <= 200:
                ok &= all(passed for _, passed, _ in checks)
            row["checks"] = checks
            print(f"  varnel's total after the appends: {got['total']['tokens']:,} tokens", file=sys.stderr)
        finally:
            if not a.keep:
                shutil.rmtree(home, ignore_errors=True)

    def fmt(m):
        return "-" if not m else f"{m[0] * 1000:8.0f} ms {m[1] / 1024:6.1f} MiB"

    print(f"\n{'corpus':>10} | {'ccusage daily':>20} | {'varnel cold':>20} | {'warm':>20} | {'+1 MB':>20} | {'+10 MB':>20}")
    print("-" * 130)
    for r in rows:
        print(f"{r['bytes'] / 1e6:7.0f} MB | {fmt(r['ccusage']):>20} | {fmt(r['cold']):>20} | {fmt(r['warm']):>20} | "
              f"{fmt(r['plus1']):>20} | {fmt(r['plus10']):>20}")
    print(f"(median of {a.runs} runs; memory is the largest peak RSS of those runs)\n")
    for r in rows:
        for name, passed, figure in r["checks"]:
            # The targets are set for the 200 MB corpus; larger ones show how the cost grows.
            verdict = ("ok" if passed else "MISSED") if r["size"] <= 200 else "(no target)"
            print(f"{r['size']:g} MB: {name}: {figure} {verdict}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
