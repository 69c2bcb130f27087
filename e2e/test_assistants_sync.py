#!/usr/bin/env python3
"""Every assistant the collector reads, from its logs to the account: a home of
generated logs of each (bench/gen_mixed.py), counted by the real varnel,
uploaded by `varnel sync` to the real account service, and the account's
overview carrying each tool's collector with the machine's own figures.

usage: test_assistants_sync.py --varnel PATH --service PATH
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import account  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GEN_MIXED = os.path.join(ROOT, "bench", "gen_mixed.py")
USER, PASSWORD = "ada", "correct horse battery staple"
MACHINE = "mixed-box"
VARNEL = SERVICE = None


class AssistantsSyncTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="assistants-sync-")
        root = cls.dir.name
        cls.service = account.Service(SERVICE, os.path.join(root, "service"))
        cls.service.add_user(USER, PASSWORD)
        cls.url = cls.service.start()
        cls.addClassCleanup(cls.service.stop)
        cls.home = os.path.join(root, "home")
        today = subprocess.run(["date", "-u", "+%F"], capture_output=True, text=True, check=True).stdout.strip()
        cls.expected = json.loads(subprocess.run(
            [sys.executable, GEN_MIXED, cls.home, "2", "--days", "3", "--seed", "11", "--today", today],
            capture_output=True, text=True, check=True, timeout=120).stdout)
        cls.env = account.local_env(dict(os.environ, HOME=cls.home, TZ="UTC"))
        for name in ("CLAUDE_CONFIG_DIR", "CODEX_HOME", "GEMINI_CLI_HOME", "XDG_DATA_HOME"):
            cls.env.pop(name, None)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def varnel(self, *args):
        run = account.run_as_machine(MACHINE, [VARNEL, *args], self.env)
        self.assertEqual(run.returncode, 0, f"varnel {' '.join(args)}: {run.stdout}{run.stderr}")
        return run.stdout

    def test_each_assistant_is_counted_and_reaches_the_account(self):
        tools = {tool for _, tool, _ in self.expected["sources"]}
        # Found without a configuration, each counted as generated.
        stats = json.loads(self.varnel("stats"))
        by_tool = {s["tool"]: s["tokens"] for s in stats["bySource"]}
        self.assertEqual(by_tool, self.expected["by_tool"])

        # Uploaded with a token per source, the account keeps a collector of
        # each tool with the machine's own figure.
        config = {"endpoint": self.url + "/ingest",
                  "sources": [{"name": name, "tool": tool, "dir": folder,
                               "token": self.service.upload_token(USER, name)}
                              for name, tool, folder in self.expected["sources"]]}
        os.makedirs(os.path.join(self.home, ".varnel"), exist_ok=True)
        with open(os.path.join(self.home, ".varnel", "config.json"), "w") as f:
            json.dump(config, f)
        sync = self.varnel("sync")
        self.assertTrue(sync.startswith("uploaded "), sync)
        token = account.device_token(self.url, USER, PASSWORD)
        overview = json.loads(account.query(self.url, token, "dashboard:overview",
                                            {"range": "30D", "timezone": "UTC"}))["value"]
        logs = {}
        for row in overview["logs"]:
            self.assertEqual(row["name"], MACHINE)
            logs[row["tool"]] = logs.get(row["tool"], 0) + row["tokens"]
        self.assertEqual(set(logs), tools)
        self.assertEqual(logs, by_tool)
        self.assertEqual(overview["totals"]["tokens"], sum(by_tool.values()))
        self.assertTrue(self.varnel("sync").startswith("up to date"))


def main():
    global VARNEL, SERVICE
    p = argparse.ArgumentParser()
    p.add_argument("--varnel", required=True)
    p.add_argument("--service", required=True)
    a, rest = p.parse_known_args()
    VARNEL, SERVICE = os.path.abspath(a.varnel), os.path.abspath(a.service)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
