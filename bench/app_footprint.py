#!/usr/bin/python3
"""The app's memory, as a user's machine would count it, and the time from a
click to its panel painted.

usage: bench/app_footprint.py --app build/brindlewick [--cpus 2,3] [--openings 10]
                              [--keep-seconds 5] [--env NAME=VALUE ...] [--label TEXT]
                              [--json PATH] [--mappings PATH]
       bench/app_footprint.py --soak-minutes 20 --app build/brindlewick [--cpus 2,3]
       bench/app_footprint.py --compare BEFORE.json AFTER.json

On a private display (the project's Xvfb harness, a private session bus and a
stand-in tray watcher) it starts the app with an empty HOME and reports, for
the app and every process below it (WebKit's web and network processes):
  - 10 s after start, panel never opened;
  - after an opening, hidden past the keep time (BRINDLEWICK_PANEL_KEEP_SECONDS,
    --keep-seconds), with the WebKit processes left;
  - click → panel painted with the page kept: Activate, as a tray host sends
    it, to the first look at the panel's place that shows the painted page
    (read from the X server every few milliseconds);
  - click → panel painted after a release, each opening once the page has
    been released.
--mappings writes the first two rows by mapping (library) and process;
--compare prints two such files side by side, the app's own process first:
which libraries left it and what each remaining one costs.

--soak-minutes: signed in (to an address where nothing listens, so each
auto-sync runs the collector and fails at once) with auto-sync every minute,
the panel opened every 2 minutes and a 60 s keep time; the memory each
minute, and its change from the 5th minute to the last. A sample above its
row's 5th (or 6th) minute also names the app's mappings that grew; --json
keeps each sample's processes and the app's own process by mapping.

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
# The panel's place below the pointer at (700, 700) on a 1280 x 800 screen.
POINTER = (700, 700)
PANEL = (520, 60, 360, 640)
# A painted page's grey levels vary; an empty card's or the bare screen's do not.
PAINTED_SD = 0.05


def resident_frames(pid):
    """(frame, mapping name) of every resident page of pid; none once it is gone."""
    out = []
    try:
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
    except (FileNotFoundError, ProcessLookupError):
        return []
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
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0


def snapshot(app_pid):
    processes = [(p, n) for p, n in descendants(app_pid) if os.path.exists(f"/proc/{p}")]
    alone = pss_alone([p for p, _ in processes])
    rows = []
    for pid, name in processes:
        row = {"process": name, "pss": plain_pss(pid)}
        if alone:
            row["alone"], by = alone[pid]
            row["mappings"] = dict(by)
        rows.append(row)
    return rows


def total(rows):
    key = "alone" if "alone" in rows[0] else "pss"
    return sum(r[key] for r in rows)


def mib(n):
    return n / 2**20


def show(title, rows):
    key = "alone" if "alone" in rows[0] else "pss"
    print(f"{title}: {'PSS alone' if key == 'alone' else 'PSS (not root: shared with others)'}")
    for row in rows:
        top = collections.Counter(row.get("mappings", {})).most_common(5)
        top = ", ".join(f"{k} {mib(v):.1f}" for k, v in top)
        print(f"  {row['process']:<18}{mib(row[key]):8.1f} MiB   (plain PSS {mib(row['pss']):6.1f})  {top}")
    print(f"  {'total':<18}{mib(total(rows)):8.1f} MiB   "
          f"(plain PSS {mib(sum(r['pss'] for r in rows)):6.1f})")
    return total(rows)


def webkit_left(app_pid):
    return sorted(n for _, n in descendants(app_pid) if n.startswith("WebKit"))


class App:
    """The app on a private desktop, its icon registered."""

    def __init__(self, path, env_pairs, home_setup=None):
        self.desk = desktop.Desktop(1280, 800)
        self.process = None
        try:
            watcher = desktop.FakeWatcher(self.desk.bus)
            watcher.start()
            self.env = dict(self.desk.env, HOME=os.path.join(self.desk.dir, "home"))
            self.env.update(env_pairs)
            os.mkdir(self.env["HOME"])
            if home_setup:
                home_setup(self.env["HOME"])
            self.process = subprocess.Popen([os.path.abspath(path)], env=self.env,
                                            start_new_session=True, stderr=subprocess.DEVNULL)
            _, service = wait_until(lambda: watcher.items and watcher.items[-1], 60, "the icon")
            self.item = desktop.Item(self.desk.bus, service)
            self.desk.move_pointer(*POINTER)
        except BaseException:
            self.close()
            raise

    @property
    def pid(self):
        return self.process.pid

    def shown(self):
        return (w := self.desk.window("Brindlewick")) and w[0]

    def open_painted(self):
        """Activate, then ms until the panel's place first shows the painted page."""
        before = self.desk.region(*PANEL)
        begun = time.monotonic()
        self.item.call("Activate", *POINTER)
        while True:
            now = self.desk.region(*PANEL)
            if now != before and desktop.grey_of(now)["sd"] > PAINTED_SD:
                elapsed = (time.monotonic() - begun) * 1000
                break
            if time.monotonic() - begun > 10:
                raise TimeoutError("the panel did not show its page within 10 s")
        wait_until(self.shown, 10, "the panel mapped")
        return elapsed

    def hide(self):
        self.item.call("Activate", *POINTER)
        wait_until(lambda: not self.shown(), 10, "the panel hidden")

    def close(self):
        if self.process is not None:
            desktop.stop_process(self.process)
        self.desk.close()


