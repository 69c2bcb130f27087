#!/usr/bin/python3
"""The whole loop with nothing faked but the browser: two machines' logs
synced by the real varnel into the real account service, the real app
signed in through the service's device page, its tray title and panel
showing the account's figures, and a device revoked on the service.

usage: test_account.py --app build/brindlewick [--varnel PATH] [--service PATH]
                       [--screenshots DIR]
(varnel and brindlewick-service default to the ones beside the app, which is
also where the app finds its varnel)
"""
import argparse
import datetime
import json
import os
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import account  # noqa: E402
import desktop  # noqa: E402
from desktop import wait_until  # noqa: E402
from webdriver import WebDriver  # noqa: E402

APP = VARNEL = SERVICE = None
SCREENSHOTS = None
USER, PASSWORD = "ada", "correct horse battery"
MACHINES = [("machine-a", 11), ("machine-b", 12)]  # name, log generator seed
REVOKED = "Signed out — this device was revoked."

# What the page shows, read in one go: the error line, the hero figure and
# the rows under "Collectors" as [name, figure].
READ_PANEL = """
const text = (e) => e ? e.textContent.trim() : null;
const section = [...document.querySelectorAll('.rows')].find(
  (r) => text(r.querySelector('.section-title')) === 'Collectors');
return {
  error: text(document.querySelector('.error')),
  hero: text(document.querySelector('.hero .value')),
  signedOut: document.querySelectorAll('button.signin').length > 0,
  cost: (() => { const c = document.querySelector('.hero .cost');
                 return c ? [text(c), c.getAttribute('title')] : null; })(),
  collectors: section ? [...section.querySelectorAll('.row')].map(
    (r) => [text(r.querySelector('.name')), text(r.querySelector('.num'))]) : null,
};
"""


# One session of hand-written responses, one for each pricing rule, with the
# dollars worked out at the built-in table's Sonnet 4.5 and Opus 4.6 prices.
PRICED_RESPONSES = [
    # 1-hour cache writes: 1000 * 3 + 2000 * 15 + 10000 * 6 + 50000 * 0.30
    ("claude-sonnet-4-5-20250929", {"input_tokens": 1000, "output_tokens": 2000,
     "cache_creation_input_tokens": 10000, "cache_read_input_tokens": 50000,
     "cache_creation": {"ephemeral_5m_input_tokens": 0, "ephemeral_1h_input_tokens": 10000}}),
    # Over 200K in, the long-context rates: 150000 * 6 + 1000 * 22.50 + 100000 * 0.60
    ("claude-sonnet-4-5-20250929", {"input_tokens": 150000, "output_tokens": 1000,
     "cache_read_input_tokens": 100000}),
    # Two web searches at $10 per 1,000: 100 * 5 + 100 * 25, plus 0.02
    ("claude-opus-4-6", {"input_tokens": 100, "output_tokens": 100,
     "server_tool_use": {"web_search_requests": 2}}),
    # A model the table does not list: counted, never priced at $0.
    ("house-model-x", {"input_tokens": 1000, "output_tokens": 1000}),
]
PRICED_COST = 0.108 + 0.9825 + 0.023


def write_priced_session(home, day):
    folder = os.path.join(home, ".claude", "projects", "-home-dev-acme-prices")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "b0c0ffee-0000-4000-8000-000000000001.jsonl"), "w") as f:
        for n, (model, usage) in enumerate(PRICED_RESPONSES):
            f.write(json.dumps({
                "type": "assistant", "cwd": "/home/dev/acme/prices", "sessionId": "priced",
                "requestId": f"req_priced_{n}", "timestamp": f"{day}T00:0{n}:00.000Z",
                "message": {"id": f"msg_priced_{n}", "model": model, "role": "assistant",
                            "stop_reason": "end_turn", "usage": usage}}) + "\n")


def utc_today():
    return datetime.datetime.now(datetime.timezone.utc).date().isoformat()


def title_figure(tokens):
    """The tray's compact figure: two decimals at most, K/M/B/T."""
    for size, suffix in ((1e12, "T"), (1e9, "B"), (1e6, "M"), (1e3, "K")):
        if abs(tokens) >= size:
            text = f"{tokens / size:.2f}"
            break
    else:
        text, suffix = f"{tokens:.2f}", ""
    return text.rstrip("0").rstrip(".") + suffix


