#!/usr/bin/python3
"""Sign in and it uploads, as a new user meets it: a fresh HOME with logs and
no collector configuration, the real app signed in through the real
service's device page, its first sync uploading, the panel showing this
machine in the account, the web dashboard in Chromium showing the same day,
its export adding up, a token revoked there stopping the next sync, and
signing in again making new ones so that the sync after it uploads.

usage: test_signin_uploads.py --app build/brindlewick [--varnel PATH] [--service PATH]
                              [--screenshots DIR]
(varnel and brindlewick-service default to the ones beside the app)
"""
import argparse
import csv
import glob
import io
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import account  # noqa: E402
import desktop  # noqa: E402
from desktop import wait_until  # noqa: E402
from test_account import READ_PANEL, utc_today  # noqa: E402
from webdriver import WebDriver  # noqa: E402

APP = VARNEL = SERVICE = None
SCREENSHOTS = None
USER, PASSWORD = "grace", "a long enough password"
EXPORT_HEADER = ["day", "machine", "source", "tool", "model", "repository", "input", "output",
                 "cacheWrite", "cacheRead", "reasoning", "tokens", "cost"]


def page_node():
    """The Node the page's tools run on: the lock file's, else the system's."""
    pinned = sorted(glob.glob(os.path.join(HERE, "..", "panel", "node_modules", "node-linux-*",
                                           "bin", "node")))
    return pinned[0] if pinned else shutil.which("node")


class SignInUploadsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cleanups = []
        try:
            cls.set_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def set_up(cls):
        cls.desk = desktop.Desktop(1280, 800)
        cls.cleanups.append(cls.desk.close)
        root = cls.desk.dir
        env = account.local_env(cls.desk.env)
        env.update(TZ="UTC", XDG_DATA_HOME=os.path.join(root, "xdg-data"),
                   XDG_CACHE_HOME=os.path.join(root, "xdg-cache"))
        # The machine's own name: nothing here tells varnel what to call it.
        env.pop("VARNEL_MACHINE", None)

        cls.service = account.Service(SERVICE, os.path.join(root, "service"))
        cls.service.add_user(USER, PASSWORD)
        cls.url = cls.service.start()
        cls.cleanups.append(cls.service.stop)

        cls.today = utc_today()
        cls.home = os.path.join(root, "home")
        account.generate_logs(cls.home, 1, 31, cls.today, 3)
        cls.config_path = os.path.join(cls.home, ".varnel", "config.json")
        fake_bin = os.path.join(root, "bin")
        cls.browser_log = os.path.join(root, "browser.log")
        account.install_fake_browser(fake_bin, USER, PASSWORD, cls.browser_log)
        cls.env = dict(env, HOME=cls.home, PATH=fake_bin + os.pathsep + env["PATH"],
                       VARNEL_WEB_BASE=cls.url, VARNEL_CONVEX_URL=cls.url)
        cls.machine = json.loads(cls.varnel("sources").stdout)["machine"]
        cls.invoke("set_settings", {"settings": {"autoSync": True, "intervalMinutes": 15,
                                                 "timezone": "UTC"}})
        # Only the app's own settings: no collector configuration at all.
        cls.fresh = not os.path.exists(cls.config_path)

        cls.watcher = desktop.FakeWatcher(cls.desk.bus)
        cls.watcher.start()
        cls.driver = WebDriver(cls.env, APP, ["--automation"])
        cls.cleanups.append(cls.driver.close)
        app_pid = desktop.tray_item_owner(cls.desk.bus, cls.watcher)
        cls.cleanups.append(lambda: cls.stop_app(app_pid))

    @classmethod
    def stop_app(cls, pid):
        desktop.quit_driven_app(cls.driver, pid)

    @classmethod
    def tearDownClass(cls):
        for cleanup in reversed(cls.cleanups):
            try:
                cleanup()
            except Exception as error:  # noqa: BLE001 - the rest must still go
                print(f"cleanup: {error}", file=sys.stderr)
        cls.cleanups = []

    @classmethod
    def invoke(cls, command, args=None):
        run = subprocess.run([APP, "invoke", command] + ([json.dumps(args)] if args else []),
                             env=cls.env, capture_output=True, text=True, timeout=90)
        if run.returncode != 0:
            raise RuntimeError(f"brindlewick invoke {command}: {run.returncode} "
                               f"{run.stdout}{run.stderr}")
        return run.stdout

    @classmethod
    def varnel(cls, *args):
        return subprocess.run([VARNEL, *args], env=cls.env, capture_output=True, text=True,
                              timeout=120)

    @classmethod
    def dashboard(cls, mode):
        """What e2e/web_dashboard.mjs read from, or did to, /dashboard in Chromium."""
        options = {"url": cls.url, "name": USER, "password": PASSWORD, "machine": cls.machine,
                   "screenshots": SCREENSHOTS}
        run = subprocess.run([page_node(), os.path.join(HERE, "web_dashboard.mjs"), mode,
                              json.dumps(options)], env=cls.env, capture_output=True, text=True,
                             timeout=120)
        if run.returncode != 0:
            raise RuntimeError(f"web_dashboard.mjs {mode}: {run.returncode}\n{run.stderr}")
        return json.loads(run.stdout)

    def setUp(self):
        if utc_today() != self.today:
            self.skipTest("the day changed under the test")

    def panel(self, until, what, timeout=30):
        seen = [None]

        def read():
            seen[0] = self.driver.execute(READ_PANEL)
            return until(seen[0]) and seen[0]
        try:
            return wait_until(read, timeout, what)
        except TimeoutError:
            pass
        self.fail(f"timed out waiting for {what}; the panel shows {seen[0]}")

    def show_panel(self):
        if not self.desk.window("Brindlewick")[0]:
            self.desk.move_pointer(1180, 12)
            desktop.Item(self.desk.bus, self.watcher.items[-1][1]).call("Activate", 1180, 12)
            wait_until(lambda: self.desk.window("Brindlewick")[0], 10, "the panel shown")

    def shot(self, name):
        """The screen once two screenshots in a row agree."""
        if not SCREENSHOTS:
            return
        self.show_panel()
        path = os.path.join(SCREENSHOTS, name)
        previous = [None]

        def settled():
            self.desk.screenshot(path)
            pixels = subprocess.run(["convert", path, "rgb:-"], capture_output=True,
                                    check=True).stdout
            same, previous[0] = pixels == previous[0], pixels
            return same and len(set(pixels[::97])) > 1
        try:
            wait_until(settled, 15, f"a settled screen for {name}")
        except TimeoutError as error:
            print(f"{error}; kept the last screenshot", file=sys.stderr)

    def figure(self, tokens):
        """tokens as the page writes them, by the page's own formatter."""
        return self.driver.execute(
            "return new Intl.NumberFormat('en', {notation: 'compact', maximumFractionDigits: 2})"
            ".format(arguments[0])", tokens)

    def overview(self):
        token = account.device_token(self.url, USER, PASSWORD)
        return json.loads(account.query(self.url, token, "dashboard:overview",
                                        {"range": "30D", "timezone": "UTC"}))["value"]

    def test_1_sign_in_sets_up_uploads(self):
        self.assertTrue(self.fresh, "the fresh HOME already had ~/.varnel/config.json")
        self.show_panel()
        self.panel(lambda p: p["signedOut"], "the sign-in offer")
        self.driver.click("button.signin")
        self.panel(lambda p: not p["signedOut"] and not self.driver.execute(
            "return document.querySelectorAll('.signin.waiting').length"), "signed in", 60)
        self.assertIsNone(self.driver.execute(READ_PANEL)["error"])
        with open(self.config_path) as f:
            config = json.load(f)
        self.assertEqual(config["endpoint"], self.url + "/ingest")
        # A token for each source whose logs are here, made for this machine.
        present = {s["name"] for s in json.loads(self.varnel("sources").stdout)["sources"]
                   if s["present"]}
        self.assertEqual(present, {"Claude Code", "Codex"})
        self.assertEqual({s["name"] for s in config["sources"] if s["token"].startswith("bwu_")},
                         present)
        tokens = self.service.admin("token", "list")
        self.assertEqual(tokens.count(self.machine), len(present), tokens)

    def test_2_first_sync_uploads_and_the_panel_shows_this_machine(self):
        self.show_panel()
        wait_until(lambda: self.driver.execute(
            "const b = document.querySelector('button.sync'); return b && !b.disabled"), 30,
            "the sync button")
        self.driver.click("button.sync")
        today = json.loads(self.varnel("stats").stdout)["today"]["tokens"]
        self.assertGreater(today, 0)
        seen = self.panel(lambda p: p["collectors"], "this machine's collectors")
        self.shot("signin-uploads-panel.png")
        self.assertIsNone(seen["error"])
        self.assertEqual(sorted(name for name, _ in seen["collectors"]), [self.machine] * 2)
        self.assertEqual(seen["hero"], self.figure(today))
        with open(os.path.join(self.home, ".varnel", "state.json")) as f:
            state = json.load(f)
        self.assertEqual(state["endpoint"], self.url + "/ingest")
        self.assertTrue(all(s["uploaded"] == s["records"] > 0 for s in state["sources"]), state)
        type(self).today_tokens = today

    def test_3_dashboard_shows_the_same_day_and_its_export_adds_up(self):
        overview = self.overview()
        self.assertEqual(overview["series"][-1]["tokens"], self.today_tokens)
        seen = self.dashboard("read")
        for view, page in seen["views"].items():
            with self.subTest(view=view):
                self.assertEqual(page["problems"], [])
                self.assertIsNone(page["error"])
                self.assertEqual(page["hero"], self.figure(self.today_tokens))
                self.assertEqual([name for name, _ in page["collectors"]], [self.machine] * 2)
                self.assertEqual(page["dir"], "rtl" if view.startswith("ar") else "ltr")
                self.assertTrue(page["fits"], "the page is wider than the window")
        exported = seen["exported"]
        self.assertEqual(exported["status"], 200)
        rows = list(csv.reader(io.StringIO(exported["text"])))
        self.assertEqual(rows[0], EXPORT_HEADER)
        self.assertEqual({row[1] for row in rows[1:]}, {self.machine})
        self.assertEqual(sum(int(row[11]) for row in rows[1:]), overview["totals"]["tokens"])
        self.assertEqual(sum(int(row[11]) for row in rows[1:] if row[0] == self.today),
                         self.today_tokens)

    def test_4_a_token_revoked_on_the_dashboard_stops_the_next_sync(self):
        revoked = self.dashboard("revoke")
        self.assertEqual(revoked["problems"], [])
        self.assertEqual(revoked["revoked"], 2, revoked["rows"])
        self.assertTrue(all("revoked" in row for row in revoked["rows"]), revoked["rows"])
        refused = (f"upload failed: HTTP 401 from {self.url}/ingest: the upload token of source "
                   '"Claude Code" was revoked or is unknown there; set a new one for it (signing in '
                   "again in the app replaces a token the app made, and makes one for a source whose "
                   "token is empty)")
        # Nothing new to send since the first sync: the next one fails all the same.
        sync = self.varnel("sync")
        self.assertEqual((sync.returncode, sync.stdout, sync.stderr.strip()), (1, "", refused))
        # And the app's own sync says it on the panel's error line.
        self.show_panel()
        wait_until(lambda: self.driver.execute(
            "const b = document.querySelector('button.sync'); return b && !b.disabled"), 30,
            "the sync button")
        self.driver.click("button.sync")
        seen = self.panel(lambda p: p["error"], "the sync's error")
        self.shot("signin-uploads-revoked.png")
        self.assertEqual(seen["error"], "Sync failed: " + refused)

    def test_5_signing_in_again_replaces_the_revoked_tokens(self):
        with open(self.config_path) as f:
            dead = {s["name"]: s["token"] for s in json.load(f)["sources"]}
        self.show_panel()
        self.driver.click("footer button.linkish")
        self.panel(lambda p: p["signedOut"], "signed out")
        self.driver.click("button.signin")
        self.panel(lambda p: not p["signedOut"] and not self.driver.execute(
            "return document.querySelectorAll('.signin.waiting').length"), "signed in again", 60)
        with open(self.config_path) as f:
            config = json.load(f)
        made = {s["name"]: s["token"] for s in config["sources"] if s["token"]}
        self.assertEqual(made.keys(), {"Claude Code", "Codex"})
        for name, token in made.items():
            self.assertTrue(token.startswith("bwu_") and token != dead[name], name)
        # The app knows them as its own by their digests alone.
        record = os.path.join(self.home, ".varnel", "desktop-upload-tokens-dev.json")
        self.assertEqual(os.stat(record).st_mode & 0o777, 0o600)
        with open(record) as f:
            kept = f.read()
        self.assertEqual(len(json.loads(kept)["tokens"]), 2, kept)
        self.assertFalse([name for name, token in made.items() if token in kept])
        tokens = self.service.admin("token", "list")
        self.assertEqual(tokens.count(self.machine), 4, tokens)
        # Nothing new since: the next syncs, varnel's and the app's, check
        # the new tokens and succeed.
        sync = self.varnel("sync")
        self.assertEqual(sync.returncode, 0, sync.stderr)
        synced = self.driver.invoke("sync_now")
        self.assertEqual(synced[0], "ok", synced)

def main():
    global APP, VARNEL, SERVICE, SCREENSHOTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--varnel")
    parser.add_argument("--service")
    parser.add_argument("--screenshots")
    args, rest = parser.parse_known_args()
    APP = os.path.abspath(args.app)
    VARNEL = os.path.abspath(args.varnel or os.path.join(os.path.dirname(APP), "varnel"))
    SERVICE = os.path.abspath(args.service or
                              os.path.join(os.path.dirname(APP), "brindlewick-service"))
    SCREENSHOTS = args.screenshots and os.path.abspath(args.screenshots)
    if SCREENSHOTS:
        os.makedirs(SCREENSHOTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"] + rest, failfast=True)


if __name__ == "__main__":
    main()