def median_line(name, times):
    if not times:
        return f"{name}: none"
    return (f"{name}: median {statistics.median(times):.0f} ms, min {min(times):.0f}, "
            f"max {max(times):.0f} (n={len(times)})")


def footprint(args):
    keep = args.keep_seconds
    env = dict(kv.split("=", 1) for kv in args.env)
    env.setdefault("BRINDLEWICK_PANEL_KEEP_SECONDS", str(keep))
    app = App(args.app, env)
    result = {"label": args.label, "env": args.env, "cpus": args.cpus}
    try:
        time.sleep(10)
        print(f"{args.label or args.app} {' '.join(args.env)}".strip())
        start_rows = snapshot(app.pid)
        result["start_mib"] = mib(show("10 s after start, panel never opened", start_rows))

        # Kept: opened and hidden in quick succession, the first opening
        # making the page.
        first = app.open_painted()
        app.hide()
        kept = []
        for _ in range(args.openings):
            time.sleep(0.3)
            kept.append(app.open_painted())
            time.sleep(0.3)
            app.hide()
        time.sleep(keep + 10)
        released_rows = snapshot(app.pid)
        left = webkit_left(app.pid)
        result["released_mib"] = mib(show(f"after an opening, hidden {keep + 10} s (keep time {keep} s)",
                                          released_rows))
        result["webkit_left"] = left
        print(f"  WebKit processes left: {', '.join(left) or 'none'}")

        fresh = []
        for _ in range(args.openings if not left else 0):
            fresh.append(app.open_painted())
            time.sleep(0.5)
            app.hide()
            wait_until(lambda: not webkit_left(app.pid), keep + 30, "the page released")
        print(f"click → panel painted: first opening {first:.0f} ms")
        print(median_line("click → panel painted, page kept", kept))
        print(median_line("click → panel painted, after a release", fresh))
        result.update(first_ms=first, kept_ms=kept, fresh_ms=fresh,
                      kept_median_ms=statistics.median(kept),
                      fresh_median_ms=statistics.median(fresh) if fresh else None)
        if args.mappings:
            with open(args.mappings, "w") as f:
                json.dump({"label": args.label, "start": start_rows, "released": released_rows}, f)
    finally:
        app.close()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)


def signed_in_with_auto_sync_each_minute(home):
    varnel = os.path.join(home, ".varnel")
    os.mkdir(varnel)
    fd = os.open(os.path.join(varnel, "desktop-dev.json"), os.O_WRONLY | os.O_CREAT, 0o600)
    os.write(fd, b'{"sessionId":"s1","token":"t1","exp":4102444800}')
    os.close(fd)
    with open(os.path.join(varnel, "desktop-settings-dev.json"), "w") as f:
        f.write('{"autoSync": true, "intervalMinutes": 1}\n')


