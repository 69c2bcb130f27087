#!/usr/bin/python3
"""The app's memory, as a user's machine would count it, and the cost of
opening its panel.

usage: bench/app_footprint.py --app build/brindlewick [--openings 20]
                              [--env NAME=VALUE ...] [--label TEXT] [--json PATH]

On a private display (the project's Xvfb harness, a private session bus and a
stand-in tray watcher) it starts the app with an empty HOME and reports, for
the app and every process below it (WebKit's web and network processes):
  - 10 s after start, panel never shown;
  - after the panel was opened and hidden N times (Activate, as a tray host
    sends it), 5 s after the last hiding;
and the time from Activate to the panel mapped over the openings.

Memory is "PSS alone": every resident page counted once, split only among
the app's own processes. Plain PSS also splits a library's pages with every
other process that maps it, so it drops whenever a browser or another WebKit
app runs beside it; on a machine where nothing else shares them both agree.
Reading page frames needs root (/proc/PID/pagemap); without it the script
falls back to plain PSS and says so.
"""
import argparse
import collections
import json
import os
import statistics
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import desktop  # noqa: E402
from desktop import wait_until  # noqa: E402
from measure import descendants  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
PFN_MASK = (1 << 55) - 1


def resident_frames(pid):
    """(frame, mapping name) of every resident page of pid."""
    out = []
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for line in maps:
            parts = line.split()
            name = parts[5].rsplit("/", 1)[-1] if len(parts) > 5 else "[anon]"
            if name == "[vsyscall]":
                continue
            low, high = (int(x, 16) for x in parts[0].split("-"))
            pagemap.seek(low // PAGE * 8)
            for (entry,) in struct.iter_unpack("<Q", pagemap.read((high - low) // PAGE * 8)):
                if entry >> 63 & 1 and entry & PFN_MASK:
                    out.append((entry & PFN_MASK, name))
    return out


def pss_alone(pids):
    """{pid: (bytes, {mapping: bytes})}, shared pages split among pids only;
    None when frames cannot be read (not root)."""
    frames = {p: resident_frames(p) for p in pids}
    if not any(frames.values()):
        return None
    users = collections.Counter()
    for found in frames.values():
        users.update({frame for frame, _ in found})
    result = {}
    for pid, found in frames.items():
        seen, total, by = set(), 0.0, collections.Counter()
        for frame, name in found:
            if frame not in seen:
                seen.add(frame)
                share = PAGE / users[frame]
                total += share
                by[name] += share
        result[pid] = (total, by)
    return result


def plain_pss(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1]) * 1024
    return 0


def snapshot(app_pid):
    processes = [(p, n) for p, n in descendants(app_pid) if os.path.exists(f"/proc/{p}")]
    alone = pss_alone([p for p, _ in processes])
    rows = []
    for pid, name in processes:
        row = {"process": name, "pss": plain_pss(pid)}
        if alone:
            row["alone"], by = alone[pid]
            row["top"] = [(k, v) for k, v in by.most_common(5)]
        rows.append(row)
    return rows


def mib(n):
    return n / 2**20


def show(title, rows):
    key = "alone" if "alone" in rows[0] else "pss"
    print(f"{title}: {'PSS alone' if key == 'alone' else 'PSS (not root: shared with others)'}")
    for row in rows:
        top = ", ".join(f"{k} {mib(v):.1f}" for k, v in row.get("top", []))
        print(f"  {row['process']:<18}{mib(row[key]):8.1f} MiB   (plain PSS {mib(row['pss']):6.1f})  {top}")
    print(f"  {'total':<18}{mib(sum(r[key] for r in rows)):8.1f} MiB   "
          f"(plain PSS {mib(sum(r['pss'] for r in rows)):6.1f})")
    return sum(r[key] for r in rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--openings", type=int, default=20)
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for the app")
    parser.add_argument("--label", default="")
    parser.add_argument("--json")
    args = parser.parse_args()

    desk = desktop.Desktop(1280, 800)
    app = None
    try:
        watcher = desktop.FakeWatcher(desk.bus)
        watcher.start()
        env = dict(desk.env, HOME=os.path.join(desk.dir, "home"))
        env.update(kv.split("=", 1) for kv in args.env)
        os.mkdir(env["HOME"])
        app = subprocess.Popen([os.path.abspath(args.app)], env=env, start_new_session=True,
                               stderr=subprocess.DEVNULL)
        _, service = wait_until(lambda: watcher.items and watcher.items[-1], 60, "the icon")
        item = desktop.Item(desk.bus, service)
        time.sleep(10)
        print(f"{args.label or args.app} {' '.join(args.env)}".strip())
        started = show("10 s after start", snapshot(app.pid))

        times = []
        for _ in range(args.openings):
            begun = time.monotonic()
            item.call("Activate", 700, 700)
            wait_until(lambda: (w := desk.window("Brindlewick")) and w[0], 10, "the panel shown")
            times.append((time.monotonic() - begun) * 1000)
            time.sleep(0.3)
            item.call("Activate", 700, 700)
            wait_until(lambda: (w := desk.window("Brindlewick")) and not w[0], 10, "the panel hidden")
            time.sleep(0.2)
        time.sleep(5)
        opened = show(f"after {args.openings} openings", snapshot(app.pid))
        # Each look walks the X window tree (a few ms), which bounds the resolution.
        print(f"Activate → panel mapped: first {times[0]:.0f} ms, median {statistics.median(times):.0f} ms, "
              f"max {max(times):.0f} ms")
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"label": args.label, "env": args.env, "start_mib": mib(started),
                           "opened_mib": mib(opened), "open_median_ms": statistics.median(times),
                           "open_first_ms": times[0]}, f, indent=1)
    finally:
        if app is not None:
            desktop.stop_process(app)
        desk.close()


if __name__ == "__main__":
    main()
