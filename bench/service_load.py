#!/usr/bin/env python3
"""Load test of brindlewick-service on PostgreSQL.

usage: bench/service_load.py [--quick] [--service PATH] [--records N] [--collectors N] [--batch N]
                             [--processes 1,2] [--pool N] [--deadline SECONDS] [--keep-alive]
                             [--no-restart | --outage SECONDS] [--no-floor] [--seed N] [--json PATH] [--keep]

A throwaway PostgreSQL cluster in a temporary folder (unix socket only), then
for each process count (1 and 2 by default), on a fresh database:
  - a user, one upload token per collector, the service processes on free
    loopback ports sharing the database, an access token from the device
    sign-in flow;
  - N concurrent collectors ingest their records in 500-record batches spread
    over the processes; 10 % of the batches are sent twice, half of those to
    every process at the same moment; a 503 is sent again later, as a
    collector does;
  - the database restarts once when half the records are in;
  - one client queries the 30-day overview back to back throughout;
  - afterwards: the stored records equal the distinct generated ones, every
    collector's totals per UTC day equal the generated figures in `records`
    and in each sum table, and the overview of a few collectors (and of all)
    through the API says the same.
It prints ingest records/s, overview p50/p99 under load, the restart's effect,
the CPU split and (not with --quick) where PostgreSQL spends the ingest time
(pg_stat_statements) beside the cost of a bare round trip (pgbench).
Exits 1 when a check fails. Loopback and the cluster's socket only; every
process it starts is stopped at the end, also on Ctrl-C or failure.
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
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DAY_MS = 86_400_000
USER = "load"
PASSWORD = "load-test-password-1"
MODELS = ["claude-sonnet-4-5-20250929"] * 6 + ["claude-opus-4-1-20250805"] * 2 + ["claude-haiku-4-5-20251001"] * 2
REPOS = ["github.com/acme/api", "github.com/acme/web", "github.com/acme/infra", "github.com/acme/docs"]
# Records lie in the last SPAN_DAYS UTC days: inside the overview's 30 even
# when the run crosses midnight.
SPAN_DAYS = 25
HTTP_TIMEOUT = 120

def log(*a):
    print(*a, file=sys.stderr, flush=True)


def pct(sorted_values, q):
    """Nearest-rank percentile of a sorted list."""
    if not sorted_values:
        return float("nan")
    k = max(1, math.ceil(q * len(sorted_values)))
    return sorted_values[min(k, len(sorted_values)) - 1]


def loadavg():
    return "%.2f %.2f %.2f" % os.getloadavg()


def busy_cpu_seconds():
    """CPU time the whole machine spent outside idle, in seconds."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    return (sum(v[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def process_cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def listen_overflows():
    """The kernel's count of connections dropped because a listener's accept
    queue was full (machine-wide)."""
    try:
        with open("/proc/net/netstat") as f:
            lines = f.read().splitlines()
    except OSError:
        return 0
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            row = dict(zip(names.split()[1:], values.split()[1:]))
            return int(row.get("ListenOverflows", 0))
    return 0


