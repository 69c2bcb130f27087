#!/usr/bin/env python3
"""Checks varnel's daily totals against ccusage's on generated corpora.

usage: bench/compare.py [--ccusage PATH] [--varnel PATH] [--keep]

Writes two corpora with gen_logs.py (different sizes and seeds), runs
`ccusage daily|claude daily|codex daily --offline --json` and `varnel daily`
on each in two timezones, and prints every day whose totals differ.
Exit status 1 when any day differs. Not part of `make test`: ccusage is a
development tool installed outside the repository.
"""
import argparse
import datetime as dt
import json
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
import common  # noqa: E402

CORPORA = [(8, 7), (40, 11)]  # (megabytes, seed)
ZONES = ["UTC", "Asia/Tokyo"]


def ccusage_days(ccusage, home, zone, which):
    cmd = [ccusage] + which + ["--offline", "--json", "--timezone", zone]
    out = subprocess.run(cmd, env=common.clean_env(home, TZ=zone), check=True, capture_output=True,
                         text=True).stdout
    rows = json.loads(out).get("daily", [])
    return {r.get("date") or r.get("period"): r["totalTokens"] for r in rows}


def varnel_days(varnel, home, zone):
    out = subprocess.run([varnel, "daily", "--timezone", zone], env=common.clean_env(home, TZ=zone),
                         check=True, capture_output=True, text=True).stdout
    days = json.loads(out)["days"]
    total = {d["day"]: d["tokens"] for d in days}
    claude = {d["day"]: d["byTool"].get("claude_code", 0) for d in days if d["byTool"].get("claude_code")}
    codex = {d["day"]: d["byTool"].get("codex", 0) for d in days if d["byTool"].get("codex")}
    return total, claude, codex


def diff(name, ours, theirs):
    bad = [(day, ours.get(day), theirs.get(day)) for day in sorted(set(ours) | set(theirs))
           if ours.get(day) != theirs.get(day)]
    status = "ok" if not bad else f"{len(bad)} days differ"
    print(f"  {name:<8} {len(theirs):>3} days, {sum(theirs.values()):>14,} tokens: {status}")
    for day, o, t in bad:
        print(f"    {day}: varnel {o}, ccusage {t}")
    return not bad


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--ccusage")
    p.add_argument("--varnel")
    p.add_argument("--keep", action="store_true", help="keep the generated corpora")
    a = p.parse_args()
    ccusage, varnel = common.ccusage_path(a.ccusage), common.varnel_path(a.varnel)
    today = dt.date.today().isoformat()
    ok = True
    for mb, seed in CORPORA:
        home = common.make_temp(f"varnel-compare-{mb}mb-")
        try:
            common.generate(home, mb, today, seed=seed)
            for zone in ZONES:
                print(f"corpus {mb} MB (seed {seed}), timezone {zone}:")
                total, claude, codex = varnel_days(varnel, home, zone)
                ok &= diff("all", total, ccusage_days(ccusage, home, zone, ["daily"]))
                ok &= diff("claude", claude, ccusage_days(ccusage, home, zone, ["claude", "daily"]))
                ok &= diff("codex", codex, ccusage_days(ccusage, home, zone, ["codex", "daily"]))
        finally:
            if a.keep:
                print(f"  kept {home}")
            else:
                shutil.rmtree(home, ignore_errors=True)
    print("same daily totals as ccusage" if ok else "DIFFERENCES FOUND")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
