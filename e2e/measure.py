#!/usr/bin/python3
"""Figures of the real app on a private display: time from Activate to the
panel mapped, resident memory of the app and its WebKit processes after
start-up, and the CPU they use over an idle minute (panel hidden).

usage: measure.py --app build/brindlewick [--idle-seconds 60]
"""
import argparse
import os
import statistics
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
from desktop import wait_until  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def descendants(pid):
    """pid and every process below it, with their names."""
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid=,comm="], capture_output=True,
                         text=True).stdout
    children, names = {}, {}
    for line in out.splitlines():
        p, parent, name = line.split(None, 2)
        children.setdefault(int(parent), []).append(int(p))
        names[int(p)] = name
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append((p, names.get(p, "?")))
        todo.extend(children.get(p, []))
    return found


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def rollup_kib(pid):
    """Proportional and private resident memory (shared libraries split or left out)."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                values[parts[0].rstrip(":")] = int(parts[1])
    return values.get("Pss", 0), values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--idle-seconds", type=float, default=60)
    args = parser.parse_args()
    desk = desktop.Desktop(1280, 800)
    app = None
    try:
        watcher = desktop.FakeWatcher(desk.bus)
        watcher.start()
        env = dict(desk.env, HOME=os.path.join(desk.dir, "home"))
        os.mkdir(env["HOME"])
        app = subprocess.Popen([os.path.abspath(args.app)], env=env, start_new_session=True)
        _, service = wait_until(lambda: watcher.items and watcher.items[-1], 60, "the icon")
        item = desktop.Item(desk.bus, service)
        time.sleep(10)  # start-up, page load, first title refresh

        processes = descendants(app.pid)
        print("memory 10 s after start (MiB):   RSS      PSS  private")
        totals = [0, 0, 0]
        for pid, name in processes:
            figures = (rss_kib(pid),) + rollup_kib(pid)
            totals = [t + f for t, f in zip(totals, figures)]
            print(f"  {name:<22}" + "".join(f"{f / 1024:9.1f}" for f in figures))
        print(f"  {'total':<22}" + "".join(f"{f / 1024:9.1f}" for f in totals))

        times = []
        for _ in range(10):
            started = time.monotonic()
            item.call("Activate", 700, 700)
            wait_until(lambda: (w := desk.window("Brindlewick")) and w[0], 10, "shown")
            times.append((time.monotonic() - started) * 1000)
            time.sleep(0.3)
            item.call("Activate", 700, 700)
            wait_until(lambda: (w := desk.window("Brindlewick")) and not w[0], 10, "hidden")
            time.sleep(0.3)
        # Each look walks the X window tree (a few ms), which bounds the resolution.
        print(f"Activate → panel mapped over {len(times)} openings: first {times[0]:.0f} ms, "
              f"median {statistics.median(times):.0f} ms, max {max(times):.0f} ms")

        processes = descendants(app.pid)
        before = {pid: cpu_seconds(pid) for pid, _ in processes}
        time.sleep(args.idle_seconds)
        used = {pid: cpu_seconds(pid) - before[pid] for pid, _ in processes
                if os.path.exists(f"/proc/{pid}")}
        print(f"CPU over {args.idle_seconds:.0f} idle seconds, panel hidden:")
        for pid, name in processes:
            if pid in used:
                print(f"  {name:<22} {used[pid]:6.2f} s")
        print(f"  {'total':<22} {sum(used.values()):6.2f} s "
              f"({100 * sum(used.values()) / args.idle_seconds:.2f} % of one core)")
    finally:
        if app is not None:
            desktop.stop_process(app)
        desk.close()


if __name__ == "__main__":
    main()