class PgCpu:
    """CPU time of the cluster's processes, sampled: backends come and go
    (and all change at the restart), so each one's last figure is kept."""

    def __init__(self, data):
        self.pidfile = os.path.join(data, "postmaster.pid")
        self.start = {}
        self.last = {}
        self.start = dict(self._now())

    def _now(self):
        try:
            with open(self.pidfile) as f:
                master = int(f.readline())
        except (OSError, ValueError):
            return []
        out = [(master, process_cpu_seconds(master))]
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    with open(f"/proc/{name}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == master:
                    out.append((int(name), (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")))
        return out

    def sample(self):
        for pid, cpu in self._now():
            self.last[pid] = cpu

    def seconds(self):
        return sum(cpu - self.start.get(pid, 0.0) for pid, cpu in self.last.items())


class Failure(Exception):
    pass


# ---------------------------------------------------------------- PostgreSQL

class Cluster:
    """A PostgreSQL cluster in a folder of its own, reachable only through a
    socket there. PostgreSQL refuses to run as root, so as root the cluster
    belongs to `nobody`."""

    def __init__(self, root, log_slow_ms=None):
        self.log_slow_ms = log_slow_ms
        self.bin = self._find_bin()
        self.dir = os.path.join(root, "pg")
        os.mkdir(self.dir, 0o700)
        if os.geteuid() == 0:
            shutil.chown(self.dir, "nobody")
        self.data = os.path.join(self.dir, "data")
        self.logfile = os.path.join(self.dir, "log")
        self.started = False
        self.stat_statements = os.path.exists(self._libdir() + "/pg_stat_statements.so")

    @staticmethod
    def _find_bin():
        for version in ("15", *sorted(os.listdir("/usr/lib/postgresql"), reverse=True)):
            b = f"/usr/lib/postgresql/{version}/bin"
            if os.path.exists(b + "/initdb"):
                return b
        raise Failure("PostgreSQL's server is not installed (scripts/install-deps)")

    def _libdir(self):
        return os.path.dirname(self.bin) + "/lib"

    def _as_owner(self, argv):
        return ["runuser", "-u", "nobody", "--", *argv] if os.geteuid() == 0 else argv

    def _options(self):
        # Durable settings as deployed: the figures include the commits' flushes.
        opts = f"-c listen_addresses='' -k {self.dir} -c max_connections=100"
        libraries = ["pg_stat_statements"] if self.stat_statements else []
        if self.log_slow_ms is not None:
            # The plan a slow statement really ran with, parameters and all.
            libraries.append("auto_explain")
            opts += (f" -c auto_explain.log_min_duration={self.log_slow_ms} -c auto_explain.log_analyze=on"
                     " -c auto_explain.log_parameter_max_length=200")
        if libraries:
            opts += " -c shared_preload_libraries=" + ",".join(libraries)
        return opts

    def _pg_ctl(self, *args, timeout=120):
        argv = self._as_owner([self.bin + "/pg_ctl", "-D", self.data, "-w", "-l", self.logfile, *args])
        # Its own session: a Ctrl-C in the terminal reaches this script, which
        # then stops the server itself.
        r = subprocess.run(argv, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout, start_new_session=True)
        return r.returncode, r.stdout.decode(errors="replace")

    def init_and_start(self):
        r = subprocess.run(self._as_owner([self.bin + "/initdb", "-D", self.data, "-U", "postgres", "-A", "trust",
                                           "-E", "UTF8", "--no-sync"]),
                           cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if r.returncode != 0:
            raise Failure("initdb failed: " + r.stderr.decode(errors="replace"))
        code, out = self._pg_ctl("-o", self._options(), "start")
        if code != 0:
            raise Failure("pg_ctl start failed: " + out + self.log_tail())
        self.started = True
        if self.stat_statements:
            self.psql("postgres", "CREATE EXTENSION IF NOT EXISTS pg_stat_statements")

    def restart(self, outage=0.0):
        if not outage:
            return self._pg_ctl("-m", "fast", "-o", self._options(), "restart")
        code, out = self._pg_ctl("-m", "fast", "stop")
        if code != 0:
            return code, out
        time.sleep(outage)
        return self._pg_ctl("-o", self._options(), "start")

    def stop(self):
        if self.started:
            self.started = False
            try:
                self._pg_ctl("-m", "immediate", "stop", timeout=30)
            except subprocess.TimeoutExpired:
                pass

    def url(self, db):
        return f"postgresql:///{db}?host={self.dir}&user=postgres"

    def psql(self, db, sql, timeout=300):
        r = subprocess.run([self.bin + "/psql", "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                            "-h", self.dir, "-U", "postgres", "-d", db, "-c", sql],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        if r.returncode != 0:
            raise Failure(f"psql failed: {sql[:80]}: {r.stderr.decode(errors='replace').strip()}")
        return [line.split("\t") for line in r.stdout.decode().splitlines() if line]

    def log_tail(self, n=20):
        try:
            with open(self.logfile, errors="replace") as f:
                return "".join(f.readlines()[-n:])
        except OSError:
            return ""


# ---------------------------------------------------------------- the service

class Service:
    def __init__(self, binary, url, logpath, pool):
        self.binary, self.url, self.logpath, self.pool = binary, url, logpath, pool
        self.proc = None
        self.port = None

    def cli(self, *args, stdin=None):
        r = subprocess.run([self.binary, "--database", self.url, "--pool", "1", *args],
                           input=(stdin or "").encode(), capture_output=True, timeout=120)
        if r.returncode != 0:
            raise Failure(f"brindlewick-service {' '.join(args)}: {r.stderr.decode(errors='replace').strip()}")
        return r.stdout.decode()

    def start(self):
        logf = open(self.logpath, "wb")
        self.proc = subprocess.Popen([self.binary, "--database", self.url, "--listen", "127.0.0.1:0", "--quiet",
                                      "--pool", str(self.pool)],
                                     stdin=subprocess.DEVNULL, stdout=logf, stderr=logf, start_new_session=True)
        logf.close()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(self.logpath, errors="replace") as f:
                m = re.search(r"listening on 127\.0\.0\.1:(\d+) ", f.read())
            if m:
                self.port = int(m.group(1))
                break
            if self.proc.poll() is not None:
                raise Failure(f"the service exited with {self.proc.returncode} at start: {self.log_tail()}")
            time.sleep(0.02)
        else:
            raise Failure("the service did not report its port within 60 s")
        status, body, _ = request(self.port, "GET", "/healthz")
        if status != 200 or body.strip() != b"ok":
            raise Failure(f"/healthz answered {status} {body[:80]!r}")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """SIGTERM, then SIGKILL when it does not stop within 15 s. Returns the exit code."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return "killed after 15 s"
        return self.proc.returncode

    def log_tail(self, n=15):
        try:
            with open(self.logpath, errors="replace") as f:
                return "".join(f.readlines()[-n:])
        except OSError:
            return ""


def request(port, method, path, body=None, headers=None, conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=HTTP_TIMEOUT)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.read(), r
    finally:
        if conn is None:
            c.close()


def sign_in(port):
    """An access token through the browser's device flow, without a browser."""
    cookies = {}

    def keep(resp):
        for k, v in resp.getheaders():
            if k.lower() == "set-cookie":
                name, value = v.split(";", 1)[0].split("=", 1)
                cookies[name] = value

    def jar():
        return "; ".join(f"{k}={v}" for k, v in cookies.items())

    # A link approves once: each sign-in has a state of its own.
    link = {"port": "1234", "state": str(random.randrange(10**12))}
    status, page, r = request(port, "GET", "/auth/device?" + urllib.parse.urlencode(link))
    keep(r)
    m = re.search(rb'name="csrf" value="([^"]+)"', page)
    if status != 200 or not m:
        raise Failure(f"sign-in page: {status}")
    csrf = m.group(1).decode()
    form = {"content-type": "application/x-www-form-urlencoded", "cookie": jar()}
    status, _, r = request(port, "POST", "/auth/login",
                           urllib.parse.urlencode({"name": USER, "password": PASSWORD, **link, "csrf": csrf}), form)
    keep(r)
    if status != 303:
        raise Failure(f"sign-in: {status}")
    form["cookie"] = jar()
    # The approval form carries the signed-in session's own token.
    status, page, r = request(port, "GET", "/auth/device?" + urllib.parse.urlencode(link), None, {"cookie": jar()})
    m = re.search(rb'name="csrf" value="([^"]+)"', page)
    if status != 200 or not m:
        raise Failure(f"approval page: {status}")
    status, _, r = request(port, "POST", "/auth/device",
                           urllib.parse.urlencode({**link, "csrf": m.group(1).decode(), "decision": "approve"}), form)
    location = r.getheader("location") or ""
    if status != 303 or not location.startswith("http://127.0.0.1:1234/callback?"):
        raise Failure(f"approval: {status} {location}")
    token = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query).get("token", [""])[0]
    if not token:
        raise Failure(f"approval without a token: {location}")
    return token


# ---------------------------------------------------------------- the data

def iso(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + ".%03dZ" % (ms % 1000)


def day_name(day):
    return (dt.date(1970, 1, 1) + dt.timedelta(days=day)).isoformat()


def generate(records, n_collectors, batch, seed, now_ms):
    """Each collector's batches (JSON bodies) and its expected count and tokens
    per UTC day. A collector's records are in time order, so a batch covers a
    stretch of hours, as a real collector's upload does."""
    rnd = random.Random(seed)
    first_ms = now_ms - SPAN_DAYS * DAY_MS
    last_ms = now_ms - 60_000
    collectors = []
    for k in range(n_collectors):
        n = records // n_collectors + (1 if k < records % n_collectors else 0)
        cid = "c_%016x" % rnd.getrandbits(64)
        head = ('{"collector":{"id":"%s","machine":"m%02d","tool":"claude_code","source":"Claude Code"},"records":['
                % (cid, k + 1))
        times = sorted(rnd.randrange(first_ms, last_ms) for _ in range(n))
        days = {}
        bodies, sizes = [], []
        for start in range(0, n, batch):
            parts = []
            for ts in times[start:start + batch]:
                i, o = rnd.randrange(1, 5000), rnd.randrange(1, 4000)
                cw, cr = rnd.randrange(0, 20000), rnd.randrange(0, 200000)
                tokens = i + o + cw + cr
                d = days.setdefault(ts // DAY_MS, [0, 0])
                d[0] += 1
                d[1] += tokens
                parts.append(f'{{"id":"{rnd.getrandbits(128):032x}","ts":"{iso(ts)}","model":"{rnd.choice(MODELS)}",'
                             f'"repository":"{rnd.choice(REPOS)}","input":{i},"output":{o},"cacheWrite":{cw},'
                             f'"cacheRead":{cr},"reasoning":0,"total":{tokens}}}')
            bodies.append((head + ",".join(parts) + "]}").encode())
            sizes.append(len(parts))
        collectors.append({"id": cid, "records": n, "bodies": bodies, "sizes": sizes, "days": days})
    return collectors


def plan_duplicates(collectors, share, seed):
    """(collector, batch) -> "both" (every process at once) or "later" (again
    after a few more batches), for `share` of all batches."""
    rnd = random.Random(seed + 1)
    every = [(k, i) for k, c in enumerate(collectors) for i in range(len(c["bodies"]))]
    chosen = rnd.sample(every, max(2, round(share * len(every))))
    return {key: ("both" if j % 2 == 0 else "later") for j, key in enumerate(chosen)}


# ---------------------------------------------------------------- the load

class Tally:
    """What the collectors saw, shared between their threads."""

    def __init__(self, collectors, stop):
        self.stop = stop
        self.lock = threading.Lock()
        self.acked = set()
        self.acked_records = 0
        self.half = threading.Event()
        self.total = sum(c["records"] for c in collectors)
        self.sent = 0
        self.ok = 0
        self.added = self.replaced = self.unchanged = 0
        self.unavailable = []   # monotonic times of 503s
        self.ok_times = []
        self.stale = 0          # keep-alive connections the server had closed
        self.timeouts = 0
        self.conn_errors = []
        self.errors = []        # answers a collector cannot handle
        self.first_send = None
        self.latencies = []     # ms of every answered ingest request
        self.doing = {}         # thread name -> what it waits for, for a hang's report

    def since_start(self):
        return time.monotonic() - (self.first_send or time.monotonic())

    def note_ok(self, key, size, answer):
        now = time.monotonic()
        with self.lock:
            self.ok += 1
            self.ok_times.append(now)
            self.added += answer.get("added", 0)
            self.replaced += answer.get("replaced", 0)
            self.unchanged += answer.get("unchanged", 0)
            if key not in self.acked:
                self.acked.add(key)
                self.acked_records += size
                if self.acked_records * 2 >= self.total:
                    self.half.set()


class Collector(threading.Thread):
    def __init__(self, k, data, token, ports, dups, tally, keep_alive, later_gap=3):
        super().__init__(name=f"collector-{k}", daemon=True)
        self.k, self.data, self.token, self.ports, self.dups, self.tally = k, data, token, ports, dups, tally
        self.keep_alive = keep_alive
        self.later_gap = later_gap
        self.conns = {}

    def run(self):
        try:
            self._run()
        except Exception as e:  # noqa: BLE001 - any surprise is a finding to report
            with self.tally.lock:
                self.tally.errors.append(f"{self.name}: {type(e).__name__}: {e}")
        finally:
            for c in self.conns.values():
                c.close()

    def _run(self):
        P = len(self.ports)
        later = []
        for i, body in enumerate(self.data["bodies"]):
            if self.tally.stop.is_set():
                return
            target = (i + self.k) % P
            kind = self.dups.get((self.k, i))
            if kind == "both":
                self._send_everywhere(i, body, target)
            else:
                self.post(self.conns, i, body, target)
            if kind == "later":
                later.append((i + self.later_gap, i))
            for due, j in [x for x in later if x[0] <= i]:
                later.remove((due, j))
                self.post(self.conns, j, self.data["bodies"][j], (j + self.k + 1) % P)
        for _, j in later:
            self.post(self.conns, j, self.data["bodies"][j], (j + self.k + 1) % P)

    def _send_everywhere(self, i, body, target):
        """The same batch to every process (twice to the one there is) at the same moment."""
        P = len(self.ports)
        copies = 2 if P == 1 else P
        barrier = threading.Barrier(copies)
        helpers = []
        for n in range(1, copies):
            def copy(n=n):
                conns = {}
                try:
                    barrier.wait(30)
                    self.post(conns, i, body, (target + n) % P)
                except Exception as e:  # noqa: BLE001
                    with self.tally.lock:
                        self.tally.errors.append(f"{self.name} copy: {type(e).__name__}: {e}")
                finally:
                    for c in conns.values():
                        c.close()
            t = threading.Thread(target=copy, name=f"{self.name}-copy{n}", daemon=True)
            t.start()
            helpers.append(t)
        barrier.wait(30)
        self.post(self.conns, i, body, target)
        for t in helpers:
            t.join()

    def post(self, conns, i, body, target):
        """Sends one batch until a process stores it. A 503 waits and goes to
        the next process. Like varnel, a connection per request unless
        keep_alive; a keep-alive connection the server has closed is replaced
        at once."""
        tally = self.tally
        headers = {"content-type": "application/json", "authorization": "Bearer " + self.token}
        pause = 0.25
        me = threading.current_thread().name
        while not tally.stop.is_set():
            port = self.ports[target]
            reused = target in conns
            conn = conns.get(target) or http.client.HTTPConnection("127.0.0.1", port, timeout=HTTP_TIMEOUT)
            conns[target] = conn
            with tally.lock:
                tally.sent += 1
                tally.doing[me] = (f"batch {i} of {self.data['id']} to port {port}", time.monotonic())
                if tally.first_send is None:
                    tally.first_send = time.monotonic()
            where = "sending"
            try:
                sent_at = time.monotonic()
                conn.request("POST", "/ingest", body=body, headers=headers)
                where = "waiting for the answer"
                r = conn.getresponse()
                status, answer = r.status, r.read()
                with tally.lock:
                    tally.latencies.append((time.monotonic() - sent_at) * 1000)
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as e:
                conn.close()
                del conns[target]
                with tally.lock:
                    if reused:
                        tally.stale += 1
                    else:
                        tally.conn_errors.append(f"{tally.since_start():.1f} s, port {port}, {where}, after "
                                                 f"{time.monotonic() - sent_at:.1f} s: {type(e).__name__}")
                if not reused:
                    time.sleep(pause)
                    pause = min(pause * 2, 2.0)
                continue
            except socket.timeout:
                conn.close()
                del conns[target]
                with tally.lock:
                    tally.timeouts += 1
                continue
            except OSError as e:
                conn.close()
                del conns[target]
                with tally.lock:
                    tally.conn_errors.append(f"{tally.since_start():.1f} s, port {port}, {where}: "
                                             f"{type(e).__name__}: {e}")
                time.sleep(pause)
                pause = min(pause * 2, 2.0)
                continue
            finally:
                with tally.lock:
                    tally.doing.pop(me, None)
            if not self.keep_alive:
                conn.close()
                del conns[target]
            if status == 200:
                try:
                    parsed = json.loads(answer)
                except ValueError:
                    parsed = {}
                if parsed.get("ok") is not True:
                    with tally.lock:
                        tally.errors.append(f"{me}: 200 without ok: {answer[:120]!r}")
                    return
                tally.note_ok((self.k, i), self.data["sizes"][i], parsed)
                return
            if status == 503:
                with tally.lock:
                    tally.unavailable.append(time.monotonic())
                time.sleep(pause)
                pause = min(pause * 2, 2.0)
                target = (target + 1) % len(self.ports)
                continue
            with tally.lock:
                tally.errors.append(f"{me}: batch {i} answered {status}: {answer[:160]!r}")
            return


class OverviewClient(threading.Thread):
    """Queries the overview back to back, alternating processes and between
    the whole account and one collector, and checks that no total ever
    exceeds what the collectors will have sent: a doubled record would."""

    def __init__(self, ports, token, collectors):
        super().__init__(name="overview", daemon=True)
        self.ports, self.token, self.collectors = ports, token, collectors
        self.samples = []  # (start, ms, status)
        self.problems = []
        self.done = threading.Event()
        self.limit_all = sum(sum(d[1] for d in c["days"].values()) for c in collectors)

    def run(self):
        conns = {}
        rnd = random.Random(7)
        n = 0
        while not self.done.is_set():
            target = n % len(self.ports)
            c = None if n % 2 == 0 else rnd.choice(self.collectors)
            n += 1
            args = {"range": "30D", "timezone": "UTC"}
            if c:
                args["logId"] = c["id"]
            body = json.dumps({"path": "dashboard:overview", "args": args, "format": "json"})
            conn = conns.get(target) or http.client.HTTPConnection("127.0.0.1", self.ports[target],
                                                                    timeout=HTTP_TIMEOUT)
            conns[target] = conn
            t0 = time.monotonic()
            try:
                conn.request("POST", "/api/query", body=body,
                             headers={"content-type": "application/json", "authorization": "Bearer " + self.token})
                r = conn.getresponse()
                status, answer = r.status, r.read()
            except (OSError, http.client.HTTPException):
                conn.close()
                del conns[target]
                continue  # a keep-alive connection the server closed: not a sample
            ms = (time.monotonic() - t0) * 1000
            self.samples.append((t0, ms, status))
            if status == 200:
                try:
                    v = json.loads(answer)["value"]
                    tokens = v["totals"]["tokens"]
                    limit = sum(d[1] for d in c["days"].values()) if c else self.limit_all
                    if len(v["series"]) != 30 or tokens > limit:
                        self.problems.append(f"overview {'of ' + c['id'] if c else ''}: {len(v['series'])} days, "
                                             f"{tokens} tokens > {limit}")
                except (ValueError, KeyError, TypeError) as e:
                    self.problems.append(f"overview answer unreadable: {e}: {answer[:120]!r}")
            elif status != 503:
                self.problems.append(f"overview answered {status}: {answer[:120]!r}")
        for conn in conns.values():
            conn.close()


def overview(port, token, log_id=None):
    args = {"range": "30D", "timezone": "UTC"}
    if log_id:
        args["logId"] = log_id
    status, body, _ = request(port, "POST", "/api/query",
                              json.dumps({"path": "dashboard:overview", "args": args, "format": "json"}),
                              {"content-type": "application/json", "authorization": "Bearer " + token})
    if status != 200:
        raise Failure(f"overview answered {status}: {body[:160]!r}")
    answer = json.loads(body)
    if answer.get("status") != "success":
        raise Failure(f"overview failed: {body[:160]!r}")
    return answer["value"]


# ---------------------------------------------------------------- one run

def run_phase(args, cluster, binary, root, processes, collectors, dups, phase_no):
    db = f"load{phase_no}"
    cluster.psql("postgres", f"CREATE DATABASE {db}")
    url = cluster.url(db)
    services = [Service(binary, url, os.path.join(root, f"service-{phase_no}-{n}.log"), args.pool)
                for n in range(processes)]
    result = {"processes": processes, "records": sum(c["records"] for c in collectors),
              "collectors": len(collectors), "failures": [], "warnings": [], "load_before": loadavg()}
    fail = result["failures"].append
    stop = threading.Event()
    try:
        admin = services[0]
        admin.cli("user", "add", USER, stdin=PASSWORD + "\n")
        tokens = []
        for _ in collectors:
            m = re.search(r"bwu_[A-Za-z0-9_\-]+", admin.cli("token", "add", USER, "--source", "Claude Code"))
            if not m:
                raise Failure("token add printed no bwu_ token")
            tokens.append(m.group(0))
        for s in services:
            s.start()
        ports = [s.port for s in services]
        access = sign_in(ports[0])
        if cluster.stat_statements:
            cluster.psql("postgres", "SELECT pg_stat_statements_reset()")

        tally = Tally(collectors, stop)
        watcher = OverviewClient(ports, access, collectors)
        threads = [Collector(k, c, tokens[k], ports, dups, tally, args.keep_alive) for k, c in enumerate(collectors)]
        restart = {}

        def restarter():
            while not tally.half.wait(0.2):
                if stop.is_set() or not any(t.is_alive() for t in threads):
                    return
            restart["start"] = time.monotonic()
            with tally.lock:
                restart["in_flight"] = len(tally.doing)
            try:
                restart["code"], restart["out"] = cluster.restart(args.outage)
            except subprocess.TimeoutExpired:
                restart["code"], restart["out"] = "timeout", ""
            restart["end"] = time.monotonic()

        rthread = threading.Thread(target=restarter, name="restart", daemon=True)
        pg_cpu = PgCpu(cluster.data)
        busy0, own0, overflows0 = busy_cpu_seconds(), sum(os.times()[:2]), listen_overflows()
        svc0 = [process_cpu_seconds(s.proc.pid) for s in services]
        watcher.start()
        t0 = time.monotonic()
        for t in threads:
            t.start()
        if not args.no_restart:
            rthread.start()

        deadline = t0 + args.deadline
        next_note = t0 + 10
        next_sample = t0
        while any(t.is_alive() for t in threads):
            if time.monotonic() >= next_sample:
                next_sample += 0.5
                pg_cpu.sample()
            if time.monotonic() > deadline:
                fail(f"ingest not finished within {args.deadline} s (a hang): "
                     f"{tally.acked_records} of {tally.total} records acknowledged")
                with tally.lock:
                    result["hang"] = {"waiting": {name: f"{what} for {time.monotonic() - since:.1f} s"
                                                  for name, (what, since) in tally.doing.items()}}
                try:
                    result["hang"]["pg_stat_activity"] = cluster.psql(
                        "postgres", "SELECT pid, datname, state, wait_event_type, wait_event, "
                        "round(extract(epoch FROM now() - query_start)::numeric, 1), left(query, 100) "
                        "FROM pg_stat_activity WHERE backend_type = 'client backend'", timeout=20)
                except (Failure, subprocess.TimeoutExpired) as e:
                    result["hang"]["pg_stat_activity"] = str(e)
                stop.set()
                break
            for s in services:
                if not s.alive():
                    fail(f"service on port {s.port} exited with {s.proc.returncode}: {s.log_tail()}")
                    stop.set()
            if stop.is_set():
                break
            if time.monotonic() >= next_note:
                next_note += 10
                el = time.monotonic() - t0
                log(f"  {el:5.0f} s: {tally.acked_records:,} records in ({tally.acked_records / el:,.0f}/s), "
                    f"{len(tally.unavailable)} x 503, {len(watcher.samples)} overviews, load {loadavg()}")
            time.sleep(0.1)
        t_end = max(tally.ok_times) if tally.ok_times else time.monotonic()
        watcher.done.set()
        watcher.join(10 if stop.is_set() else HTTP_TIMEOUT)
        if rthread.is_alive():
            rthread.join(10 if stop.is_set() else 130)
        pg_cpu.sample()
        busy = busy_cpu_seconds() - busy0
        own = sum(os.times()[:2]) - own0
        svc = sum(process_cpu_seconds(s.proc.pid) - c0 for s, c0 in zip(services, svc0))
        result["load_after"] = loadavg()
        stopped = stop.is_set()
        for t in threads:
            t.join(1)

        # ---- figures
        wall = t_end - t0
        result.update({
            "ingest_seconds": round(wall, 2),
            "records_per_s": round(tally.acked_records / wall) if wall > 0 else 0,
            "acknowledged_records": tally.acked_records,
            "requests": tally.sent, "answers_200": tally.ok, "answers_503": len(tally.unavailable),
            "stale_connections": tally.stale, "timeouts": tally.timeouts, "connection_errors": len(tally.conn_errors),
            "added": tally.added, "replaced": tally.replaced, "unchanged": tally.unchanged,
            "duplicate_batches": len(dups),
            "listen_queue_overflows": listen_overflows() - overflows0,
            "ingest_request_ms": {"p50": round(pct(sorted(tally.latencies), 0.5), 1),
                                  "p99": round(pct(sorted(tally.latencies), 0.99), 1),
                                  "max": round(max(tally.latencies), 1) if tally.latencies else None},
            "cpu_seconds": {"available": round(wall * os.cpu_count(), 1), "machine": round(busy, 1),
                            "service": round(svc, 1), "postgresql": round(pg_cpu.seconds(), 1),
                            "this_script": round(own, 1),
                            "others": round(busy - svc - own - pg_cpu.seconds(), 1)},
        })
        samples = [s for s in watcher.samples if t0 <= s[0] and s[0] + s[1] / 1000 <= t_end]
        ok_ms = sorted(s[1] for s in samples if s[2] == 200)
        result["overview"] = {"samples": len(samples), "ok": len(ok_ms),
                              "answers_503": sum(1 for s in samples if s[2] == 503),
                              "p50_ms": round(pct(ok_ms, 0.50), 1), "p99_ms": round(pct(ok_ms, 0.99), 1),
                              "max_ms": round(ok_ms[-1], 1) if ok_ms else None}
        if restart:
            after = [t for t in tally.ok_times if t > restart["end"]]
            # The restart's window: until ingest stores again, and the queue it left drains.
            back = (after[0] if after else t_end) + 1
            outside = sorted(s[1] for s in samples if s[2] == 200 and not (
                restart["start"] <= s[0] + s[1] / 1000 and s[0] <= back))
            result["overview"]["p50_ms_outside_restart"] = round(pct(outside, 0.50), 1)
            result["overview"]["p99_ms_outside_restart"] = round(pct(outside, 0.99), 1)
            gaps = sorted(b - a for a, b in zip(tally.ok_times, tally.ok_times[1:]))
            u = tally.unavailable
            result["restart"] = {
                "at_s": round(restart["start"] - t0, 1),
                "pg_ctl_seconds": round(restart["end"] - restart["start"], 2),
                "pg_ctl_exit": restart["code"],
                "ingest_requests_in_flight": restart["in_flight"],
                "ingest_503s": len(u),
                "503_window_s": [round(u[0] - restart["start"], 2), round(u[-1] - restart["start"], 2)] if u else None,
                "first_ingest_ok_after_restart_s": round(after[0] - restart["start"], 2) if after else None,
                "longest_ingest_gap_s": round(gaps[-1], 2) if gaps else None,
                "overview_503s": result["overview"]["answers_503"],
            }
            if restart["code"] != 0:
                fail(f"pg_ctl restart: {restart['code']} {restart.get('out', '')}")
        elif not args.no_restart and not stopped:
            fail("the database was not restarted")

        if tally.errors:
            fail(f"{len(tally.errors)} collector errors, first: {tally.errors[:3]}")
        if watcher.problems:
            fail(f"{len(watcher.problems)} overview problems, first: {watcher.problems[:3]}")
        if tally.timeouts:
            fail(f"{tally.timeouts} ingest requests got no answer within {HTTP_TIMEOUT} s")
        if tally.conn_errors:
            # The batch went again, as varnel's next sync would send it: worth
            # knowing, not a loss.
            result["warnings"].append(
                f"{len(tally.conn_errors)} ingest connections failed without an answer "
                f"({result['listen_queue_overflows']} listen queue overflows meanwhile), first: {tally.conn_errors[:3]}")
        if stopped:
            return result

        if cluster.stat_statements and not args.quick:
            result["statements"] = cluster.psql("postgres", (
                "SELECT SUM(calls), round(SUM(total_exec_time)::numeric, 0), "
                "round((1000 * SUM(total_exec_time) / SUM(calls))::numeric, 1), "
                "regexp_replace(left(query, 70), '\\s+', ' ', 'g') FROM pg_stat_statements "
                f"WHERE dbid = (SELECT oid FROM pg_database WHERE datname = '{db}') "
                "GROUP BY query ORDER BY SUM(total_exec_time) DESC LIMIT 12"))
        result["checks"] = check(cluster, db, collectors, ports, access, tally, fail, args)
        return result
    except (Failure, subprocess.TimeoutExpired) as e:
        fail(str(e))
        return result
    finally:
        stop.set()
        for s in services:
            code = s.stop()
            if code not in (None, 0):
                result["failures"].append(f"service on port {s.port} stopped with {code}: {s.log_tail()}")
        if not args.keep and cluster.started:
            # The next run starts from an equally empty cluster.
            try:
                cluster.psql("postgres", f"DROP DATABASE IF EXISTS {db}")
            except (Failure, subprocess.TimeoutExpired):
                pass


def check(cluster, db, collectors, ports, access, tally, fail, args):
    out = {}
    expected_total = sum(c["records"] for c in collectors)
    stored = int(cluster.psql(db, "SELECT COUNT(*) FROM records")[0][0])
    out["stored_records"] = stored
    out["distinct_generated"] = expected_total
    if stored != expected_total:
        fail(f"records: {stored} stored, {expected_total} distinct generated")
    if tally.acked_records != expected_total:
        fail(f"only {tally.acked_records} of {expected_total} records acknowledged")
    if tally.replaced:
        fail(f"{tally.replaced} records reported replaced: every copy was identical")
    if tally.added != expected_total:
        # A commit whose answer was lost to the restart is answered `unchanged` when sent again.
        out["note_added"] = f"answers said added {tally.added} of {expected_total}"

    want = {(c["id"], day): (n, tok) for c in collectors for day, (n, tok) in c["days"].items()}

    rows = cluster.psql(db, "SELECT c.ext_id, r.ts_ms / 86400000, COUNT(*), "
                            "SUM(r.input + r.output + r.cache_write + r.cache_read), SUM(r.cost) "
                            "FROM records r JOIN collectors c ON c.id = r.collector GROUP BY 1, 2")
    got = {(r[0], int(r[1])): (int(r[2]), int(r[3])) for r in rows}
    cost = {(r[0], int(r[1])): float(r[4]) for r in rows}
    bad = sorted(k for k in set(want) | set(got) if want.get(k) != got.get(k))
    out["records_per_collector_day"] = f"{len(want) - len(bad)} of {len(want)} match"
    for k in bad[:5]:
        fail(f"records of {k[0]} on {day_name(k[1])}: (count, tokens) {got.get(k)} stored, {want.get(k)} sent")

    sums = {
        "hour_totals": "SELECT c.ext_id, s.hour / 24, SUM(s.tokens), SUM(s.cost) FROM hour_totals s",
        "hour_models": "SELECT c.ext_id, s.hour / 24, SUM(s.tokens), 0 FROM hour_models s",
        "hour_repos": "SELECT c.ext_id, s.hour / 24, SUM(s.tokens), 0 FROM hour_repos s",
        "day_models": "SELECT c.ext_id, s.day, SUM(s.tokens), 0 FROM day_models s",
        "day_repos": "SELECT c.ext_id, s.day, SUM(s.tokens), 0 FROM day_repos s",
    }
    for table, sql in sums.items():
        rows = cluster.psql(db, sql + " JOIN collectors c ON c.id = s.collector GROUP BY 1, 2 HAVING SUM(s.tokens) <> 0")
        got = {(r[0], int(r[1])): int(r[2]) for r in rows}
        bad = sorted(k for k in set(want) | set(got) if want.get(k, (0, 0))[1] != got.get(k, 0))
        if table == "hour_totals":
            sum_cost = {(r[0], int(r[1])): float(r[3]) for r in rows}
            bad += sorted(k for k in want if abs(sum_cost.get(k, 0.0) - cost.get(k, 0.0)) > 1e-6)
        out[table + "_per_collector_day"] = f"{len(want) - len(bad)} of {len(want)} match"
        for k in bad[:5]:
            fail(f"{table} of {k[0]} on {day_name(k[1])}: {got.get(k)} tokens, {want.get(k, (0, 0))[1]} sent")

    # Through the API: the whole account and a few collectors, from each process.
    rnd = random.Random(11)
    few = rnd.sample(collectors, min(len(collectors), 3 if args.quick else 5))
    checked = 0
    for n, c in enumerate([None] + few):
        port = ports[n % len(ports)]
        v = overview(port, access, c["id"] if c else None)
        for row in v["series"]:
            day = (dt.date.fromisoformat(row["day"]) - dt.date(1970, 1, 1)).days
            keys = [(c["id"], day)] if c else [(x["id"], day) for x in collectors]
            tokens = sum(want.get(k, (0, 0))[1] for k in keys)
            money = sum(cost.get(k, 0.0) for k in keys)
            if row["tokens"] != tokens or abs(row["cost"] - money) > 1e-5 + 1e-9 * money:
                fail(f"overview {'of ' + c['id'] if c else 'of the account'} on {row['day']}: "
                     f"{row['tokens']} tokens ${row['cost']}, the records say {tokens} ${money:.6f}")
            checked += 1
        if c is None:
            logs = {x["id"]: x["tokens"] for x in v["logs"]}
            for x in collectors:
                if logs.get(x["id"]) != sum(d[1] for d in x["days"].values()):
                    fail(f"overview logs: {x['id']} has {logs.get(x['id'])} tokens")
            if v["totals"]["tokens"] != sum(t for _, t in want.values()):
                fail(f"overview totals: {v['totals']['tokens']} tokens")
    out["overview_days_compared"] = checked
    out["overview_collectors_compared"] = [c["id"] for c in few]
    return out


def round_trip_floor(cluster, root):
    """A prepared `SELECT 1` over the socket, with one and with eight
    clients: what a round trip alone costs on this machine."""
    script = os.path.join(root, "rt.sql")
    with open(script, "w") as f:
        f.write("SELECT 1;\n")
    floor = {}
    for clients in (1, 8):
        r = subprocess.run([cluster.bin + "/pgbench", "-n", "-M", "prepared", "-f", script, "-T", "5",
                            "-c", str(clients), "-j", str(min(clients, 2)), "-h", cluster.dir, "-U", "postgres",
                            "postgres"], capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        m = re.search(rb"tps = ([\d.]+)", r.stdout)
        if m:
            tps = float(m.group(1))
            floor[f"{clients} connection(s)"] = {"round_trips_per_s": round(tps), "us_each": round(1e6 / tps, 1)}
    return floor


# ---------------------------------------------------------------- report

def report(all_results, args):
    print()
    print(f"brindlewick-service on PostgreSQL: {all_results['records']:,} records, {all_results['collectors']} "
          f"collectors, {all_results['batch']}-record batches, pool {args.pool} per process")
    svc = all_results.get("service", {})
    print(f"service binary {svc.get('path')} (built {svc.get('modified')}, sha256 {svc.get('sha256')}…); "
          f"collectors {'keep connections open' if args.keep_alive else 'open a connection per batch, as varnel does'}")
    print(f"load average at start {all_results['load_start']}, cpus {os.cpu_count()}")
    for r in all_results["phases"]:
        o = r.get("overview", {})
        print(f"\n{r['processes']} process(es)  (load {r['load_before']} -> {r.get('load_after', '?')})")
        if "records_per_s" in r:
            print(f"  ingest            {r['records_per_s']:>9,} records/s  ({r['acknowledged_records']:,} records "
                  f"in {r['ingest_seconds']} s; {r['requests']:,} requests, {r['duplicate_batches']} batches "
                  f"sent twice, {r['answers_503']} x 503, {r['listen_queue_overflows']} listen queue overflows"
                  + (f", {r['stale_connections']} keep-alive connections closed by the server" if args.keep_alive
                     else "") + ")")
            lat = r["ingest_request_ms"]
            print(f"  ingest requests   p50 {lat['p50']} ms, p99 {lat['p99']} ms, max {lat['max']} ms per 500-record "
                  f"batch; answers added {r['added']:,}, replaced {r['replaced']:,}, unchanged {r['unchanged']:,}")
            print(f"  overview          p50 {o.get('p50_ms')} ms, p99 {o.get('p99_ms')} ms, max {o.get('max_ms')} ms "
                  f"({o.get('ok')} answers under load, {o.get('answers_503')} x 503"
                  + (f"; outside the restart p50 {o['p50_ms_outside_restart']} ms, p99 {o['p99_ms_outside_restart']} ms"
                     if "p99_ms_outside_restart" in o else "") + ")")
            cpu = r["cpu_seconds"]
            print("  cpu seconds       " + ", ".join(f"{k} {v}" for k, v in cpu.items()))
        if "restart" in r:
            x = r["restart"]
            print(f"  restart           at {x['at_s']} s with {x['ingest_requests_in_flight']} ingest requests in flight, "
                  f"pg_ctl {x['pg_ctl_seconds']} s, {x['ingest_503s']} ingest "
                  f"503s (window {x['503_window_s']} s), first stored batch {x['first_ingest_ok_after_restart_s']} s "
                  f"after, longest pause {x['longest_ingest_gap_s']} s, {x['overview_503s']} overview 503s")
        for k, v in r.get("checks", {}).items():
            print(f"  check             {k}: {v}")
        for row in r.get("statements", []):
            print(f"  statement         {row[0]:>9} calls {row[1]:>7} ms  {row[2]:>7} us each  {row[3]}")
        for w in r["warnings"]:
            print(f"  warning           {w}")
        for f in r["failures"]:
            print(f"  FAILED            {f}")
        if "hang" in r:
            print("  waiting           " + json.dumps(r["hang"], indent=1)[:3000])
    if all_results.get("round_trip_floor"):
        print("\nround trip floor (pgbench, SELECT 1 prepared): " +
              ", ".join(f"{k}: {v['round_trips_per_s']:,}/s ({v['us_each']} us)"
                        for k, v in all_results["round_trip_floor"].items()))
    failed = sum(len(r["failures"]) for r in all_results["phases"]) + len(all_results["failures"])
    print("\nresult: " + ("PASS" if not failed else f"FAIL ({failed} problems)"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="20k records, 10 collectors: a check for `make test`")
    ap.add_argument("--service", default=os.path.join(REPO, "build", "brindlewick-service"))
    ap.add_argument("--records", type=int)
    ap.add_argument("--collectors", type=int)
    ap.add_argument("--batch", type=int, default=500)
    ap.add_argument("--processes", default="1,2", help="process counts to run, in order (1,2)")
    ap.add_argument("--pool", type=int, default=8, help="PostgreSQL connections per process (8)")
    ap.add_argument("--deadline", type=float, help="seconds the ingest may take per run (quick 60, else 1800)")
    ap.add_argument("--no-restart", action="store_true")
    ap.add_argument("--outage", type=float, default=0.0,
                    help="keep the database down this many seconds instead of restarting it at once")
    ap.add_argument("--keep-alive", action="store_true",
                    help="collectors keep their connections open (varnel opens one per batch)")
    ap.add_argument("--no-floor", action="store_true", help="skip the pgbench round-trip figure")
    ap.add_argument("--log-slow", type=int, metavar="MS",
                    help="log the plans of statements slower than this to the cluster's log (with --keep)")
    ap.add_argument("--seed", type=int, default=20261215)
    ap.add_argument("--json", help="write the figures here too")
    ap.add_argument("--keep", action="store_true", help="leave the temporary folder (logs, cluster) behind")
    args = ap.parse_args()
    records = args.records or (20_000 if args.quick else 1_000_000)
    n_collectors = args.collectors or (10 if args.quick else 50)
    args.deadline = args.deadline or (60 if args.quick else 1800)
    global HTTP_TIMEOUT
    if args.quick:
        # Within the test's own time limit even when every request hangs.
        HTTP_TIMEOUT = 30
    process_counts = [int(x) for x in args.processes.split(",")]

    def stop_here(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop_here)

    root = tempfile.mkdtemp(prefix="brindlewick-load-")
    # `nobody` runs the cluster in a folder below this one.
    os.chmod(root, 0o711)
    cluster = None
    results = {"records": records, "collectors": n_collectors, "batch": args.batch, "load_start": loadavg(),
               "phases": [], "failures": []}
    code = 1
    try:
        # The binary may be rebuilt while this runs: use a copy of it.
        binary = os.path.join(root, "brindlewick-service")
        shutil.copy2(args.service, binary)
        with open(binary, "rb") as f:
            results["service"] = {"path": args.service, "sha256": hashlib.sha256(f.read()).hexdigest()[:16],
                                  "modified": time.strftime("%Y-%m-%d %H:%M:%S",
                                                            time.localtime(os.stat(args.service).st_mtime))}
        log(f"service load: {records:,} records, {n_collectors} collectors, processes {process_counts}, "
            f"load {loadavg()}, folder {root}")
        now_ms = int(time.time() * 1000)
        t = time.monotonic()
        collectors = generate(records, n_collectors, args.batch, args.seed, now_ms)
        dups = plan_duplicates(collectors, 0.10, args.seed)
        log(f"  generated in {time.monotonic() - t:.1f} s")
        cluster = Cluster(root, args.log_slow)
        cluster.init_and_start()
        for n, processes in enumerate(process_counts, 1):
            log(f"run {n}: {processes} process(es)")
            results["phases"].append(run_phase(args, cluster, binary, root, processes, collectors, dups, n))
        if not args.quick and not args.no_floor:
            results["round_trip_floor"] = round_trip_floor(cluster, root)
        code = 0 if not any(r["failures"] for r in results["phases"]) else 1
    except Failure as e:
        results["failures"].append(str(e))
    except KeyboardInterrupt as e:
        results["failures"].append(f"interrupted ({e})")
        code = 130
    finally:
        if cluster:
            if code != 0:
                tail = cluster.log_tail()
                if tail:
                    results["postgres_log_tail"] = tail
            cluster.stop()
        if args.keep:
            log(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    report(results, args)
    if results["failures"]:
        for f in results["failures"]:
            print("FAILED: " + f)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1, default=str)
    return code


if __name__ == "__main__":
    sys.exit(main())
