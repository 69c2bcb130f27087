#!/usr/bin/env python3
"""Speed and memory of `varnel stats` on an OpenCode database.

usage: bench/opencode_db.py [--varnel PATH] [--messages 50000] [--runs 5] [--keep]

Writes ~/.local/share/opencode/opencode.db shaped like OpenCode's (its
`message` table, half the rows users' messages, half assistants' with
figures, over 60 days and 40 sessions, in WAL mode), then measures, each as
the median of --runs runs:
  cold      `varnel stats` with an empty cache
  warm      `varnel stats` with nothing changed
  +1 row    `varnel stats` after one assistant message is committed through
            a connection that stays open (OpenCode running: the change is in
            the write-ahead log only), which reads the database again whole
Wall time by the clock around the process; peak resident memory by
/usr/bin/time. The home goes to $BENCH_DIR (default: the system's temp
folder).
"""
import argparse
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True
import common  # noqa: E402

TIME = "/usr/bin/time"
DAY_MS = 86400000
MODELS = [("anthropic", "claude-sonnet-4-5"), ("openai", "gpt-5"), ("anthropic", "claude-opus-4-1"),
          ("google", "gemini-2.5-pro")]


def measure(cmd, env):
    t0 = time.perf_counter()
    p = subprocess.run([TIME, "-f", "%M"] + cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed: {p.stderr}")
    return wall, int(p.stderr.strip().splitlines()[-1])


def assistant(rng, created):
    provider, model = rng.choice(MODELS)
    tokens = {"input": rng.randint(10, 4000), "output": rng.randint(10, 3000), "reasoning": rng.randint(0, 800),
              "cache": {"read": rng.randint(0, 90000), "write": rng.randint(0, 8000)}}
    tokens = {"total": tokens["input"] + tokens["output"] + tokens["reasoning"] + tokens["cache"]["read"] +
              tokens["cache"]["write"], **tokens}
    return {"role": "assistant", "time": {"created": created, "completed": created + 4000}, "parentID": "msg_u",
            "modelID": model, "providerID": provider, "mode": "build", "agent": "build",
            "path": {"cwd": "/home/dev/acme/api", "root": "/home/dev/acme"}, "cost": 0.01, "tokens": tokens,
            "finish": "tool-calls"}


def user(created):
    return {"role": "user", "time": {"created": created}, "agent": "build",
            "model": {"providerID": "anthropic", "modelID": "claude-sonnet-4-5"}}


def make_db(path, messages, now_ms):
    rng = random.Random(7)
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("CREATE TABLE message (id text PRIMARY KEY, session_id text NOT NULL, time_created integer NOT NULL,"
               " time_updated integer NOT NULL, data text NOT NULL)")
    db.execute("CREATE INDEX message_session_time_created_id_idx ON message (session_id, time_created, id)")
    rows = []
    for i in range(messages):
        created = now_ms - 60 * DAY_MS + i * (60 * DAY_MS // messages)
        data = user(created) if i % 2 == 0 else assistant(rng, created)
        rows.append((f"msg_{i:08d}", f"ses_{i % 40:03d}", created, created, json.dumps(data, separators=(",", ":"))))
    db.executemany("INSERT INTO message VALUES (?, ?, ?, ?, ?)", rows)
    db.commit()
    db.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--varnel")
    p.add_argument("--messages", type=int, default=50000)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--keep", action="store_true")
    args = p.parse_args()
    varnel = common.varnel_path(args.varnel)
    home = common.make_temp("varnel-opencode-")
    data = os.path.join(home, ".local", "share", "opencode")
    os.makedirs(data)
    db_path = os.path.join(data, "opencode.db")
    now_ms = int(time.time() * 1000)
    make_db(db_path, args.messages, now_ms)
    env = common.clean_env(home)
    env.pop("XDG_DATA_HOME", None)
    cache = os.path.join(home, ".varnel", "cache")
    cmd = [varnel, "stats"]
    print(f"{args.messages} messages, {os.path.getsize(db_path) / 2**20:.1f} MiB database")
    cold, warm, added = [], [], []
    writer = sqlite3.connect(db_path)
    rng = random.Random(11)
    for n in range(args.runs):
        shutil.rmtree(cache, ignore_errors=True)
        cold.append(measure(cmd, env))
        warm.append(measure(cmd, env))
        created = now_ms - 1000 + n
        writer.execute("INSERT INTO message VALUES (?, 'ses_new', ?, ?, ?)",
                       (f"msg_new_{n}", created, created, json.dumps(assistant(rng, created))))
        writer.commit()
        added.append(measure(cmd, env))
    writer.close()
    for label, runs in (("cold", cold), ("warm", warm), ("+1 row", added)):
        wall = statistics.median(w for w, _ in runs)
        rss = statistics.median(r for _, r in runs)
        print(f"{label:8} {wall * 1000:8.1f} ms  {rss / 1024:6.1f} MiB peak RSS")
    if args.keep:
        print(f"kept {home}")
    else:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
