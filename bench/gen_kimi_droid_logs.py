#!/usr/bin/env python3
"""Write a synthetic, deterministic home folder of Kimi CLI and Droid sessions.

usage: gen_kimi_droid_logs.py HOME_DIR MEGABYTES [--days N] [--seed S] [--today YYYY-MM-DD]
                                                 [--droid-sessions N]

Kimi CLI: ~/.kimi/sessions/<md5>/<session id>/wire.jsonl, as its public source writes
them: a metadata line, then {timestamp, message: {type, payload}} lines, most of them
text, tool calls and tool results; each step's usage a StatusUpdate, and every fourth
session with a sub-agent whose calls are in its own wire.jsonl and, as SubagentEvents,
in its session's. Droid: ~/.factory/sessions/<folder>/<id>.settings.json with running
totals. Prints the expected totals as JSON, each call once.
"""
import datetime as dt
import hashlib
import json
import os
import random
import sys
import uuid


def dumps(o):
    return json.dumps(o, ensure_ascii=False)


def main():
    args = sys.argv[1:]
    home, mb = args[0], float(args[1])
    opt = dict(zip(args[2::2], args[3::2]))
    days = int(opt.get("--days", 40))
    rnd = random.Random(int(opt.get("--seed", 7)))
    today = dt.date.fromisoformat(opt.get("--today", dt.date.today().isoformat()))
    droid_sessions = int(opt.get("--droid-sessions", 200))
    target = int(mb * 1024 * 1024)
    folders = [f"/home/dev/src/{o}/{r}" for o in ("acme", "globex") for r in ("api", "web", "infra")]
    filler = "y" * 3000
    expect = {"kimi": {"tokens": 0, "calls": 0}, "droid": {"tokens": 0}}
    written, s = 0, 0
    while written < target:
        s += 1
        day = today - dt.timedelta(days=rnd.randrange(days))
        t = dt.datetime(day.year, day.month, day.day, rnd.randrange(8, 20), tzinfo=dt.timezone.utc).timestamp()
        folder = rnd.choice(folders)
        sid = str(uuid.UUID(int=rnd.getrandbits(128)))
        sdir = os.path.join(home, ".kimi", "sessions", hashlib.md5(folder.encode()).hexdigest(), sid)
        lines = [dumps({"type": "metadata", "protocol_version": "1.3"})]
        sub = [dumps({"type": "metadata", "protocol_version": "1.3"})] if s % 4 == 0 else None

        def rec(ts, kind, payload):
            return dumps({"timestamp": ts, "message": {"type": kind, "payload": payload}})

        def call(ts):
            u = {"input_other": rnd.randrange(10, 3000), "output": rnd.randrange(20, 2000),
                 "input_cache_read": rnd.randrange(0, 90000), "input_cache_creation": 0, "reasoning_output": None}
            expect["kimi"]["tokens"] += u["input_other"] + u["output"] + u["input_cache_read"]
            expect["kimi"]["calls"] += 1
            return {"context_usage": 0.1, "context_tokens": 10000, "max_context_tokens": 262144, "token_usage": u,
                    "message_id": "chatcmpl-%024x" % rnd.getrandbits(96), "plan_mode": False, "mcp_status": None}

        lines.append(rec(t, "TurnBegin", {"user_input": "do the thing"}))
        for step in range(rnd.randrange(5, 40)):
            ts = t + 20 * step
            lines.append(rec(ts, "StepBegin", {"n": step + 1}))
            lines.append(rec(ts + 1, "ContentPart", {"type": "text", "text": filler[: rnd.randrange(100, 1500)]}))
            lines.append(rec(ts + 2, "ToolCall", {"type": "function", "id": f"tool_{step}",
                                                  "function": {"name": "Shell", "arguments": "{\"command\": \"ls\"}"}}))
            lines.append(rec(ts + 3, "StatusUpdate", call(ts + 3)))
            lines.append(rec(ts + 4, "ToolResult", {"tool_call_id": f"tool_{step}", "return_value": {
                "is_error": False, "output": filler[: rnd.randrange(200, 3000)], "message": "", "display": []}}))
            if sub is not None and step % 5 == 0:
                payload = call(ts + 5)
                sub.append(rec(ts + 5, "StatusUpdate", payload))
                lines.append(rec(ts + 6, "SubagentEvent", {"parent_tool_call_id": f"tool_{step}", "agent_id": "a0000001",
                                                           "subagent_type": "coder",
                                                           "event": {"type": "StatusUpdate", "payload": payload}}))
        lines.append(rec(t + 900, "TurnEnd", {}))
        os.makedirs(sdir, exist_ok=True)
        for path, rows in [(os.path.join(sdir, "wire.jsonl"), lines)] + (
                [(os.path.join(sdir, "subagents", "a0000001", "wire.jsonl"), sub)] if sub else []):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            text = "\n".join(rows) + "\n"
            with open(path, "w") as f:
                f.write(text)
            written += len(text.encode())
    for i in range(droid_sessions):
        folder = rnd.choice(folders)
        d = os.path.join(home, ".factory", "sessions", folder.replace("/", "-"))
        os.makedirs(d, exist_ok=True)
        u = {"inputTokens": rnd.randrange(1000, 90000), "outputTokens": rnd.randrange(100, 9000),
             "cacheCreationTokens": rnd.randrange(0, 9000), "cacheReadTokens": rnd.randrange(0, 900000),
             "thinkingTokens": 0}
        expect["droid"]["tokens"] += u["inputTokens"] + u["outputTokens"] + u["cacheCreationTokens"] + u["cacheReadTokens"]
        sid = str(uuid.UUID(int=rnd.getrandbits(128)))
        with open(os.path.join(d, sid + ".settings.json"), "w") as f:
            json.dump({"model": "claude-sonnet-4-5-20250929", "reasoningEffort": "high", "tokenUsage": u}, f, indent=2)
    print(json.dumps(expect))


if __name__ == "__main__":
    main()
