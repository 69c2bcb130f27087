#!/usr/bin/env python3
"""Speed and memory of `varnel stats`, side by side with ccusage.

usage: bench/bench.py [--ccusage PATH] [--varnel PATH] [--vs PATH] [--sizes 100,200,1024]
                      [--small-sizes 100] [--small-kb 4.5] [--mixed-sizes 200] [--runs 5] [--keep]

For each corpus size (MB) it writes a corpus with gen_logs.py, warms the page
cache, and measures, each as the median of --runs runs:
  ccusage   `ccusage daily --offline --json` (skipped without ccusage)
  cold      `varnel stats` with an empty cache
  warm      `varnel stats` with nothing changed
  +1 MB     `varnel stats` after appending 1 MB of new rows to existing sessions
  +10 MB    the same with 10 MB
Wall time by the clock around the process; peak resident memory by
/usr/bin/time. For the sizes in --small-sizes it also writes the same rows cut
into files of about --small-kb kB (as a folder of many short sessions looks)
and prints cold, warm and peak memory of both layouts side by side. For the
sizes in --mixed-sizes it also writes a corpus of every assistant the collector
reads (gen_mixed.py) and compares it with the Claude Code and Codex corpus of
the same size, per byte. With --vs,
a second varnel (another build) is measured on the same corpora, each run of
it right after the same run of the first, with a cache of its own; given the
build from before the newer assistants were read, the mixed corpus is then
held to that build's figures on the Claude Code and Codex corpus, per byte
(what adding the assistants cost against the collector as it was), and the
same build's own two-assistant figures are shown beside it.

Checks the targets: cold at least 5x faster than ccusage in at most 50 MiB,
warm under 50 ms, +1 MB under 100 ms (200 MB and smaller); small files within
1.5x of big files cold and warm, and warm under 15 ms; cold peak RSS under
32 MiB at 1 GB and more; the mixed corpus within 10% of the big one per byte,
cold and warm (against the --vs build when given), in under 50 MiB. Exit
status 1 when a target is missed. Corpora go to
$BENCH_DIR (default: the system's temp folder).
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


LOG_ENDINGS = (".jsonl", ".json", ".db", ".db-wal")


def logs(home):
    """Every log file under `home`; the tools' folders are hidden ones, which glob's ** passes over."""
    for folder, dirs, names in os.walk(home):
        if folder == home and ".varnel" in dirs:
            dirs.remove(".varnel")
        for n in names:
            if n.endswith(LOG_ENDINGS):
                yield os.path.join(folder, n)


def warm_page_cache(home):
    for path in logs(home):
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


def other_home(home):
    """A home that sees the same logs as `home` but keeps a cache of its own."""
    other = home + "-vs"
    os.makedirs(other, exist_ok=True)
    for name in os.listdir(home):
        if name != ".varnel" and not os.path.lexists(os.path.join(other, name)):
            os.symlink(os.path.join(home, name), os.path.join(other, name))
    return other


def bench_corpus(label, size, file_kb, varnels, ccusage, runs, keep):
    """Figures of one corpus for each varnel (by name), and the checks of the first."""
    home = common.make_temp(f"varnel-bench-{int(size)}mb-{label}-")
    homes = [home]
    try:
        print(f"writing a {size:g} MB corpus ({label} files) in {home} ...", file=sys.stderr)
        expect = json.loads(common.generate(home, size, dt.date.today().isoformat(), file_kb=file_kb,
                                            mixed=label == "mixed"))
        homes += [other_home(home) for _ in varnels[1:]]
        files = sum(1 for _ in logs(home))
        envs = [common.clean_env(h) for h in homes]
        caches = [os.path.join(h, ".varnel", "cache") for h in homes]
        warm_page_cache(home)
        figs = [{k: [] for k in ("cold", "warm", "plus1", "plus10")} for _ in varnels]
        cc = []

        def each(key):
            for i, v in enumerate(varnels):
                figs[i][key].append(measure([v, "stats"], envs[i]))

        for _ in range(runs):
            if ccusage:
                cc.append(measure([ccusage, "daily", "--offline", "--json"], envs[0]))
            for c in caches:
                shutil.rmtree(c, ignore_errors=True)
            each("cold")
        for _ in range(runs):
            each("warm")
        appender = Appender(home)
        for _ in range(runs):
            appender.append(1)
            each("plus1")
        for _ in range(max(1, runs // 2)):
            appender.append(10)
            each("plus10")
        totals = []
        for i, v in enumerate(varnels):
            got = json.loads(subprocess.run([v, "daily"], env=envs[i], capture_output=True, text=True).stdout)
            totals.append(got["total"]["tokens"])
        print(f"  total after the appends: {', '.join(f'{t:,}' for t in totals)} tokens", file=sys.stderr)
        # A build from before an assistant was read sees less of a mixed corpus.
        if len(set(totals)) > 1 and label != "mixed":
            sys.exit("the varnels disagree on the total")
        rows = []
        for f in figs:
            rows.append({"label": label, "size": size, "bytes": expect["bytes"], "files": files,
                         "ccusage": median(cc) if cc else None,
                         **{k: median(v) for k, v in f.items()}})
        return rows
    finally:
        if not keep:
            for h in homes:
                shutil.rmtree(h, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--ccusage")
    p.add_argument("--varnel")
    p.add_argument("--vs", help="a second varnel to measure on the same corpora")
    p.add_argument("--sizes", default="100,200,1024")
    p.add_argument("--small-sizes", default="100", help="sizes also written as many small files ('' for none)")
    p.add_argument("--small-kb", type=float, default=4.5)
    p.add_argument("--mixed-sizes", default="200", help="sizes also written with every assistant ('' for none)")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--keep", action="store_true")
    a = p.parse_args()
    if not os.access(TIME, os.X_OK):
        sys.exit(f"{TIME} is missing (Debian package `time`)")
    varnels = [common.varnel_path(a.varnel)] + ([common.varnel_path(a.vs)] if a.vs else [])
    names = ["varnel"] + (["vs"] if a.vs else [])
    ccusage = common.ccusage_path(a.ccusage) if (a.ccusage or os.environ.get("CCUSAGE") or shutil.which("ccusage")) else None
    small = {float(s) for s in a.small_sizes.split(",") if s}
    mixed = {float(s) for s in a.mixed_sizes.split(",") if s}
    results = []  # (size, label, [row per varnel])
    for size in [float(s) for s in a.sizes.split(",")]:
        results.append((size, "big", bench_corpus("big", size, None, varnels, ccusage, a.runs, a.keep)))
        if size in small:
            results.append((size, "small", bench_corpus("small", size, a.small_kb, varnels, ccusage, a.runs, a.keep)))
        if size in mixed:
            results.append((size, "mixed", bench_corpus("mixed", size, None, varnels, None, a.runs, a.keep)))

    def fmt(m):
        return "-" if not m else f"{m[0] * 1000:8.0f} ms {m[1] / 1024:6.1f} MiB"

    print(f"\n{'corpus':>30} | {'ccusage daily':>20} | {'varnel cold':>20} | {'warm':>20} | {'+1 MB':>20} | {'+10 MB':>20}")
    print("-" * 144)
    for _, _, rows in results:
        for name, r in zip(names, rows):
            corpus = (f"{r['bytes'] / 1e6:.0f} MB/{r['files']} files" + (" mixed" if r["label"] == "mixed" else "")
                      + (f" {name}" if a.vs else ""))
            print(f"{corpus:>30} | {fmt(r['ccusage']):>20} | {fmt(r['cold']):>20} | {fmt(r['warm']):>20} | "
                  f"{fmt(r['plus1']):>20} | {fmt(r['plus10']):>20}")
    print(f"(median of {a.runs} runs; memory is the largest peak RSS of those runs)\n")

    by_size = {}
    for size, label, rows in results:
        by_size.setdefault(size, {})[label] = rows
    pairs = [(size, d["big"], d["small"]) for size, d in by_size.items() if "small" in d]
    if pairs:
        print(f"{'big vs small files':>24} | {'cold big':>9} {'small':>9} {'x':>5} | {'warm big':>9} {'small':>9} {'x':>5} | "
              f"{'peak big':>10} {'small':>10}")
        print("-" * 104)
        for size, big, sm in pairs:
            for name, b, s in zip(names, big, sm):
                label = f"{size:g} MB {b['files']}/{s['files']}" + (f" {name}" if a.vs else "")
                print(f"{label:>24} | {b['cold'][0] * 1000:6.0f} ms {s['cold'][0] * 1000:6.0f} ms "
                      f"{s['cold'][0] / b['cold'][0]:5.2f} | {b['warm'][0] * 1000:6.0f} ms {s['warm'][0] * 1000:6.0f} ms "
                      f"{s['warm'][0] / b['warm'][0]:5.2f} | {b['cold'][1] / 1024:6.1f} MiB {s['cold'][1] / 1024:6.1f} MiB")
        print()

    ok = True

    def check(where, name, passed, figure, counts=True):
        nonlocal ok
        if counts:
            ok &= passed
        print(f"{where}: {name}: {figure} {('ok' if passed else 'MISSED') if counts else '(no target)'}")

    for size, label, rows in results:
        r = rows[0]
        where = f"{size:g} MB {label}"
        # The targets are set for the 200 MB corpus; larger ones show how the cost grows.
        target = size <= 200
        if r["ccusage"]:
            speedup = r["ccusage"][0] / r["cold"][0]
            check(where, "cold >= 5x faster than ccusage", speedup >= 5, f"{speedup:.1f}x", target)
        check(where, "cold peak RSS <= 50 MiB", r["cold"][1] <= 50 * 1024, f"{r['cold'][1] / 1024:.1f} MiB", target)
        if size >= 1024:
            check(where, "cold peak RSS < 32 MiB", r["cold"][1] < 32 * 1024, f"{r['cold'][1] / 1024:.1f} MiB")
        check(where, "warm < 50 ms", r["warm"][0] < 0.050, f"{r['warm'][0] * 1000:.0f} ms", target)
        check(where, "+1 MB < 100 ms", r["plus1"][0] < 0.100, f"{r['plus1'][0] * 1000:.0f} ms", target)
    for size, big, sm in pairs:
        b, s = big[0], sm[0]
        where = f"{size:g} MB small"
        check(where, "cold within 1.5x of big files", s["cold"][0] <= 1.5 * b["cold"][0],
              f"{s['cold'][0] / b['cold'][0]:.2f}x")
        check(where, "warm within 1.5x of big files", s["warm"][0] <= 1.5 * b["warm"][0],
              f"{s['warm'][0] / b['warm'][0]:.2f}x")
        check(where, f"warm < 15 ms at {s['files']} files", s["warm"][0] < 0.015, f"{s['warm'][0] * 1000:.0f} ms")
    # Per byte, as the two corpora's sizes differ by a file's worth.
    for size, d in by_size.items():
        if "mixed" not in d:
            continue
        b, m = d["big"][0], d["mixed"][0]
        where = f"{size:g} MB mixed"
        for key in ("cold", "warm"):
            ratio = (m[key][0] / m["bytes"]) / (b[key][0] / b["bytes"])
            check(where, f"{key} within 10% of Claude Code and Codex alone, per byte", ratio <= 1.10,
                  f"{m[key][0] * 1000:.0f} ms vs {b[key][0] * 1000:.0f} ms, {ratio:.2f}x", not a.vs)
            if a.vs:
                before = d["big"][1]
                ratio = (m[key][0] / m["bytes"]) / (before[key][0] / before["bytes"])
                check(where, f"{key} within 10% of the --vs build on Claude Code and Codex, per byte",
                      ratio <= 1.10, f"{m[key][0] * 1000:.0f} ms vs {before[key][0] * 1000:.0f} ms, {ratio:.2f}x")
        check(where, "cold peak RSS < 50 MiB", m["cold"][1] < 50 * 1024, f"{m['cold'][1] / 1024:.1f} MiB")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
