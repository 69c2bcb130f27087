#!/usr/bin/env python3
"""Load benchmark of brindlewick-service as it is deployed.

usage: bench/service_bench.py [--records 2000000] [--collectors 20] [--days 90] [--keep DIR] [--quick]
                              [--service PATH] [--json PATH] [--reuse]

It copies the service binary to a folder of its own, adds a user and upload
tokens through the service's command line, serves on a loopback port and then,
from this separate process over HTTP:
  ingest    POSTs the records in batches (pre-generated before timing) over
            several keep-alive connections: records/s and the whole time
  sign-in   the browser's device flow (cookies, CSRF form, approval) for an access token
  overview  `dashboard:overview` for 30 days, many requests per variant
            (plain, logId, day, logId+day, and a zone with a :30 offset),
            a few concurrent clients: p50/p95/p99; wrk repeats the plain and
            the slowest variant so the figures do not depend on this script
  memory    VmRSS (/proc/PID/status) and PSS (/proc/PID/smaps_rollup) idle
            right after each start and again idle after the load
  floor     the SQL each overview variant runs, timed in the sqlite3 shell on
            the same database (N repetitions minus the shell's own start-up;
            every row read, none printed), per query group
Besides wall times it reports the service's CPU time per answer and per record
and the CPU that other processes took meanwhile: on a busy machine these show
what wall times cannot. It prints a table, writes the figures as JSON, and
exits 1 when a target is missed:
  overview p50 < 50 ms and p99 < 150 ms for every variant; ingest >= 50,000
  records/s; VmRSS < 64 MiB at every idle point.
Only loopback traffic. Needs python3, sqlite3 and (for the cross-check) wrk.
"""
import argparse
import datetime as dt
import hashlib
import http.client
import json
import math
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zoneinfo

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOUR_MS = 3_600_000
DAY_MS = 24 * HOUR_MS
OVERVIEW_DAYS = 30
PASSWORD = "bench-password-1"
USER = "bench"

TARGET_P50_MS = 50.0
TARGET_P99_MS = 150.0
TARGET_INGEST = 50_000
TARGET_RSS_MIB = 64.0

CLAUDE_MODELS = [("claude-sonnet-4-5-20250929", 62), ("claude-opus-4-1-20250805", 16), ("claude-haiku-4-5-20251001", 22)]
CODEX_MODELS = [("gpt-5-codex", 55), ("gpt-5.1-codex", 45)]
REPOS = ["github.com/acme/api", "github.com/acme/web", "github.com/acme/infra", "github.com/acme/mobile",
         "github.com/acme/docs", "github.com/acme/billing", "github.com/acme/search", "github.com/acme/auth",
         "github.com/acme/data-pipeline", "github.com/acme/design-system", "github.com/acme/cli",
         "github.com/acme/ml-models"]
# The people behind the collectors work in this zone: it shapes the hours of use.
WORK_ZONE = "Europe/Berlin"


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def pct(sorted_values, q):
    """Nearest-rank percentile of an already sorted list."""
    if not sorted_values:
        return float("nan")
    k = max(1, math.ceil(q * len(sorted_values)))
    return sorted_values[min(k, len(sorted_values)) - 1]


# ---------------------------------------------------------------- machine

