#!/usr/bin/env python3
"""Peak memory of brindlewick-service under concurrent sign-ins.

usage: bench/service_signin_memory.py [--service PATH] [--clients 40] [--rounds 3] [--limit-mib 160]

A fresh SQLite store in a temporary folder, one user added with `user add`
(the password on standard input), the service on a free loopback port behind
127.0.0.1 as its trusted proxy, so that each client signs in from an address
of its own (X-Forwarded-For), as people do. Each round, every client fetches
the device page (its csrf cookie and field) and all of them post the sign-in
form at the same moment. A password check holds 19 MiB, so the resident size
follows how many run at once, and whether their memory is handed back.

Prints the resident size before, the peak (VmHWM) after each round and the
size once idle; exits 1 when a sign-in fails or the peak passes --limit-mib.
Loopback only; the service is stopped at the end, also on failure.
"""
import argparse
import http.client
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USER = "bench"
PASSWORD = "bench-password-1"
LINK = {"port": "41234", "state": "1"}


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(rf"^{field}:\s+(\d+) kB", f.read(), re.M)
    return int(m.group(1)) if m else 0


def request(port, method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.read(), r
    finally:
        c.close()


def form_of(port, address):
    """The device page's csrf cookie and field, for one client."""
    status, page, r = request(port, "GET", "/auth/device?" + urllib.parse.urlencode(LINK),
                              headers={"X-Forwarded-For": address})
    m = re.search(rb'name="csrf" value="([^"]+)"', page)
    if status != 200 or not m:
        raise RuntimeError(f"device page: {status}")
    cookie = r.getheader("set-cookie").split(";", 1)[0]
    return cookie, m.group(1).decode()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--service", default=os.path.join(REPO, "build", "brindlewick-service"))
    ap.add_argument("--clients", type=int, default=40)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--limit-mib", type=float, default=160)
    args = ap.parse_args()
    if not os.access(args.service, os.X_OK):
        sys.exit(f"brindlewick-service not found at {args.service}; build it or pass --service")

    with tempfile.TemporaryDirectory(prefix="bw-signin-") as data:
        added = subprocess.run([args.service, "--data", data, "user", "add", USER], input=PASSWORD.encode(),
                               capture_output=True, timeout=60)
        if added.returncode != 0:
            sys.exit(f"user add: {added.stderr.decode(errors='replace').strip()}")
        logpath = os.path.join(data, "service.log")
        with open(logpath, "wb") as log:
            proc = subprocess.Popen([args.service, "--data", data, "--listen", "127.0.0.1:0", "--quiet",
                                     "--trusted-proxy", "127.0.0.1"],
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        try:
            return measure(args, proc, logpath)
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def measure(args, proc, logpath):
    port = None
    deadline = time.monotonic() + 30
    while port is None and time.monotonic() < deadline:
        with open(logpath, errors="replace") as f:
            m = re.search(r"listening on 127\.0\.0\.1:(\d+) ", f.read())
        if m:
            port = int(m.group(1))
        elif proc.poll() is not None:
            sys.exit(f"the service exited with {proc.returncode}")
        else:
            time.sleep(0.02)
    if port is None:
        sys.exit("the service did not report its port within 30 s")

    pid = proc.pid
    mib = lambda kib: kib / 1024
    print(f"{args.clients} concurrent sign-ins x {args.rounds} rounds; resident at start "
          f"{mib(status_kib(pid, 'VmRSS')):.1f} MiB")
    failed = 0
    worst = 0.0
    for round_no in range(1, args.rounds + 1):
        addresses = [f"198.51.100.{i + 1}" for i in range(args.clients)]
        forms = [form_of(port, a) for a in addresses]
        statuses = [None] * args.clients
        start = threading.Barrier(args.clients)

        def client(i):
            cookie, csrf = forms[i]
            body = urllib.parse.urlencode({"name": USER, "password": PASSWORD, **LINK, "csrf": csrf})
            start.wait()
            try:
                statuses[i] = request(port, "POST", "/auth/login", body,
                                      {"content-type": "application/x-www-form-urlencoded", "cookie": cookie,
                                       "X-Forwarded-For": addresses[i]})[0]
            except OSError as e:
                statuses[i] = str(e)

        began = time.monotonic()
        threads = [threading.Thread(target=client, args=(i,)) for i in range(args.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - began
        bad = [s for s in statuses if s != 303]
        failed += len(bad)
        peak = mib(status_kib(pid, "VmHWM"))
        worst = max(worst, peak)
        print(f"round {round_no}: {args.clients - len(bad)}/{args.clients} signed in in {took:.2f} s"
              f"{' (' + ', '.join(sorted(set(map(str, bad)))) + ')' if bad else ''}; peak so far {peak:.1f} MiB, "
              f"resident now {mib(status_kib(pid, 'VmRSS')):.1f} MiB")
    time.sleep(3)
    print(f"resident once idle {mib(status_kib(pid, 'VmRSS')):.1f} MiB; peak {worst:.1f} MiB "
          f"(limit {args.limit_mib:g} MiB)")
    if failed or worst > args.limit_mib:
        print("FAILED: " + (f"{failed} sign-ins did not succeed" if failed else "the peak passed the limit"))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
