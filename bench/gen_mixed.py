#!/usr/bin/env python3
"""Write a synthetic, deterministic home folder of every assistant's logs the collector reads.

usage: gen_mixed.py HOME_DIR MEGABYTES [--days N] [--seed S] [--today YYYY-MM-DD]

Claude Code and Codex come from gen_logs.py (their shares of the bytes); the other
assistants' shapes follow the fixtures in tests/collector/logs/fixtures/<tool>/, whose
READMEs say where each format is described. As in real logs most bytes are not usage
(prompts, tool output), and each format's own repeats are written: Gemini CLI appends a
message again whole when it changes, Qwen Code repeats a reply's figures on a telemetry
record, Kimi CLI a sub-agent's calls in its session's file. Prints the expected totals as
JSON: tokens by tool, the bytes written, and the sources written as [name, tool, folder].
(Droid's running totals count at the files' modification time, so there are no totals by
day.)
"""
import datetime as dt
import json
import os
import random
import sqlite3
import subprocess
import sys
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))

# Shares of the bytes, by tool; what is left of 1 goes to Claude Code and Codex.
SHARES = {"gemini_cli": 0.12, "qwen_code": 0.10, "opencode": 0.10, "kimi_cli": 0.10}
# Each tool's source as the collector names it when it finds the folder: (name, folder).
SOURCES = {"claude_code": ("Claude Code", "~/.claude"), "codex": ("Codex", "~/.codex"),
           "gemini_cli": ("Gemini CLI", "~/.gemini"), "qwen_code": ("Qwen Code", "~/.qwen"),
           "opencode": ("OpenCode", "~/.local/share/opencode"), "kimi_cli": ("Kimi CLI", "~/.kimi"),
           "droid": ("Droid", "~/.factory")}


def dumps(o):
    return json.dumps(o, separators=(",", ":"))


def stamp(t):
    return t.isoformat(timespec="milliseconds").replace("+00:00", "Z")


class Expect:
    def __init__(self):
        self.by_tool, self.by_day = {}, {}

    def add(self, tool, day, n):
        self.by_tool[tool] = self.by_tool.get(tool, 0) + n
        self.by_day[day] = self.by_day.get(day, 0) + n


def gemini_cli(home, budget, rnd, days, today, expect):
    """Newer sessions, one JSONL file each; a reply appended first without tokens, then with them."""
    models = ["gemini-2.5-pro", "gemini-3-flash-preview"]
    written, s = 0, 0
    filler = "y" * 2000
    while written < budget:
        s += 1
        day = today - dt.timedelta(days=rnd.randrange(days))
        t0 = dt.datetime(day.year, day.month, day.day, rnd.randrange(8, 20), rnd.randrange(60), tzinfo=dt.timezone.utc)
        sid = str(uuid.UUID(int=rnd.getrandbits(128)))
        folder = os.path.join(home, ".gemini", "tmp", "project-%d" % rnd.randrange(8), "chats")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"session-{t0.strftime('%Y-%m-%dT%H-%M')}-{sid[:8]}.jsonl")
        lines = [dumps({"sessionId": sid, "projectHash": "p", "startTime": stamp(t0), "lastUpdated": stamp(t0),
                        "kind": "main"})]
        model = rnd.choice(models)
        for turn in range(rnd.randrange(5, 40)):
            ts = t0 + dt.timedelta(seconds=30 * turn)
            lines.append(dumps({"id": str(uuid.UUID(int=rnd.getrandbits(128))), "timestamp": stamp(ts), "type": "user",
                                "content": [{"text": filler[: rnd.randrange(200, 2000)]}]}))
            mid = str(uuid.UUID(int=rnd.getrandbits(128)))
            inp = rnd.randrange(1000, 80000)
            cached = rnd.randrange(0, inp)
            out, thoughts = rnd.randrange(10, 3000), rnd.randrange(0, 2000)
            reply = {"id": mid, "timestamp": stamp(ts + dt.timedelta(seconds=2)), "type": "gemini",
                     "content": [{"text": filler[: rnd.randrange(50, 800)]}], "thoughts": [], "model": model}
            lines.append(dumps(dict(reply, tokens=None)))
            lines.append(dumps(dict(reply, tokens={"input": inp, "output": out, "cached": cached, "thoughts": thoughts,
                                                   "tool": 0, "total": inp + out + thoughts})))
            lines.append(dumps({"$set": {"lastUpdated": stamp(ts)}}))
            expect.add("gemini_cli", day.isoformat(), inp + out + thoughts)
        data = "\n".join(lines) + "\n"
        with open(path, "w") as f:
            f.write(data)
        written += len(data)
    return written