class AccountLoopTest(unittest.TestCase):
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
        # Days are UTC throughout: varnel by TZ, the app and the page by its setting.
        env = account.local_env(cls.desk.env)
        env.update(TZ="UTC", XDG_DATA_HOME=os.path.join(root, "xdg-data"),
                   XDG_CACHE_HOME=os.path.join(root, "xdg-cache"))

        cls.service = account.Service(SERVICE, os.path.join(root, "service"))
        cls.service.add_user(USER, PASSWORD)
        url = cls.service.start()
        cls.cleanups.append(cls.service.stop)

        # Each machine's today, by the collector on that machine.
        cls.today = utc_today()
        cls.machine_today, cls.generated_today, cls.machine_cost = {}, {}, {}
        priced_home = os.path.join(root, "priced-only")
        write_priced_session(priced_home, cls.today)
        cls.priced_only = json.loads(subprocess.run(
            [VARNEL, "stats"], env=dict(env, HOME=priced_home), capture_output=True, text=True,
            check=True, timeout=120).stdout)
        for machine, seed in MACHINES:
            home = os.path.join(root, machine)
            # Three days of logs, so today has plenty.
            expected = account.generate_logs(home, 2, seed, cls.today, 3)
            cls.generated_today[machine] = expected["by_day"].get(cls.today, 0)
            if machine == MACHINES[0][0]:
                write_priced_session(home, cls.today)
                cls.generated_today[machine] += sum(
                    u["input_tokens"] + u["output_tokens"] + u.get("cache_creation_input_tokens", 0)
                    + u.get("cache_read_input_tokens", 0) for _, u in PRICED_RESPONSES)
            account.write_varnel_config(home, url + "/ingest", {
                name: cls.service.upload_token(USER, name) for name, _, _ in account.SOURCES})
            machine_env = dict(env, HOME=home)
            sync = account.run_as_machine(machine, [VARNEL, "sync"], machine_env)
            if sync.returncode != 0 or not sync.stdout.startswith("uploaded "):
                raise RuntimeError(f"varnel sync on {machine}: {sync.returncode} "
                                   f"{sync.stdout}{sync.stderr}")
            stats = subprocess.run([VARNEL, "stats"], env=machine_env, capture_output=True,
                                   text=True, check=True, timeout=120)
            cls.machine_today[machine] = json.loads(stats.stdout)["today"]["tokens"]
            cls.machine_cost[machine] = json.loads(stats.stdout)["total"]["cost"]
        cls.url = url
        cls.names = [m for m, _ in MACHINES]

        # The app lives on machine-a.
        cls.home = os.path.join(root, MACHINES[0][0])
        fake_bin = os.path.join(root, "bin")
        cls.browser_log = os.path.join(root, "browser.log")
        account.install_fake_browser(fake_bin, USER, PASSWORD, cls.browser_log)
        cls.env = dict(env, HOME=cls.home, PATH=fake_bin + os.pathsep + env["PATH"],
                       VARNEL_WEB_BASE=url, VARNEL_CONVEX_URL=url)
        cls.invoke("set_settings", {"settings": {"autoSync": True, "intervalMinutes": 15,
                                                 "timezone": "UTC"}})
        cls.invoke("sign_in")

        cls.watcher = desktop.FakeWatcher(cls.desk.bus)
        cls.watcher.start()
        # The app's standard error holds the page's console, where WebKit
        # reports any load the page's policy refuses.
        cls.stderr = os.path.join(root, "app.err")
        wrapper = os.path.join(root, "run-app")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nexec "{APP}" "$@" 2> "{cls.stderr}"\n')
        os.chmod(wrapper, 0o755)
        cls.driver = WebDriver(cls.env, wrapper, ["--automation"])
        cls.cleanups.append(cls.driver.close)
        # WebKitWebDriver starts the app and keeps its process to itself; the
        # bus tells which process owns the tray item, so none is left behind.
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
            log = open(cls.browser_log).read() if os.path.exists(cls.browser_log) else ""
            raise RuntimeError(f"brindlewick invoke {command}: {run.returncode} {run.stderr}"
                               f"\nscripted browser: {log}")
        return run.stdout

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
            # A click on an icon in a top bar at the right.
            self.desk.move_pointer(1180, 12)
            self.item().call("Activate", 1180, 12)
            wait_until(lambda: self.desk.window("Brindlewick")[0], 10, "the panel shown")

    def item(self):
        return desktop.Item(self.desk.bus, self.watcher.items[-1][1])

    def shot(self, name):
        """The screen once the panel is painted and its fades are over: two
        screenshots in a row that agree and are not all one colour."""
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

    def refused_loads(self):
        """What the page's policy refused, as WebKit reports it."""
        with open(self.stderr) as f:
            return [line for line in f.read().splitlines()
                    if line.startswith("CONSOLE SECURITY ERROR") and "Content Security Policy" in line]

    def test_1_tray_title_is_todays_total_of_both_machines(self):
        # The collector reads the logs as the generator wrote them.
        self.assertEqual(self.machine_today, self.generated_today)
        self.assertTrue(all(self.machine_today.values()), self.machine_today)
        expected = title_figure(sum(self.machine_today.values())) + " dev"
        item = self.item()
        # Before the account answers the title may be this machine's own figure.
        try:
            wait_until(lambda: item.get("XAyatanaLabel") == expected, 60, "the account's figure")
        except TimeoutError:
            pass
        self.assertEqual(item.get("XAyatanaLabel"), expected,
                         f"today per machine: {self.machine_today}")
        self.assertEqual(item.get("Title"), expected)

    def test_2_panel_shows_the_account_with_both_machines(self):
        seen = self.panel(lambda p: p["collectors"], "the signed-in panel's collectors")
        self.shot("account-panel.png")
        self.assertIsNone(seen["error"])
        self.assertFalse(seen["signedOut"])
        # Two sources a machine, each its own collector under the machine's name.
        names = sorted(name for name, _ in seen["collectors"])
        self.assertEqual(names, sorted(n for n in self.names for _ in account.SOURCES))
        # The page writes figures its own way (Intl compact), so the expected
        # text comes from the page's formatter.
        hero = self.driver.execute(
            "return new Intl.NumberFormat('en', {notation: 'compact', maximumFractionDigits: 2})"
            ".format(arguments[0])", sum(self.machine_today.values()))
        self.assertEqual(seen["hero"], hero)
        # Its calls to the service are ones its policy allows.
        self.assertEqual(self.refused_loads(), [])

    def test_2b_account_and_collectors_agree_on_cost(self):
        # Each rule as the collector prices it, against the dollars worked out by hand.
        self.assertAlmostEqual(self.priced_only["total"]["cost"], PRICED_COST, places=6)
        self.assertEqual(self.priced_only["unpricedModels"], ["house-model-x"])
        # The account prices the same records, uploaded, to the cent of the
        # machines' own figures, and names what it could not price.
        apps = {d["ID"] for d in self.service.devices(USER)}
        token = account.device_token(self.url, USER, PASSWORD)
        overview = json.loads(account.query(self.url, token, "dashboard:overview",
                                            {"range": "30D", "timezone": "UTC"}))["value"]
        # Only the app stays signed in, for the revocation below.
        for device in self.service.devices(USER):
            if device["ID"] not in apps:
                self.service.admin("device", "revoke", device["ID"])
        self.assertAlmostEqual(overview["totals"]["cost"], sum(self.machine_cost.values()), delta=0.005)
        self.assertEqual(overview["unpricedModels"], ["house-model-x"])
        # The panel shows it as a lower bound, naming the model.
        shown = self.panel(lambda p: p["cost"] and p["cost"][0].endswith("+"), "the 30 days' cost")
        self.assertEqual(shown["cost"][0], f"${overview['totals']['cost']:,.2f}+")
        self.assertIn("house-model-x", shown["cost"][1])
        self.shot("account-cost.png")

    def test_3_revoked_device_is_signed_out(self):
        [device] = [d for d in self.service.devices(USER) if d["STATUS"] == "active"]
        self.service.admin("device", "revoke", device["ID"])
        self.assertEqual([d["STATUS"] for d in self.service.devices(USER) if d["ID"] == device["ID"]],
                         ["revoked"])
        self.driver.refresh()
        try:
            seen = self.panel(lambda p: p["error"] == REVOKED and p["signedOut"],
                              "the revoked notice")
        finally:
            self.shot("account-revoked.png")
        self.assertIsNone(seen["collectors"])
        self.assertEqual(self.invoke("load_auth").strip(), "null",
                         "the revoked credentials are dropped from the disk")
        self.assertEqual(self.refused_loads(), [])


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
    unittest.main(argv=[sys.argv[0], "-v"] + rest, failfast=False)


if __name__ == "__main__":
    main()