def soak(args):
    nowhere = "http://127.0.0.1:9"
    env = {"BRINDLEWICK_PANEL_KEEP_SECONDS": "60", "VARNEL_WEB_BASE": nowhere,
           "VARNEL_CONVEX_URL": nowhere}
    env.update(kv.split("=", 1) for kv in args.env)
    app = App(args.app, env, signed_in_with_auto_sync_each_minute)
    samples = []
    try:
        begun = time.monotonic()
        print(f"{args.label or args.app}: soak of {args.soak_minutes} min, auto-sync each minute, "
              f"the panel opened every 2 min, keep time 60 s")
        for minute in range(1, args.soak_minutes + 1):
            if minute % 2 == 1:
                app.open_painted()
                time.sleep(3)
                app.hide()
            time.sleep(max(0.0, begun + minute * 60 - time.monotonic()))
            rows = snapshot(app.pid)
            samples.append({"minute": minute, "mib": mib(total(rows)),
                            "processes": [r["process"] for r in rows],
                            "app_mappings": {k: round(v) for k, v in rows[0].get("mappings", {}).items()}})
            print(f"  minute {minute:2}: {samples[-1]['mib']:6.1f} MiB  "
                  f"({', '.join(samples[-1]['processes'])})", flush=True)
    finally:
        app.close()
    # The same points of the two-minute cycle: odd minutes a minute after an
    # opening (the page kept), even ones past the keep time (released).
    at = {s["minute"]: s for s in samples}
    for first, what in ((5, "page kept"), (6, "page released")):
        last = max((m for m in at if m % 2 == first % 2), default=0)
        if last > first:
            a, b = at[first]["mib"], at[last]["mib"]
            print(f"minute {first} → {last} ({what}): {a:.1f} → {b:.1f} MiB ({b - a:+.1f})")
        # A sample above the row's first: which of the app's mappings hold more.
        for m in range(first + 2, last + 1, 2):
            if at[m]["mib"] - at[first]["mib"] >= 2:
                grew = collections.Counter(at[m]["app_mappings"])
                grew.subtract(at[first]["app_mappings"])
                print(f"  minute {m}: {at[m]['mib'] - at[first]['mib']:+.1f} MiB; in the app: " +
                      (", ".join(f"{k} {mib(v):+.1f}" for k, v in grew.most_common(4) if v >= 2**19)
                       or "no mapping by 0.5 MiB or more"))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"label": args.label, "samples": samples}, f, indent=1)


def compare(before_path, after_path):
    with open(before_path) as f:
        before = json.load(f)
    with open(after_path) as f:
        after = json.load(f)

    def by_mapping(rows, app_only):
        out = collections.Counter()
        for row in rows[:1] if app_only else rows:
            out.update(row.get("mappings", {}))
        return out

    for phase in ("start", "released"):
        for app_only, what in ((True, "the app's own process"), (False, "all processes")):
            a, b = by_mapping(before[phase], app_only), by_mapping(after[phase], app_only)
            print(f"{phase}, {what}: {mib(sum(a.values())):.1f} → {mib(sum(b.values())):.1f} MiB "
                  f"({before.get('label') or before_path} → {after.get('label') or after_path})")
            names = sorted(set(a) | set(b), key=lambda n: -max(a[n], b[n]))
            for name in names:
                if max(a[name], b[name]) < 0.25 * 2**20:
                    continue
                mark = "gone" if not b[name] else ("new" if not a[name] else "")
                print(f"  {name:<44}{mib(a[name]):7.1f} {mib(b[name]):7.1f}  {mark}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app")
    parser.add_argument("--cpus", help="CPUs to pin the display, the app and its processes to")
    parser.add_argument("--openings", type=int, default=10)
    parser.add_argument("--keep-seconds", type=int, default=5)
    parser.add_argument("--soak-minutes", type=int)
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for the app")
    parser.add_argument("--label", default="")
    parser.add_argument("--json")
    parser.add_argument("--mappings")
    parser.add_argument("--compare", nargs=2, metavar=("BEFORE", "AFTER"))
    args = parser.parse_args()
    if args.compare:
        compare(*args.compare)
        return
    if not args.app:
        parser.error("--app is needed")
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    if args.soak_minutes:
        soak(args)
    else:
        footprint(args)


if __name__ == "__main__":
    main()