def qwen_code(home, budget, rnd, days, today, expect):
    """Sessions under projects/<cwd slug>/chats/; each reply's figures repeated on a telemetry record."""
    repos = [f"/home/dev/src/{r}" for r in ("api", "web", "infra")]
    written = 0
    filler = "q" * 2000
    while written < budget:
        day = today - dt.timedelta(days=rnd.randrange(days))
        t0 = dt.datetime(day.year, day.month, day.day, rnd.randrange(8, 20), rnd.randrange(60), tzinfo=dt.timezone.utc)
        sid = str(uuid.UUID(int=rnd.getrandbits(128)))
        cwd = rnd.choice(repos)
        folder = os.path.join(home, ".qwen", "projects", cwd.replace("/", "-"), "chats")
        os.makedirs(folder, exist_ok=True)
        base = {"sessionId": sid, "cwd": cwd, "version": "0.18.2", "gitBranch": "main"}
        lines, parent = [], None
        for turn in range(rnd.randrange(5, 40)):
            ts = t0 + dt.timedelta(seconds=30 * turn)
            user = str(uuid.UUID(int=rnd.getrandbits(128)))
            lines.append(dumps(dict(base, uuid=user, parentUuid=parent, timestamp=stamp(ts), type="user",
                                    message={"role": "user", "parts": [{"text": filler[: rnd.randrange(200, 2000)]}]})))
            prompt = rnd.randrange(1000, 60000)
            cached = rnd.randrange(0, prompt)
            out = rnd.randrange(10, 3000)
            usage = {"promptTokenCount": prompt, "candidatesTokenCount": out, "cachedContentTokenCount": cached,
                     "totalTokenCount": prompt + out}
            reply = str(uuid.UUID(int=rnd.getrandbits(128)))
            lines.append(dumps(dict(base, uuid=reply, parentUuid=user, timestamp=stamp(ts + dt.timedelta(seconds=3)),
                                    type="assistant", model="coder-model", usageMetadata=usage,
                                    message={"role": "model", "parts": [{"text": filler[: rnd.randrange(50, 800)]}]})))
            lines.append(dumps(dict(base, uuid=str(uuid.UUID(int=rnd.getrandbits(128))), parentUuid=reply,
                                    timestamp=stamp(ts + dt.timedelta(seconds=3)), type="system", subtype="ui_telemetry",
                                    systemPayload={"uiEvent": {"event.name": "qwen-code.api_response", "model": "coder-model",
                                                               "input_token_count": prompt, "output_token_count": out,
                                                               "cached_content_token_count": cached,
                                                               "total_token_count": prompt + out}})))
            parent = reply
            expect.add("qwen_code", day.isoformat(), prompt + out)
        data = "\n".join(lines) + "\n"
        with open(os.path.join(folder, sid + ".jsonl"), "w") as f:
            f.write(data)
        written += len(data)
    return written