class CpuMeter:
    """Core-seconds used by the machine, the service and this process between start() and stop().

    What neither used is other load on the machine, which would skew the figures."""

    tick = os.sysconf("SC_CLK_TCK")

    def __init__(self, pid):
        self.pid = pid

    @staticmethod
    def _machine():
        with open("/proc/stat") as f:
            v = [int(x) for x in f.readline().split()[1:]]
        idle = v[3] + v[4]
        return (sum(v[:8]) - idle) / CpuMeter.tick

    def _service(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / self.tick
        except OSError:
            return 0.0

    @staticmethod
    def _own():
        t = os.times()
        return t.user + t.system + t.children_user + t.children_system

    def start(self):
        self.t0 = time.monotonic()
        self.a = (self._machine(), self._service(), self._own())
        return self

    def stop(self):
        b = (self._machine(), self._service(), self._own())
        wall = time.monotonic() - self.t0
        machine, service, own = (y - x for x, y in zip(self.a, b))
        return {"wall_s": round(wall, 3), "machine_cpu_s": round(machine, 2), "service_cpu_s": round(service, 2),
                "bench_cpu_s": round(own, 2), "other_cpu_s": round(max(0.0, machine - service - own), 2),
                "loadavg": open("/proc/loadavg").read().split()[:3]}


def machine_info():
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal"):
                mem = int(line.split()[1]) // 1024
    top = subprocess.run(["ps", "-eo", "pcpu,comm", "--sort=-pcpu"], capture_output=True, text=True).stdout
    return {"cores": os.cpu_count(), "cpu": model, "mem_mib": mem, "loadavg": open("/proc/loadavg").read().split()[:3],
            "busiest": [line.strip() for line in top.splitlines()[1:6]],
            "sqlite3": subprocess.run(["sqlite3", "--version"], capture_output=True, text=True).stdout.split()[0],
            "date_utc": dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")}


def memory(pid):
    """VmRSS, VmHWM and PSS of the process, MiB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads"):
                v = int(line.split()[1])
                out[key] = v if key == "Threads" else round(v / 1024, 1)
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                out["Pss"] = round(int(line.split()[1]) / 1024, 1)
    return out


# ---------------------------------------------------------------- the service

class Service:
    def __init__(self, binary, data, logfile):
        self.binary, self.data, self.logfile = binary, data, logfile
        self.proc = None
        self.port = None

    def cli(self, *args, stdin=None):
        p = subprocess.run([self.binary, "--data", self.data, *args], input=stdin, capture_output=True, text=True)
        if p.returncode != 0:
            sys.exit(f"brindlewick-service {' '.join(args)} failed: {p.stderr.strip()}")
        return p.stdout

    def start(self):
        self.err = open(self.logfile, "a")
        mark = self.err.tell()
        self.proc = subprocess.Popen([self.binary, "--data", self.data, "--listen", "127.0.0.1:0", "--quiet"],
                                     stdin=subprocess.DEVNULL, stdout=self.err, stderr=self.err)
        deadline = time.monotonic() + 60
        while self.port is None or self.port == 0:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("the service did not start; see " + self.logfile)
            with open(self.logfile) as f:
                f.seek(mark)
                m = re.search(r"listening on [^ ]+:(\d+) ", f.read())
            if m:
                self.port = int(m.group(1))
            else:
                time.sleep(0.02)
        while True:
            try:
                status, body, _ = request(self.port, "GET", "/healthz")
                if status == 200 and body.strip() == b"ok":
                    break
            except OSError:
                pass
            time.sleep(0.02)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc, self.port = None, None
        self.err.close()


def request(port, method, path, body=None, headers=None, conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.read(), r
    finally:
        if conn is None:
            c.close()


def sign_in(port):
    """An access token through the browser's device flow, without a browser."""
    state = str(random.randrange(10 ** 20, 10 ** 21))
    cb_port = "53682"
    cookies = {}

    def keep(resp):
        for k, v in resp.getheaders():
            if k.lower() == "set-cookie":
                name, value = v.split(";", 1)[0].split("=", 1)
                cookies[name] = value

    def jar():
        return "; ".join(f"{k}={v}" for k, v in cookies.items())

    q = urllib.parse.urlencode({"port": cb_port, "state": state})
    status, page, r = request(port, "GET", "/auth/device?" + q)
    keep(r)
    m = re.search(rb'name="csrf" value="([^"]+)"', page)
    if status != 200 or not m:
        sys.exit(f"sign-in page: {status}")
    csrf = m.group(1).decode()
    hdr = {"content-type": "application/x-www-form-urlencoded", "cookie": jar()}
    status, _, r = request(port, "POST", "/auth/login", urllib.parse.urlencode(
        {"name": USER, "password": PASSWORD, "port": cb_port, "state": state, "csrf": csrf}), hdr)
    keep(r)
    if status != 303:
        sys.exit(f"sign-in: {status}")
    hdr["cookie"] = jar()
    # The approval form carries the signed-in session's own token.
    status, page, r = request(port, "GET", "/auth/device?" + q, None, {"cookie": jar()})
    m = re.search(rb'name="csrf" value="([^"]+)"', page)
    if status != 200 or not m:
        sys.exit(f"approval page: {status}")
    status, _, r = request(port, "POST", "/auth/device", urllib.parse.urlencode(
        {"port": cb_port, "state": state, "csrf": m.group(1).decode(), "decision": "approve"}), hdr)
    location = r.getheader("location") or ""
    token = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query).get("token", [""])[0]
    if status != 303 or not token:
        sys.exit(f"approval: {status} {location}")
    return token


# ---------------------------------------------------------------- the data

def make_collectors(n, rnd):
    out = []
    for i in range(n):
        codex = i % 3 == 2  # about a third of the machines also run Codex
        out.append({"id": "c_%016x" % rnd.getrandbits(64), "machine": "m%02d" % (i // 2 + 1 if n > 1 else 1),
                    "tool": "codex" if codex else "claude_code", "source": "Codex" if codex else "Claude Code",
                    # some machines are used far more than others
                    "weight": rnd.uniform(0.4, 1.6),
                    "repos": rnd.sample(REPOS, rnd.randint(3, 6))})
    return out


def hour_slots(now_ms, days):
    """(start ms, weight, 'YYYY-MM-DDTHH:') for each UTC hour of the last `days` days up to now."""
    zone = zoneinfo.ZoneInfo(WORK_ZONE)
    first = (now_ms // HOUR_MS - days * 24 + 1) * HOUR_MS
    slots = []
    for start in range(first, now_ms + 1, HOUR_MS):
        utc = dt.datetime.fromtimestamp(start / 1000, dt.timezone.utc)
        local = utc.astimezone(zone)
        h = local.hour
        day_w = 0.18 if local.weekday() >= 5 else 1.0
        hour_w = (0.04 if h < 7 else 0.3 if h == 7 else 0.7 if h == 8 else 1.0 if h < 12 else 0.6 if h == 12
                  else 1.0 if h < 18 else 0.6 if h == 18 else 0.35 if h < 22 else 0.12)
        slots.append((start, day_w * hour_w, utc.strftime("%Y-%m-%dT%H:")))
    return slots


def generate(args, now_ms):
    """The batch bodies, ready to send, in the order a fleet backfilling at once would send them."""
    rnd = random.Random(args.seed)
    collectors = make_collectors(args.collectors, rnd)
    slots = hour_slots(now_ms, args.days)
    cum, acc = [], 0.0
    for s in slots:
        acc += s[1]
        cum.append(acc)
    wsum = sum(c["weight"] for c in collectors)
    counts = [int(args.records * c["weight"] / wsum) for c in collectors]
    counts[0] += args.records - sum(counts)
    rec_fmt = ('{"id":"%032x","ts":"%s%02d:%02d.%03dZ","model":"%s",%s"input":%d,"output":%d,'
               '"cacheWrite":%d,"cacheRead":%d,"reasoning":%d,"total":%d}')
    per_collector = []
    for c, n in zip(collectors, counts):
        models = CODEX_MODELS if c["tool"] == "codex" else CLAUDE_MODELS
        m_names = [m for m, _ in models]
        m_cum = []
        a = 0
        for _, w in models:
            a += w
            m_cum.append(a)
        r_weights = [1.0 / (k + 1) for k in range(len(c["repos"]))]
        r_cum = []
        a = 0.0
        for w in r_weights:
            a += w
            r_cum.append(a)
        repo_fields = ['"repository":"%s",' % r for r in c["repos"]]
        picks = rnd.choices(range(len(slots)), cum_weights=cum, k=n)
        offsets = [rnd.randrange(HOUR_MS) for _ in range(n)]
        order = sorted(range(n), key=lambda i: slots[picks[i]][0] + offsets[i])
        model_picks = rnd.choices(m_names, cum_weights=m_cum, k=n)
        repo_picks = rnd.choices(repo_fields, cum_weights=r_cum, k=n)
        codex = c["tool"] == "codex"
        rows = []
        for j, i in enumerate(order):
            start, _, prefix = slots[picks[i]]
            off = offsets[i]
            if start + off > now_ms:
                off = max(0, now_ms - start)
            mi, rest = divmod(off, 60_000)
            sec, ms = divmod(rest, 1000)
            repo = repo_picks[j] if rnd.random() > 0.03 else ""
            r = rnd.random()
            if codex:
                inp = int(200 + 8000 * r * r)
                out = int(50 + 3000 * rnd.random() ** 2)
                cw = 0
                cr = int(120_000 * rnd.random())
                rs = int(out * rnd.random())
            else:
                inp = 1 + int(60 * r)
                out = int(20 + 2500 * rnd.random() ** 2)
                cw = 0 if rnd.random() < 0.5 else int(200 + 25_000 * rnd.random() ** 2)
                cr = int(2000 + 158_000 * rnd.random())
                rs = 0
            rows.append(rec_fmt % (rnd.getrandbits(128), prefix, mi, sec, ms, model_picks[j], repo, inp, out, cw, cr,
                                   rs, inp + out + cw + cr))
        head = '{"collector":{"id":"%s","machine":"%s","tool":"%s","source":"%s"},"records":[' % (
            c["id"], c["machine"], c["tool"], c["source"])
        bodies = [(head + ",".join(rows[k:k + args.batch]) + "]}").encode()
                  for k in range(0, len(rows), args.batch)]
        per_collector.append([(c["source"], b, len(rows[k:k + args.batch]))
                              for b, k in zip(bodies, range(0, len(rows), args.batch))])
    batches = []
    for k in range(max(len(p) for p in per_collector)):
        for p in per_collector:
            if k < len(p):
                batches.append(p[k])
    for c, n in zip(collectors, counts):
        c["records"] = n
        del c["weight"]
    return collectors, batches


# ---------------------------------------------------------------- load

def ingest(port, tokens, batches, threads):
    """Sends every batch once over `threads` keep-alive connections."""
    lock = threading.Lock()
    nxt = [0]
    done = []  # (finish time, records, seconds)
    added = [0]
    errors = []
    progress_every = max(1, len(batches) // 10)

    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
        while True:
            with lock:
                i = nxt[0]
                nxt[0] += 1
            if i >= len(batches) or errors:
                break
            source, body, n = batches[i]
            hdr = {"authorization": "Bearer " + tokens[source], "content-type": "application/json"}
            t0 = time.perf_counter()
            for attempt in range(2):
                try:
                    conn.request("POST", "/ingest", body=body, headers=hdr)
                    r = conn.getresponse()
                    answer = r.read()
                    break
                except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                    conn.close()  # the server ended a kept-alive connection: one new try
                    if attempt:
                        raise
            t1 = time.perf_counter()
            if r.status != 200:
                errors.append(f"batch {i}: {r.status} {answer[:200]!r}")
                break
            a = json.loads(answer)
            with lock:
                added[0] += a["added"] + a["replaced"] + a["unchanged"]
                done.append((t1, n, t1 - t0))
                if len(done) % progress_every == 0:
                    log(f"  ingest {len(done)}/{len(batches)} batches")
        conn.close()

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    t0 = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - t0
    if errors:
        sys.exit("ingest failed: " + errors[0])
    total = sum(n for _, n, _ in done)
    lat = sorted(s * 1000 for _, _, s in done)
    done.sort()
    # records/s over each tenth of the batches: does the rate fall as the database grows?
    tenths = []
    step = max(1, len(done) // 10)
    prev_t = t0
    for k in range(0, len(done) - step + 1, step):
        chunk = done[k:k + step]
        tenths.append(round(sum(n for _, n, _ in chunk) / (chunk[-1][0] - prev_t)))
        prev_t = chunk[-1][0]
    return {"records": total, "acknowledged": added[0], "batches": len(done), "seconds": round(elapsed, 2),
            "records_per_s": round(total / elapsed), "batch_ms_p50": round(pct(lat, 0.5), 1),
            "batch_ms_p99": round(pct(lat, 0.99), 1), "records_per_s_by_tenth": tenths}


def overview_body(zone, log_id=None, day=None):
    args = {"range": "30D", "timezone": zone}
    if log_id:
        args["logId"] = log_id
    if day:
        args["day"] = day
    return json.dumps({"path": "dashboard:overview", "args": args, "format": "json"}).encode()


def hammer(port, path, body, headers, count, clients, check=None):
    """`count` requests by `clients` threads, each on its own keep-alive connection; latencies in ms."""
    lock = threading.Lock()
    left = [count]
    lat = []
    errors = []

    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        mine = []
        while True:
            with lock:
                if left[0] <= 0 or errors:
                    break
                left[0] -= 1
            t0 = time.perf_counter()
            for attempt in range(2):
                try:
                    conn.request("POST" if body is not None else "GET", path, body=body, headers=headers)
                    r = conn.getresponse()
                    answer = r.read()
                    break
                except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                    conn.close()
                    if attempt:
                        raise
            t1 = time.perf_counter()
            if r.status != 200 or (check and not check(answer)):
                errors.append(f"{path}: {r.status} {answer[:300]!r}")
                break
            mine.append((t1 - t0) * 1000)
        conn.close()
        with lock:
            lat.extend(mine)

    ws = [threading.Thread(target=worker) for _ in range(clients)]
    t0 = time.perf_counter()
    for w in ws:
        w.start()
    for w in ws:
        w.join()
    wall = time.perf_counter() - t0
    if errors:
        sys.exit("request failed: " + errors[0])
    lat.sort()
    return {"n": len(lat), "p50": round(pct(lat, 0.5), 2), "p95": round(pct(lat, 0.95), 2),
            "p99": round(pct(lat, 0.99), 2), "max": round(lat[-1], 2), "mean": round(statistics.fmean(lat), 2),
            "req_per_s": round(len(lat) / wall, 1)}


def wrk_run(port, token, body, clients, seconds, workdir, name):
    """The same request by wrk (C, event loop), to see what this script's own client adds."""
    if not shutil.which("wrk"):
        return None
    lua = os.path.join(workdir, f"wrk-{name}.lua")
    with open(lua, "w") as f:
        f.write('wrk.method = "POST"\n'
                'wrk.headers["Content-Type"] = "application/json"\n'
                f'wrk.headers["Authorization"] = "Bearer {token}"\n'
                f'wrk.body = [==[{body.decode()}]==]\n')
    p = subprocess.run(["wrk", "-t", str(clients), "-c", str(clients), "-d", f"{seconds}s", "--latency",
                        "-s", lua, f"http://127.0.0.1:{port}/api/query"], capture_output=True, text=True)
    out = p.stdout

    def ms(text):
        v, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
        return round(float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit], 2)

    res = {}
    for q in ("50", "90", "99"):
        m = re.search(rf"^\s+{q}%\s+(\S+)", out, re.M)
        if m:
            res["p" + q] = ms(m.group(1))
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    res["req_per_s"] = float(m.group(1)) if m else None
    m = re.search(r"(\d+) requests in", out)
    res["n"] = int(m.group(1)) if m else None
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    res["non_2xx"] = int(bad.group(1)) if bad else 0
    return res


# ---------------------------------------------------------------- the sqlite3 floor

def zone_bounds(zone_name, now_ms):
    """Day starts (ms) of the 30 days ending today in the zone, plus the end of today."""
    zone = zoneinfo.ZoneInfo(zone_name)
    today = dt.datetime.fromtimestamp(now_ms / 1000, zone).date()
    first = today - dt.timedelta(days=OVERVIEW_DAYS - 1)

    def start_of(d):
        return int(dt.datetime(d.year, d.month, d.day, tzinfo=zone).timestamp() * 1000)

    return [start_of(first + dt.timedelta(days=i)) for i in range(OVERVIEW_DAYS + 1)], start_of


def overview_sql(zone_name, now_ms, collector_key, day, access_hash):
    """The statements the service runs for one overview, grouped: (columns, the rest) each, its own SQL text."""
    bounds, start_of = zone_bounds(zone_name, now_ms)
    col = "NULL" if collector_key is None else str(collector_key)
    uid = 1
    n, t = "n", "t"
    groups = {"auth+collectors": [
        ([("a.user_id", n), ("a.session_id", n), ("a.expires_ms", n)],
         "FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
         f"WHERE a.hash = '{access_hash}' AND a.expires_ms > {now_ms} AND s.revoked = 0"),
        ([("id", n), ("ext_id", t), ("machine", t), ("tool", t), ("source", t)],
         f"FROM collectors WHERE user_id = {uid} ORDER BY id")]}
    groups["hour_totals"] = [
        ([("collector", n), ("hour", n), ("tokens", n), ("cost", n)],
         f"FROM hour_totals WHERE user_id = {uid} AND hour >= {bounds[0] // HOUR_MS} "
         f"AND hour < {(bounds[-1] - 1) // HOUR_MS + 1} AND ({col} IS NULL OR collector = {col}) AND tokens > 0")]
    lo, hi = bounds[0], bounds[-1]
    if day:
        d = dt.date.fromisoformat(day)
        lo, hi = start_of(d), start_of(d + dt.timedelta(days=1))
    wf, wt = -(-lo // HOUR_MS), hi // HOUR_MS
    for table in ("models", "repos"):
        stmts = []

        def run(kind, a, b):
            if a < b:
                stmts.append(([("key", t), ("collector", n), ("SUM(tokens)", n)],
                              f"FROM {kind}_{table} WHERE user_id = {uid} AND {kind} >= {a} AND {kind} < {b} "
                              f"AND ({col} IS NULL OR collector = {col}) GROUP BY key, collector"))
        first_day, end_day = -(-wf // 24), wt // 24
        if first_day < end_day:
            run("hour", wf, first_day * 24)
            run("day", first_day, end_day)
            run("hour", end_day * 24, wt)
        else:
            run("hour", wf, wt)
        groups[table] = stmts
    # Hours a boundary cuts: the records inside the rows at their edges, and
    # inside the series the sum of the part before the boundary.
    cut = {b // HOUR_MS: b for b in bounds if b % HOUR_MS}
    edges = sorted({x // HOUR_MS for x in (lo, hi) if x % HOUR_MS})
    where = f"FROM collectors k JOIN records r ON r.collector = k.id WHERE k.user_id = {uid} AND ({col} IS NULL OR k.id = {col}) "
    groups["cut hours"] = [
        ([("r.collector", n), ("r.ts_ms", n), ("r.model", t), ("r.repository", t),
          ("r.input + r.output + r.cache_write + r.cache_read", n), ("r.cost", n)],
         where + f"AND r.ts_ms >= {max(h * HOUR_MS, lo)} AND r.ts_ms < {min((h + 1) * HOUR_MS, hi)}")
        for h in edges] + [
        ([("CAST(COALESCE(SUM(r.input + r.output + r.cache_write + r.cache_read), 0) AS BIGINT)", n),
          ("CAST(COALESCE(SUM(r.cost), 0) AS DOUBLE PRECISION)", n)],
         where + f"AND r.ts_ms >= {h * HOUR_MS} AND r.ts_ms < {b}")
        for h, b in sorted(cut.items())]
    return groups, (lo, hi)


def printed(stmt):
    """The statement as the service sends it; the shell prints its rows."""
    cols, tail = stmt
    return f"SELECT {', '.join(e for e, _ in cols)} {tail};"


def consumed(stmt):
    """The same statement with every column of every row read, but nothing printed.

    The shell's printing of ten thousand rows would otherwise cost more than the query."""
    cols, tail = stmt
    inner = ", ".join(f"{e} AS c{i}" for i, (e, _) in enumerate(cols))
    outer = ", ".join(f"total(length(c{i}))" if k == "t" else f"total(c{i})" for i, (_, k) in enumerate(cols))
    return f"SELECT count(*), {outer} FROM (SELECT {inner} {tail});"


PRELUDE = "PRAGMA cache_size = -8000;\nPRAGMA temp_store = MEMORY;\n.output /dev/null\n"


def sqlite_run(db, script):
    """(wall, cpu) seconds of one sqlite3 shell run; cpu is the child's own user + system time."""
    with tempfile.TemporaryFile("w+") as f:
        f.write(script)
        f.seek(0)
        t0 = time.perf_counter()
        p = subprocess.Popen(["sqlite3", "-batch", "-bail", db], stdin=f, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        _, status, usage = os.wait4(p.pid, 0)
        t = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        err = p.stderr.read()
        p.stderr.close()
    if p.returncode != 0:
        sys.exit("sqlite3 failed: " + err[:500].decode(errors="replace"))
    return t, usage.ru_utime + usage.ru_stime


def floor_time(db, stmts, runs, budget_s):
    """Wall and CPU ms of one pass of `stmts` in the sqlite3 shell, warm: (N passes - none) / N, median of runs.

    CPU time is the figure that other load on the machine barely moves."""
    if not stmts:
        return {"wall": 0.0, "cpu": 0.0, "reps": 0}
    sqlite_run(db, PRELUDE + "\n".join(stmts))  # warms the OS's cache
    one = max(1e-5, sqlite_run(db, PRELUDE + "\n".join(stmts) * 5)[1] / 5)
    reps = max(5, min(2000, int(budget_s / one)))
    body = PRELUDE + ("\n".join(stmts) + "\n") * reps
    walls, cpus = [], []
    for _ in range(runs):
        empty = sqlite_run(db, PRELUDE)
        full = sqlite_run(db, body)
        walls.append(max(0.0, full[0] - empty[0]) / reps)
        cpus.append(max(0.0, full[1] - empty[1]) / reps)
    return {"wall": round(statistics.median(walls) * 1000, 3), "cpu": round(statistics.median(cpus) * 1000, 3),
            "reps": reps}


def query_plans(db, groups):
    plans = {}
    for name, stmts in groups.items():
        if stmts:
            p = subprocess.run(["sqlite3", db, "EXPLAIN QUERY PLAN " + printed(stmts[-1])], capture_output=True,
                               text=True)
            plans[name] = " | ".join(line.strip("|-` ") for line in p.stdout.splitlines()[1:])
    return plans


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--records", type=int, default=2_000_000)
    ap.add_argument("--collectors", type=int, default=20)
    ap.add_argument("--days", type=int, default=90)
    ap.add_argument("--batch", type=int, default=500)
    ap.add_argument("--ingest-connections", type=int, default=4)
    ap.add_argument("--clients", type=int, default=2, help="concurrent overview clients (default 2: the cores here)")
    ap.add_argument("--requests", type=int, default=500, help="overview requests per variant")
    ap.add_argument("--wrk-seconds", type=int, default=10)
    ap.add_argument("--floor-runs", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="100k records, fewer requests: under a minute")
    ap.add_argument("--keep", metavar="DIR", help="work in DIR and leave the database there")
    ap.add_argument("--reuse", action="store_true", help="with --keep: use the database a former run left, no ingest")
    ap.add_argument("--service", default=os.environ.get("BRINDLEWICK_SERVICE",
                                                        os.path.join(REPO, "build", "brindlewick-service")))
    ap.add_argument("--json", metavar="PATH", help="where the results go (default: results.json in the work folder, "
                                                   "or the temp folder)")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--ingest-only", action="store_true", help="stop after the ingest: its figures and the memory")
    args = ap.parse_args()
    if args.quick:
        args.records = min(args.records, 100_000)
        args.requests = min(args.requests, 100)
        args.wrk_seconds = min(args.wrk_seconds, 2)
        args.floor_runs = 1
    floor_budget = 0.03 if args.quick else 0.3

    if args.keep:
        work = os.path.abspath(args.keep)
        os.makedirs(work, exist_ok=True)
    else:
        work = tempfile.mkdtemp(prefix="service-bench-")
    data = os.path.join(work, "data")
    db = os.path.join(data, "service.db")
    meta_path = os.path.join(work, "meta.json")
    # The build folder is rebuilt under our feet: run a private copy.
    binary = os.path.join(work, "bin", "brindlewick-service")
    os.makedirs(os.path.dirname(binary), exist_ok=True)
    if not os.access(args.service, os.X_OK):
        sys.exit(f"no service binary at {args.service}")
    shutil.copy2(args.service, binary)
    logfile = os.path.join(work, "service.log")
    head = subprocess.run(["git", "-C", REPO, "describe", "--always", "--dirty"], capture_output=True, text=True)
    results = {"args": {k: v for k, v in vars(args).items()}, "repo": head.stdout.strip(), "binary": {
        "source": os.path.abspath(args.service), "sha256": hashlib.sha256(open(binary, "rb").read()).hexdigest()[:16],
        "mtime": dt.datetime.fromtimestamp(os.path.getmtime(args.service)).strftime("%Y-%m-%dT%H:%M:%S")},
        "machine": machine_info()}
    log(f"work folder {work}; load {' '.join(results['machine']['loadavg'])}")

    svc = Service(binary, data, logfile)
    if args.reuse:
        if not os.path.exists(meta_path) or not os.path.exists(db):
            sys.exit("--reuse needs a --keep folder a former run filled")
        meta = json.load(open(meta_path))
        collectors = meta["collectors"]
        results["ingest"] = meta.get("ingest")
        results["memory"] = dict(meta.get("memory", {}))
    else:
        if os.path.exists(db):
            shutil.rmtree(data)
        now_ms = int(time.time() * 1000)
        t0 = time.perf_counter()
        collectors, batches = generate(args, now_ms)
        gen_s = time.perf_counter() - t0
        size = sum(len(b) for _, b, _ in batches)
        log(f"generated {args.records:,} records in {len(batches)} batches ({size / 2**20:.0f} MiB of JSON) "
            f"in {gen_s:.1f} s")
        svc.cli("user", "add", USER, stdin=PASSWORD + "\n")
        tokens = {src: svc.cli("token", "add", USER, "--source", src).strip().split()[-1]
                  for src in sorted({c["source"] for c in collectors})}
        svc.start()
        time.sleep(1.0)
        results["memory"] = {"start_empty": memory(svc.proc.pid)}
        log(f"ingest over {args.ingest_connections} connections ...")
        meter = CpuMeter(svc.proc.pid).start()
        results["ingest"] = ingest(svc.port, tokens, batches, args.ingest_connections)
        results["ingest"]["cpu"] = meter.stop()
        results["ingest"]["json_mib"] = round(size / 2**20, 1)
        del batches
        if results["ingest"]["acknowledged"] != args.records:
            sys.exit(f"the service acknowledged {results['ingest']['acknowledged']} of {args.records} records")
        time.sleep(3.0)
        results["memory"]["idle_after_ingest"] = memory(svc.proc.pid)
        svc.stop()
        json.dump({"collectors": collectors, "ingest": results["ingest"], "memory": results["memory"]},
                  open(meta_path, "w"), indent=1)
        if args.ingest_only:
            i = results["ingest"]
            print(f"ingest {i['records']:,} records: {i['seconds']} s = {i['records_per_s']:,} records/s; "
                  f"batch p50 {i['batch_ms_p50']} ms, p99 {i['batch_ms_p99']} ms; by tenth {i['records_per_s_by_tenth']}; "
                  f"service cpu {i['cpu']['service_cpu_s']} s, other {i['cpu']['other_cpu_s']} s; VmRSS idle {results['memory']['idle_after_ingest']['VmRSS']} MiB, peak {results['memory']['idle_after_ingest']['VmHWM']} MiB")
            if not args.keep:
                shutil.rmtree(work, ignore_errors=True)
            sys.exit(0 if i["records_per_s"] >= TARGET_INGEST else 1)

    # A fresh start on the full database, as after a reboot.
    svc.start()
    time.sleep(1.0)
    results["memory"]["start_full"] = memory(svc.proc.pid)
    token = sign_in(svc.port)
    auth = {"authorization": "Bearer " + token, "content-type": "application/json"}
    now_ms = int(time.time() * 1000)
    log_id = collectors[0]["id"]
    berlin_today = dt.datetime.now(zoneinfo.ZoneInfo("Europe/Berlin")).date()
    day = berlin_today - dt.timedelta(days=9)
    while day.weekday() >= 5:  # a working day, the common click
        day -= dt.timedelta(days=1)
    day = day.isoformat()
    variants = [("plain", "Europe/Berlin", None, None), ("logId", "Europe/Berlin", log_id, None),
                ("day", "Europe/Berlin", None, day), ("logId+day", "Europe/Berlin", log_id, day),
                ("Kolkata", "Asia/Kolkata", None, None), ("Kolkata+day", "Asia/Kolkata", None, day)]

    def valid(answer):
        return answer.startswith(b'{"status":"success"')

    first = time.perf_counter()
    status, answer, _ = request(svc.port, "POST", "/api/query", overview_body("Europe/Berlin"), auth)
    results["first_overview_ms"] = round((time.perf_counter() - first) * 1000, 2)
    if status != 200 or not valid(answer):
        sys.exit(f"overview failed: {status} {answer[:300]!r}")
    # This client's own cost per request, on the cheapest route there is.
    results["healthz"] = hammer(svc.port, "/healthz", None, {}, args.requests, args.clients)
    results["overview"] = {}
    shapes = {}
    meter = CpuMeter(svc.proc.pid).start()
    for name, zone, lid, d in variants:
        body = overview_body(zone, lid, d)
        value = json.loads(request(svc.port, "POST", "/api/query", body, auth)[1])["value"]
        shapes[name] = {"bytes": len(json.dumps(value)), "series_days": len(value["series"]),
                        "totals_tokens": value["totals"]["tokens"], "logs": len(value["logs"]),
                        "models": len(value["models"]), "repos": len(value["repos"])}
        if len(value["series"]) != OVERVIEW_DAYS or value["totals"]["tokens"] <= 0:
            sys.exit(f"overview {name}: unexpected answer {value}")
        hammer(svc.port, "/api/query", body, auth, max(10, args.requests // 20), args.clients, valid)  # warm-up
        m = CpuMeter(svc.proc.pid).start()
        r = hammer(svc.port, "/api/query", body, auth, args.requests, args.clients, valid)
        c = m.stop()
        r["cpu"] = c
        # CPU per request: what the answer costs the service, whatever else runs on the machine.
        r["service_cpu_ms"] = round(c["service_cpu_s"] * 1000 / r["n"], 2)
        r["bench_cpu_ms"] = round(c["bench_cpu_s"] * 1000 / r["n"], 2)
        r["zone"], r["logId"], r["day"] = zone, lid, d
        results["overview"][name] = r
        log(f"  overview {name}: p50 {r['p50']} ms p99 {r['p99']} ms")
    results["overview_cpu"] = meter.stop()
    results["overview_shapes"] = shapes
    slowest = max(results["overview"], key=lambda k: results["overview"][k]["p50"])
    results["wrk"] = {}
    for name in dict.fromkeys(["plain", slowest]):
        _, zone, lid, d = next(v for v in variants if v[0] == name)
        w = wrk_run(svc.port, token, overview_body(zone, lid, d), args.clients, args.wrk_seconds, work, name)
        if w:
            results["wrk"][name] = w
    time.sleep(3.0)
    results["memory"]["idle_after_queries"] = memory(svc.proc.pid)
    svc.stop()

    # The floor: the same SQL in the sqlite3 shell, the service stopped.
    access_hash = hashlib.sha256(token.encode()).hexdigest()
    keys = dict(line.split("|") for line in subprocess.run(
        ["sqlite3", db, "SELECT ext_id, id FROM collectors"], capture_output=True, text=True).stdout.split())
    results["floor"] = {}
    results["plans"] = {}
    for name, zone, lid, d in variants:
        groups, (lo, hi) = overview_sql(zone, now_ms, int(keys[lid]) if lid else None, d, access_hash)
        f = {g: floor_time(db, [consumed(x) for x in stmts], args.floor_runs, floor_budget)
             for g, stmts in groups.items()}
        every = [x for stmts in groups.values() for x in stmts]
        f["all"] = floor_time(db, [consumed(x) for x in every], args.floor_runs, floor_budget)
        if not args.quick:
            f["all_printed"] = floor_time(db, [printed(x) for x in every], args.floor_runs, floor_budget)
        f["statements"] = len(every)
        results["floor"][name] = f
        results["plans"][name] = query_plans(db, groups)
        # One overview's SQL, for timing by hand: sqlite3 DB < floor-NAME.sql
        with open(os.path.join(work, f"floor-{name}.sql"), "w") as out:
            out.write(PRELUDE + "\n".join(consumed(x) for x in every) + "\n")
        with open(os.path.join(work, f"request-{name}.json"), "wb") as out:
            out.write(overview_body(zone, lid, d))
    # The overview's totals against the raw records.
    lo = zone_bounds("Europe/Berlin", now_ms)[0]
    raw = subprocess.run(["sqlite3", db, "SELECT SUM(input + output + cache_write + cache_read) FROM records "
                          f"WHERE ts_ms >= {lo[0]} AND ts_ms < {lo[-1]}"], capture_output=True, text=True).stdout
    results["check_totals"] = {"service": shapes["plain"]["totals_tokens"], "records": int(raw.strip() or 0)}
    results["db"] = {"bytes": os.path.getsize(db), "records": int(subprocess.run(
        ["sqlite3", db, "SELECT COUNT(*) FROM records"], capture_output=True, text=True).stdout.strip())}
    results["machine"]["loadavg_end"] = open("/proc/loadavg").read().split()[:3]

    missed = report(results, args)
    results["missed"] = missed
    out = args.json or os.path.join(work if args.keep else tempfile.gettempdir(),
                                    "service-bench-%s.json" % dt.datetime.now().strftime("%Y%m%d-%H%M%S"))
    with open(out, "w") as f:
        json.dump(results, f, indent=1)
    print(f"results: {out}")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if missed else 0


def report(r, args):
    missed = []
    m = r["machine"]
    print(f"brindlewick-service {r['binary']['sha256']} built {r['binary']['mtime']} (repository at {r['repo']}); "
          f"{m['cores']} cores, {m['cpu']}; "
          f"load {'/'.join(m['loadavg'])} at start, {'/'.join(m['loadavg_end'])} at end")
    print(f"database: {r['db']['records']:,} records, {args.collectors} collectors, {args.days} days, "
          f"{r['db']['bytes'] / 2**20:.0f} MiB")
    i = r.get("ingest")
    if i:
        ok = i["records_per_s"] >= TARGET_INGEST
        if not ok:
            missed.append("ingest")
        c = i["cpu"]
        print(f"\ningest  {i['records']:,} records, {i['batches']} batches of {args.batch}, "
              f"{args.ingest_connections} connections: {i['seconds']} s = {i['records_per_s']:,} records/s "
              f"[target >= {TARGET_INGEST:,}: {'ok' if ok else 'MISSED'}]")
        print(f"        batch p50 {i['batch_ms_p50']} ms, p99 {i['batch_ms_p99']} ms; records/s by tenth: "
              f"{' '.join(str(x) for x in i['records_per_s_by_tenth'])}")
        print(f"        cpu: service {c['service_cpu_s']} s, this script {c['bench_cpu_s']} s, "
              f"other {c['other_cpu_s']} s over {c['wall_s']} s")
    print(f"\noverview, 30 days, {args.requests} requests per variant, {args.clients} clients "
          f"(first request after start: {r['first_overview_ms']} ms; /healthz p50 {r['healthz']['p50']} ms)")
    print(f"{'':<12} {'service, wall ms':^31} {'req/s':>6} {'cpu':>6} | {'sqlite3 shell, ms':^49} |")
    print(f"{'variant':<12} {'p50':>7} {'p95':>7} {'p99':>7} {'max':>7} {'':>6} {'ms/req':>6} | {'wall':>7} {'cpu':>7}"
          f" {'auth':>6} {'hours':>6} {'models':>6} {'repos':>6} {'cut h':>6} | target")
    for name, o in r["overview"].items():
        f = r["floor"][name]
        ok = o["p50"] < TARGET_P50_MS and o["p99"] < TARGET_P99_MS
        if not ok:
            missed.append("overview " + name)
        print(f"{name:<12} {o['p50']:>7.2f} {o['p95']:>7.2f} {o['p99']:>7.2f} {o['max']:>7.1f} {o['req_per_s']:>6.0f}"
              f" {o['service_cpu_ms']:>6.2f} | {f['all']['wall']:>7.2f} {f['all']['cpu']:>7.2f} "
              + " ".join(f"{f[g]['cpu']:>6.2f}" for g in ("auth+collectors", "hour_totals", "models", "repos",
                                                           "cut hours"))
              + f" | {'ok' if ok else 'MISSED'}")
    print("service: request sent to answer read, over loopback HTTP; cpu ms/req: the service's CPU time per answer.\n"
          "sqlite3: the overview's statements (" + ", ".join(f"{k} {v['statements']}" for k, v in r["floor"].items())
          + ") in the sqlite3 shell on the same database, warm, every row read, none printed: wall and CPU ms per "
          "overview, then CPU ms per group (auth+collectors, hour_totals, the model and repository sums, the records "
          "of hours a day boundary cuts)")
    if not args.quick:
        print("printed by the shell instead: " + ", ".join(f"{k} {v['all_printed']['cpu']:.2f}" for k, v in
                                                            r["floor"].items()) + " ms CPU")
    for name, w in r["wrk"].items():
        o = r["overview"][name]
        print(f"wrk {name}: p50 {w.get('p50')} p90 {w.get('p90')} p99 {w.get('p99')} ms, {w['req_per_s']} req/s, "
              f"{w['n']} requests, non-2xx {w['non_2xx']}  (this script: p50 {o['p50']} p99 {o['p99']}, "
              f"{o['req_per_s']} req/s)")
    c = r["overview_cpu"]
    print(f"cpu during the overview runs: service {c['service_cpu_s']} s, this script {c['bench_cpu_s']} s, "
          f"other {c['other_cpu_s']} s over {c['wall_s']} s")
    print(f"\n{'memory (MiB)':<22} {'VmRSS':>7} {'PSS':>7} {'VmHWM':>7} {'anon':>7} {'file':>7} {'threads':>7}")
    for k, v in r["memory"].items():
        ok = v["VmRSS"] < TARGET_RSS_MIB
        if not ok:
            missed.append("memory " + k)
        print(f"{k:<22} {v['VmRSS']:>7} {v['Pss']:>7} {v['VmHWM']:>7} {v['RssAnon']:>7} {v['RssFile']:>7} "
              f"{v['Threads']:>7}  {'ok' if ok else 'MISSED'}")
    ct = r["check_totals"]
    print(f"\ncheck: 30-day tokens by the service {ct['service']:,}, by the raw records {ct['records']:,}: "
          f"{'equal' if ct['service'] == ct['records'] else 'DIFFER'}")
    if ct["service"] != ct["records"]:
        missed.append("totals")
    print("targets: " + ("all met" if not missed else "missed: " + ", ".join(missed)))
    return missed


if __name__ == "__main__":
    sys.exit(main())