def opencode(home, budget, rnd, days, today, expect):
    """The database of OpenCode 1.2 and later: messages with their figures, and the parts that hold the text,
    which are most of its bytes and not read."""
    folder = os.path.join(home, ".local", "share", "opencode")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "opencode.db")
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("CREATE TABLE message (id text PRIMARY KEY, session_id text NOT NULL, time_created integer NOT NULL,"
               " time_updated integer NOT NULL, data text NOT NULL)")
    db.execute("CREATE TABLE part (id text PRIMARY KEY, message_id text NOT NULL, session_id text NOT NULL,"
               " time_created integer NOT NULL, time_updated integer NOT NULL, data text NOT NULL)")
    filler = "o" * 3000
    written, i = 0, 0
    while written < budget:
        rows, parts = [], []
        for _ in range(50):
            i += 1
            day = today - dt.timedelta(days=rnd.randrange(days))
            t = dt.datetime(day.year, day.month, day.day, rnd.randrange(8, 20), rnd.randrange(60),
                            tzinfo=dt.timezone.utc)
            created = int(t.timestamp() * 1000)
            session = "ses_%04d" % (i // 30)
            inp, out, reasoning = rnd.randrange(10, 4000), rnd.randrange(10, 3000), rnd.randrange(0, 800)
            read, write = rnd.randrange(0, 90000), rnd.randrange(0, 8000)
            n = inp + out + reasoning + read + write
            data = {"role": "assistant", "time": {"created": created, "completed": created + 4000},
                    "modelID": "claude-sonnet-4-5", "providerID": "anthropic", "mode": "build",
                    "path": {"cwd": "/home/dev/src/api", "root": "/home/dev/src/api"}, "cost": 0.01,
                    "tokens": {"total": n, "input": inp, "output": out, "reasoning": reasoning,
                               "cache": {"read": read, "write": write}}, "finish": "stop"}
            rows.append((f"msg_{i:09d}", session, created, created, dumps(data)))
            text = dumps({"type": "text", "text": filler[: rnd.randrange(500, 3000)]})
            parts.append((f"prt_{i:09d}", f"msg_{i:09d}", session, created, created, text))
            written += len(rows[-1][4]) + len(text) + 100
            expect.add("opencode", day.isoformat(), n)
        db.executemany("INSERT INTO message VALUES (?, ?, ?, ?, ?)", rows)
        db.executemany("INSERT INTO part VALUES (?, ?, ?, ?, ?, ?)", parts)
        db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    return os.path.getsize(path)


def kimi_cli(home, budget, rnd, days, today, expect):
    """Kimi CLI's wire files and Droid's running totals, from gen_kimi_droid_logs.py."""
    run = subprocess.run([sys.executable, os.path.join(HERE, "gen_kimi_droid_logs.py"), home,
                          str(budget / (1024 * 1024)), "--days", str(days), "--seed", str(rnd.randrange(1 << 30)),
                          "--today", today.isoformat(), "--droid-sessions", "50"],
                         capture_output=True, text=True, check=True)
    got = json.loads(run.stdout)
    expect.by_tool["kimi_cli"] = got["kimi"]["tokens"]
    expect.by_tool["droid"] = got["droid"]["tokens"]
    size = 0
    for top in (".kimi", ".factory"):
        for folder, _, names in os.walk(os.path.join(home, top)):
            size += sum(os.path.getsize(os.path.join(folder, n)) for n in names)
    return size


WRITERS = {"gemini_cli": gemini_cli, "qwen_code": qwen_code, "opencode": opencode, "kimi_cli": kimi_cli}


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    home, mb = args[0], float(args[1])
    opt = dict(zip(args[2::2], args[3::2]))
    days = int(opt.get("--days", 40))
    seed = int(opt.get("--seed", 7))
    today = dt.date.fromisoformat(opt.get("--today", dt.date.today().isoformat()))
    target = int(mb * 1024 * 1024)
    expect = Expect()
    written = 0
    for i, (tool, share) in enumerate(SHARES.items()):
        written += WRITERS[tool](home, int(target * share), random.Random(seed * 100 + i), days, today, expect)
    rest = max(target - written, 0) / (1024 * 1024)
    run = subprocess.run([sys.executable, os.path.join(HERE, "gen_logs.py"), home, str(rest), "--days", str(days),
                          "--seed", str(seed), "--today", today.isoformat()],
                         capture_output=True, text=True, check=True)
    base = json.loads(run.stdout)
    expect.by_tool["claude_code"] = base["claude"]["tokens"]
    expect.by_tool["codex"] = base["codex"]["tokens"]
    sources = [[SOURCES[t][0], t, SOURCES[t][1]] for t in SOURCES if expect.by_tool.get(t)]
    print(json.dumps({"by_tool": expect.by_tool, "bytes": written + base["bytes"],
                      "sources": sources}, sort_keys=True))


main()
