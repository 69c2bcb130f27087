#!/usr/bin/python3
"""The real app on a private desktop: tray registration and label, the panel
shown and hidden by Activate at the computed place, the page driven through
WebKitWebDriver, links, focus loss, and quit during a collector run.

usage: test_desktop.py --app build/brindlewick [--screenshots DIR]
"""
import argparse
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
from desktop import wait_until  # noqa: E402
from measure import descendants  # noqa: E402
from webdriver import WebDriver, WebDriverError  # noqa: E402

APP = None
SCREENSHOTS = None
BACKEND = "http://127.0.0.1:9"  # nothing listens: every backend call fails at once
PANEL = "Brindlewick"
SCREEN = (1280, 800)

# Its limits: a passed 5 h window and a week at 42.5 %, resetting on a Tuesday.
STATS = ('{"today":{"tokens":1234567,"records":3},"days":[],"bySource":[],"total":{"tokens":1234567},'
         '"limits":{"codex":[{"kind":"5h","minutes":300,"usedPercent":0,"resetsAt":1765900000000,'
         '"resetsLocal":"2026-12-16T15:46","observedAt":1765800000000,"passed":true},'
         '{"kind":"week","minutes":10080,"usedPercent":42.5,"resetsAt":1766394000000,'
         '"resetsLocal":"2026-12-22T09:00","observedAt":1765800000000,"passed":false}],"claude":null}}')

FAKE_COLLECTOR = """#!/bin/sh
# Held until the test has its listener in place (see setUpClass).
while [ ! -f "$HOME/collector-may-run" ]; do sleep 0.05; done
case "$1" in
  stats) echo '""" + STATS + """' ;;
  sync)
    if [ -f "$HOME/slow-sync" ]; then touch "$HOME/sync-running"; sleep 60; fi
    echo synced ;;
  *) exit 2 ;;
esac
"""

FAKE_XDG_OPEN = """#!/bin/sh
printf '%s\\n' "$1" >> "$HOME/opened"
"""

# Runs the app and records how it ended, since WebKitWebDriver keeps that to
# itself, and its standard error: with --automation, the page's console.
WRAPPER = """#!/bin/sh
"{app}" "$@" 2> "{dir}/app.err" &
echo $! > "{dir}/app.pid"
wait $!
echo $? > "{dir}/app.status"
"""

# A window of another program taking the keyboard focus.
FOCUS_THIEF = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
window = Gtk.Window(title="focus-thief")
window.set_default_size(80, 80)
window.move(1100, 20)
window.show_all()
window.present()
Gtk.main()
"""

# Another program running WebKit's code: it maps WebKit's and
# JavaScriptCore's libraries and touches every page, so that any page the
# app still maps is one it shares.
WEBKIT_SHARER = """
import ctypes, sys
for name in ("libjavascriptcoregtk-4.1.so.0", "libwebkit2gtk-4.1.so.0"):
    ctypes.CDLL(name)
for line in open("/proc/self/maps"):
    part = line.split()
    if part[1][0] == "r" and part[-1].rsplit("/", 1)[-1].startswith(("libjavascriptcoregtk-4.1",
                                                                     "libwebkit2gtk-4.1")):
        low, high = (int(x, 16) for x in part[0].split("-"))
        for address in range(low, high, 4096):
            ctypes.string_at(address, 1)
print("ready", flush=True)
sys.stdin.read()
"""

# The largest empty stretch of the panel between a view's parts, or under
# them above the footer: [x, y, width, height] in page pixels.
EMPTY_BAND_IN = """
    const view = document.querySelector(arguments[0]);
    const footer = document.querySelector('.footer');
    if (!view || !footer) return null;
    const parts = [...view.children].map((e) => e.getBoundingClientRect())
        .filter((r) => r.height > 0).sort((a, b) => a.top - b.top);
    if (parts.length === 0) return null;
    let reached = parts[0].bottom;
    let band = [reached, reached];
    for (const top of [...parts.slice(1).map((r) => r.top), footer.getBoundingClientRect().top]) {
        if (top - reached > band[1] - band[0]) band = [reached, top];
        reached = Math.max(reached, ...parts.filter((r) => r.top <= top).map((r) => r.bottom));
    }
    return [24, Math.ceil(band[0]) + 8, 312, Math.floor(band[1] - band[0]) - 16];
"""
# A stretch of plain background: the standard deviation of its grey levels
# is 0 when clean and about 0.015 with earlier views showing through.
PLAIN = 0.004

# A window of another program that reports the first press it gets.
CLICK_CATCHER = """
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk
window = Gtk.Window(title="click-catcher")
window.set_default_size(80, 80)
window.move(1100, 20)
window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
window.connect("button-press-event", lambda *_: (print("pressed", flush=True), Gtk.main_quit()))
window.show_all()
Gtk.main()
"""


def read(path):
    with open(path) as f:
        return f.read()


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


# What the page tries that its policy refuses, as WebKit reports it.
REFUSED = re.compile(r"^CONSOLE SECURITY ERROR .*Content Security Policy", re.M)
# The mark of the loads the test makes to see them refused.
TRIED = "refused-by-policy"


def refused_loads(output):
    """The loads the page's policy refused, less those the test tried."""
    return [line for line in REFUSED.findall(output) if TRIED not in line]


def write_executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def webkit_processes(pid):
    """The names of WebKit's processes below the app's process pid (ps cuts
    them at 15 characters: WebKitWebProces, WebKitNetworkPr) by their pids."""
    return {p: name for p, name in descendants(pid) if name.startswith("WebKit")}


def webkit_code_kib(pid):
    """KiB of WebKit's and JavaScriptCore's files that pid maps (their own
    copies of pages, written or relocated, left out)."""
    kib, ours = 0, False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            part = line.split()
            if re.match(r"[0-9a-f]+-[0-9a-f]+$", part[0]):
                ours = len(part) > 5 and any(lib in part[5] for lib in ("/libwebkit2gtk-4.1.",
                                                                       "/libjavascriptcoregtk-4.1."))
            elif ours and part[0] in ("Rss:", "Anonymous:"):
                kib += int(part[1]) if part[0] == "Rss:" else -int(part[1])
    return kib


def shot_panel(desk, name, left, top):
    """The panel as it reaches the screen."""
    if SCREENSHOTS:
        desk.crop(os.path.join(SCREENSHOTS, f"app-{name}.png"), left, top, 360, 640)


def wait_for_dark_selects(test, desk, driver, left, top):
    """Waits until every select in view on the settings page shows as a dark
    field with light text, as the rest of the page (WebKitGTK draws its own
    selects light)."""
    selects = wait_until(lambda: driver.execute("""
        const view = document.querySelector('.settings');
        if (!view) return null;
        const bottom = view.getBoundingClientRect().bottom;
        const shown = [...view.querySelectorAll('select')]
            .map((e) => e.getBoundingClientRect()).filter((r) => r.bottom <= bottom);
        return shown.length >= 2 && shown.map((r) => [r.x, r.y, r.width, r.height]
            .map(Math.round));"""), 10, "the settings' selects")
    for x, y, w, h in selects:
        with test.subTest(select=(x, y)):
            # Inside the border; page pixels are screen pixels at scale 1.
            inside = (left + x + 3, top + y + 3, w - 6, h - 6)
            wait_until(lambda: (g := desk.grey_levels(*inside))["mean"] < 0.2 and g["max"] > 0.6,
                       10, "a dark select with light text")


class DesktopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desk = desktop.Desktop(*SCREEN)
        cls.watcher = desktop.FakeWatcher(cls.desk.bus)
        cls.watcher.start()
        cls.labels = desktop.record_labels(cls.desk.bus)

        root = cls.desk.dir
        cls.home = os.path.join(root, "home")
        os.makedirs(os.path.join(cls.home, ".varnel"))
        # Signed in, so the background loop syncs (and announces it) at once.
        auth = os.path.join(cls.home, ".varnel", "desktop-dev.json")
        fd = os.open(auth, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, b'{"sessionId":"s1","token":"t1","exp":4102444800}')
        os.close(fd)

        # The collector is found beside the executable, so the app runs from a
        # folder of its own with the fake one.
        app_dir = os.path.join(root, "app")
        os.mkdir(app_dir)
        cls.app = os.path.join(app_dir, "brindlewick")
        shutil.copy2(APP, cls.app)
        write_executable(os.path.join(app_dir, "varnel"), FAKE_COLLECTOR)
        cls.wrapper = os.path.join(app_dir, "run")
        write_executable(cls.wrapper, WRAPPER.format(app=cls.app, dir=root))
        fake_bin = os.path.join(root, "bin")
        os.mkdir(fake_bin)
        write_executable(os.path.join(fake_bin, "xdg-open"), FAKE_XDG_OPEN)

        env = dict(cls.desk.env)
        env.update({
            "HOME": cls.home,
            "PATH": fake_bin + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
            "VARNEL_WEB_BASE": BACKEND,
            "VARNEL_CONVEX_URL": BACKEND,
            "XDG_DATA_HOME": os.path.join(cls.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(cls.home, ".cache"),
        })
        cls.env = env
        cls.driver = WebDriver(env, cls.wrapper, ["--automation"])
        time.sleep(float(os.environ.get("REPRO_LATE_LISTENER", "0")))  # REPRO: a slow session start
        cls.driver.execute("window.__e2eEvents = [];"
                           "window.brindlewick.listen('sync-state',"
                           " (event) => window.__e2eEvents.push(event.payload));")
        # The background loop's first sync comes a few seconds after start-up,
        # sooner than a slow session start; the collector it runs first (for
        # the title) waits for this file, so its events come after the
        # listener above.
        open(os.path.join(cls.home, "collector-may-run"), "w").close()

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()
        pid_file = os.path.join(cls.desk.dir, "app.pid")
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                pid = f.read().strip()
            try:
                os.kill(int(pid), 9)
            except (ProcessLookupError, ValueError):
                pass
        cls.desk.close()

    # ---- helpers ----

    def panel(self):
        return self.desk.window(PANEL)

    def wait_mapped(self, mapped, timeout=10):
        return wait_until(lambda: (w := self.panel()) and w[0] == mapped and w, timeout,
                          f"the panel to be {'shown' if mapped else 'hidden'}")

    def item(self):
        sender, service = wait_until(lambda: self.watcher.items and self.watcher.items[-1], 30,
                                     "the tray item to register")
        return desktop.Item(self.desk.bus, service)

    def click_icon(self, x=700, y=700, sent=None):
        """A tray host's left click with the pointer at (x, y): the host sends
        Activate with its numbers for the point, by default the same."""
        self.desk.move_pointer(x, y)
        self.item().call("Activate", *(sent or (x, y)))

    def right_click_icon(self, x=700, y=700):
        """A tray host's right click with the pointer at (x, y): ContextMenu."""
        self.desk.move_pointer(x, y)
        self.item().call("ContextMenu", x, y)

    def opened(self):
        path = os.path.join(self.home, "opened")
        return read(path).splitlines() if os.path.exists(path) else []

    def settled_screenshot(self, name, boxes):
        """The display once the page's drawing has caught up with its
        document: two screenshots in a row alike inside `boxes` (x, y, width,
        height on the screen). Only those count: anything else that moves
        (the sync button's spinner during a collector run) says nothing about
        them."""
        path = os.path.join(self.desk.dir, name)
        crops = [arg for x, y, w, h in boxes for arg in
                 ("(", "-clone", "0", "-crop", f"{w}x{h}+{x}+{y}", "+repage", ")")]
        previous = None
        end = time.monotonic() + 10
        while True:
            self.desk.screenshot(path)
            current = subprocess.run(["convert", path, *crops, "-delete", "0", "-append", "rgba:-"],
                                     check=True, capture_output=True).stdout
            if current == previous:
                return path
            if time.monotonic() > end:
                self.fail(f"the display kept changing inside {boxes}")
            previous = current
            time.sleep(0.2)

    def shot(self, name):
        if SCREENSHOTS:
            self.desk.screenshot(os.path.join(SCREENSHOTS, name))

    def app_stderr(self):
        path = os.path.join(self.desk.dir, "app.err")
        return read(path) if os.path.exists(path) else ""

    # ---- tests, in the order a session would see them: unittest runs them
    # sorted by name, so the numbers have two digits (test_10 after test_09) ----

    def test_01_panel_hidden_at_start_with_its_page_running(self):
        shown, _, _, width, height = wait_until(self.panel, 30, "the panel window")
        self.assertFalse(shown)
        self.assertEqual((width, height), (360, 640))
        state = wait_until(lambda: self.driver.execute(
            "const app = document.getElementById('app');"
            "return document.readyState === 'complete' && app && app.childElementCount > 0 && "
            "[document.title, location.href]"), 30, "the page's start-up")
        self.assertEqual(state, ["Brindlewick", "brindlewick://app/index.html"])
        self.assertFalse(self.panel()[0], "starting the page must not show the panel")

    def test_01a_page_runs_under_its_own_policy(self):
        # Its own files, and connections to the service's addresses only: the
        # page starts with nothing refused, while a connection elsewhere, a
        # frame and an image from elsewhere are refused.
        wait_until(lambda: self.driver.execute("return !!document.querySelector('.panel')"),
                   30, "the page's start-up")
        self.assertEqual(refused_loads(self.app_stderr()), [])
        seen = self.driver.execute_async("""
            const [mark, service, done] = arguments;
            const seen = [];
            document.addEventListener('securitypolicyviolation',
                (e) => seen.push([e.effectiveDirective, e.blockedURI]));
            const frame = document.createElement('iframe');
            frame.src = `brindlewick://app/index.html?${mark}`;
            document.body.append(frame);
            const image = new Image();
            image.src = `https://${mark}.invalid/image.png`;
            Promise.allSettled([fetch(`http://127.0.0.1:1/${mark}`), fetch(`${service}/${mark}`)])
                .then(() => setTimeout(() => { frame.remove(); done(seen.sort()); }, 500));
        """, TRIED, BACKEND)
        self.assertEqual([directive for directive, _ in seen],
                         ["connect-src", "frame-src", "img-src"], seen)
        self.assertFalse([uri for _, uri in seen if uri.startswith(BACKEND)], seen)
        # WebKit reports them on the app's output, where the rest of the
        # session is checked for refusals.
        wait_until(lambda: len(REFUSED.findall(self.app_stderr())) == 3, 10,
                   "the refusals on the app's output")

    def test_02_tray_item_carries_todays_total(self):
        item = self.item()
        self.assertIs(item.get("ItemIsMenu"), False)
        self.assertEqual(item.get("Status"), "Active")
        # Every size hosts ask for, so that none scales one image down.
        pixmaps = item.get("IconPixmap")
        self.assertEqual([(w, h, len(argb)) for w, h, argb in pixmaps],
                         [(s, s, s * s * 4) for s in (16, 22, 24, 32, 44, 48, 64, 96)])
        argb = bytes(pixmaps[0][2])
        pixel = lambda x, y: argb[(y * 16 + x) * 4:(y * 16 + x) * 4 + 4]  # noqa: E731
        self.assertEqual(pixel(7, 8), b"\xff\xff\xff\xff", "the middle bar: opaque white")
        self.assertEqual(pixel(6, 8), b"\xff\x1e\x1e\x1e", "its rim: opaque, dark")
        self.assertEqual(pixel(0, 0)[0], 0, "the corner stays transparent")
        # The fake collector's 1234567 tokens, under the dev profile.
        wait_until(lambda: item.get("XAyatanaLabel") == "1.23M dev", 30, "the label")
        self.assertEqual(item.get("Title"), "1.23M dev")
        # The tooltip title is the one text most hosts show; under it, the
        # limit most used (the collector prints no days, so no today).
        wait_until(lambda: item.get("ToolTip")[3], 10, "the tooltip's description")
        self.assertEqual(item.get("ToolTip")[2:], ("Brindlewick — 1.23M tokens today (dev)",
                                                   "Codex week: 42 %, resets Tue 09:00"))
        # Hosts hear of each new label by XAyatanaNewLabel.
        wait_until(lambda: "1.23M dev" in self.labels, 5, "the XAyatanaNewLabel signal")

    def test_03_background_sync_events_reach_the_page(self):
        events = wait_until(lambda: (e := self.driver.execute("return window.__e2eEvents"))
                            and len(e) >= 2 and e, 30, "sync-state events")
        self.assertEqual(events[:2], ["started", "finished"])

    def test_04_activate_toggles_the_panel_at_the_computed_place(self):
        item = self.item()
        cases = [
            # pointer, the host's numbers → top-left corner of the 360 x 640
            # panel on a 1280 x 800 screen
            ((700, 700), None, (520, 60)),    # fits above the pointer, centred on it
            ((700, 300), None, (520, 160)),   # level with the pointer would cross the bottom edge
            ((20, 10), None, (0, 10)),        # left edge: kept on screen
            ((1270, 790), None, (920, 150)),  # bottom-right corner
            # A host that sends no position: the pointer still places the panel.
            ((700, 700), (0, 0), (520, 60)),
        ]
        for (x, y), sent, expected in cases:
            with self.subTest(pointer=(x, y), sent=sent):
                started = time.monotonic()
                self.click_icon(x, y, sent)
                _, left, top, width, height = self.wait_mapped(True)
                elapsed = time.monotonic() - started
                self.assertEqual((left, top), expected)
                self.assertEqual((width, height), (360, 640))
                print(f"\nActivate → panel mapped: {elapsed * 1000:.0f} ms", file=sys.stderr)
                if expected == (520, 60) and not sent:
                    time.sleep(0.5)
                    self.shot("panel.png")
                self.click_icon(x, y, sent)
                self.wait_mapped(False)
        # Neither the middle button nor the wheel open anything.
        item.call("SecondaryActivate", 700, 700)
        item.call("Scroll", 1, "vertical", signature="(is)")
        time.sleep(0.3)
        self.assertFalse(self.panel()[0])

    def test_04a_panel_is_a_utility_window_with_the_app_icon(self):
        self.click_icon()
        self.wait_mapped(True)
        try:
            props = subprocess.run(
                ["xprop", "-display", self.desk.display, "-id", self.desk.window_id(PANEL),
                 "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_ICON"],
                capture_output=True, text=True, check=True).stdout
        finally:
            self.click_icon()
            self.wait_mapped(False)
        self.assertRegex(props, r"_NET_WM_WINDOW_TYPE\(ATOM\) = _NET_WM_WINDOW_TYPE_UTILITY\n")
        state = re.search(r"_NET_WM_STATE\(ATOM\) = (.*)", props).group(1).split(", ")
        self.assertLessEqual({"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER",
                              "_NET_WM_STATE_ABOVE"}, set(state))
        self.assertEqual(re.findall(r"Icon \((\d+) x (\d+)\)", props),
                         [("32", "32"), ("128", "128")])

    def test_04b_item_registers_again_when_the_watcher_restarts(self):
        before = len(self.watcher.items)
        service = self.watcher.items[-1][1]
        self.watcher.stop()
        self.watcher.start()
        wait_until(lambda: len(self.watcher.items) > before, 10, "a new registration")
        self.assertEqual(self.watcher.items[-1][1], service)
        self.assertEqual(desktop.Item(self.desk.bus, service).get("XAyatanaLabel"), "1.23M dev")

    def test_04c_menu_runs_the_panels_commands_in_the_pages_language(self):
        item = self.item()
        # "Sync now": the panel's own sync, which an open page hears running.
        self.driver.execute("window.__e2eMenuEvents = [];"
                            "window.brindlewick.listen('sync-state',"
                            " (event) => window.__e2eMenuEvents.push(event.payload));")
        self.right_click_icon()
        self.desk.choose_from_menu("Sync now")
        events = wait_until(lambda: (e := self.driver.execute("return window.__e2eMenuEvents"))
                            and len(e) >= 2 and e, 20, "the menu's sync")
        self.assertEqual(events[:2], ["started", "finished"])
        # "Open": the panel, placed from where the host asked for the menu.
        self.right_click_icon()
        self.desk.choose_from_menu("Open")
        self.assertEqual(self.wait_mapped(True)[1:3], (520, 60))
        item.call("Activate", 700, 700)
        self.wait_mapped(False)
        # The page tells the host its language at every start, and a change
        # of language restarts it: the menu and the tooltip follow.
        for locale, tooltip in [
                ("ar", ("Brindlewick — 1.23M توكن اليوم (dev)",
                        "Codex أسبوع: 42 %، يتجدد الثلاثاء ٠٩:٠٠")),
                ("en", ("Brindlewick — 1.23M tokens today (dev)",
                        "Codex week: 42 %, resets Tue 09:00"))]:
            with self.subTest(locale=locale):
                self.driver.execute(f"localStorage.setItem('brindlewick.locale', '{locale}');")
                self.driver.refresh()
                wait_until(lambda: item.get("ToolTip")[2:] == tooltip, 20, f"the {locale} tooltip")
                self.right_click_icon()
                wait_until(self.desk.menu, 10, "the tray menu")
                self.shot(f"menu-{locale}.png")
                subprocess.run(["xdotool", "key", "Escape"], env=self.env, check=True)
                wait_until(lambda: self.desk.menu() is None, 10, "the menu closed")

    def test_05_page_calls_reach_the_real_commands(self):
        config = json.dumps({"webBase": BACKEND, "convexUrl": BACKEND, "profile": "dev"},
                            separators=(",", ":"))
        cases = [
            (("get_config", {}), ["ok", config]),
            (("get_config", None), ["ok", config]),
            (("get_stats", {}), ["ok", json.dumps(STATS + "\n", separators=(",", ":"))]),
            (("get_setting", {}), ["error", "Command get_setting not found", True]),
            (("set_settings", {}), ["error", "invalid args `settings` for command `set_settings`: "
                                    "command set_settings missing required key settings", True]),
            # Arguments that are no object: the name is still looked up first,
            # and a command finds none of its members in them.
            (("get_setting", 5), ["error", "Command get_setting not found", True]),
            (("set_settings", [1]), ["error", "invalid args `settings` for command "
                                     "`set_settings`: command set_settings missing required "
                                     "key settings", True]),
            (("get_config", "x"), ["ok", config]),
        ]
        for (name, args), expected in cases:
            with self.subTest(command=name, args=args):
                self.assertEqual(self.driver.invoke(name, args), expected)

    def test_05a_only_the_top_frames_script_reaches_the_commands(self):
        # An about:blank frame is no load the page's policy refuses, and WebKit
        # hands it the same message handler; a post that skips the bridge
        # script, from the frame or the page itself, is refused.
        answers = self.driver.execute_async("""
            const done = arguments[0];
            const frame = document.createElement('iframe');
            document.body.append(frame);
            const post = (handlers) => handlers.host.postMessage(
                JSON.stringify({kind: 'invoke', name: 'get_config', args: {}}))
              .then((value) => ['ok', value], (error) => ['error', error.message]);
            const handlers = frame.contentWindow.webkit && frame.contentWindow.webkit.messageHandlers;
            Promise.all([handlers ? post(handlers) : ['no handler'], post(window.webkit.messageHandlers)])
              .then((answers) => { frame.remove(); done(answers); });
        """)
        self.assertEqual(answers, [["error", "not the app's page"]] * 2)
        self.assertEqual(self.driver.invoke("get_config", {})[0], "ok")

    def test_05b_cancel_ends_the_apps_sign_in(self):
        before = len(self.opened())
        self.driver.execute("window.__signIn = null; window.brindlewick.invoke('sign_in', {}).then("
                            "(v) => { window.__signIn = ['ok', v]; },"
                            " (e) => { window.__signIn = ['error', e.message]; });")
        url = wait_until(lambda: len(self.opened()) > before and self.opened()[-1], 10,
                         "the device page to be opened")
        port = int(re.search(r"[?&]port=(\d+)", url).group(1))
        self.assertTrue(listening(port), "the sign-in waits for the browser on its port")
        self.assertEqual(self.driver.invoke("cancel_sign_in", {}), ["ok", "null"])
        answer = wait_until(lambda: self.driver.execute("return window.__signIn"), 10,
                            "the sign-in's answer")
        self.assertEqual(answer, ["error", "sign-in cancelled"])
        self.assertFalse(listening(port), "a callback after the cancel finds nobody listening")

    def test_05c_shown_page_has_dark_controls_and_no_stale_frames(self):
        self.click_icon()
        _, left, top, _, _ = self.wait_mapped(True)

        def plain_band():
            """The dashboard's empty band as it is now, once it shows
            nothing but the background."""
            found = self.driver.execute(EMPTY_BAND_IN, ".dashboard")
            if not found or found[3] < 100:
                return None
            # Page pixels are screen pixels from the panel's corner at scale 1.
            band = (left + found[0], top + found[1], found[2], found[3])
            return self.desk.grey_levels(*band)["sd"] < PLAIN and band

        try:
            band = wait_until(plain_band, 10, "a plain band in the dashboard")
            shot_panel(self.desk, "dashboard-signed-in", left, top)

            self.driver.click(".gear")
            wait_for_dark_selects(self, self.desk, self.driver, left, top)
            wait_until(lambda: self.desk.grey_levels(*band)["sd"] > 0.02, 10,
                       "the settings drawn over the band")
            shot_panel(self.desk, "settings-signed-in", left, top)

            # Back on the dashboard nothing of the settings may show through.
            self.driver.click(".back")
            wait_until(plain_band, 10, "the band plain again")
        finally:
            # Hidden whatever happened, for the tests after this one.
            self.driver.execute("document.querySelector('.back')?.click();")
            self.click_icon()
            self.wait_mapped(False)

    def test_06_links_leave_through_the_default_handler(self):
        before = len(self.opened())
        script = """
            const [href, target, init] = arguments;
            const a = document.createElement('a');
            let clicked = a;
            if (init.svg) {
                // An SVG link inside an HTML one: the nearer, the SVG one, decides.
                a.href = 'https://brindlewick.app/outer';
                a.target = '_blank';
                const ns = 'http://www.w3.org/2000/svg';
                const svg = document.createElementNS(ns, 'svg');
                const link = document.createElementNS(ns, 'a');
                link.setAttribute('href', href);
                if (target) link.setAttribute('target', target);
                clicked = document.createElementNS(ns, 'text');
                clicked.textContent = 'x';
                link.append(clicked);
                svg.append(link);
                a.append(svg);
            } else {
                a.href = href;
                if (target) a.target = target;
                a.textContent = 'x';
            }
            document.body.append(a);
            if (init.preventedByPage) a.addEventListener('click', (e) => e.preventDefault());
            clicked.dispatchEvent(new MouseEvent('click', Object.assign(
                {bubbles: true, cancelable: true, button: 0}, init)));
            a.remove();
        """
        cases = [
            ("https://brindlewick.app/a", "_blank", {}, True),
            ("mailto:team@example.com", "_blank", {}, True),
            ("tel:+123", "_blank", {}, True),
            ("https://brindlewick.app/ctrl", None, {"ctrlKey": True}, True),
            ("https://brindlewick.app/shift", None, {"shiftKey": True}, True),
            ("https://brindlewick.app/meta", "_blank", {"metaKey": True}, False),
            ("https://brindlewick.app/alt", "_blank", {"altKey": True}, False),
            ("https://brindlewick.app/middle", "_blank", {"button": 1}, False),
            ("https://brindlewick.app/prevented", "_blank", {"preventedByPage": True}, False),
            ("https://brindlewick.app/same-tab", None, {}, False),
            ("file:///etc/passwd", "_blank", {}, False),
            ("javascript:void(0)", "_blank", {}, False),
            ("https://brindlewick.app/svg", "_blank", {"svg": True}, True),
            ("https://brindlewick.app/svg-same-tab", None, {"svg": True}, False),
        ]
        expected = []
        for href, target, init, opens in cases:
            with self.subTest(href=href, init=init):
                self.driver.execute(script, href, target, init)
                if opens:
                    expected.append(href)
                wait_until(lambda: len(self.opened()) >= before + len(expected), 5,
                           f"xdg-open for {href}")
        time.sleep(0.5)  # room for a wrongly opened link to show up
        self.assertEqual(self.opened()[before:], expected)
        self.assertEqual(self.driver.url(), "brindlewick://app/index.html")

        # A real click, as the user's, on a link such as the page's footer link.
        self.click_icon()
        self.wait_mapped(True)
        self.driver.execute("""
            const a = document.createElement('a');
            a.id = 'e2e-link';
            a.href = 'https://brindlewick.app/dashboard';
            a.target = '_blank';
            a.textContent = 'dashboard';
            a.style = 'position:fixed;left:20px;top:20px;z-index:99999;padding:8px;background:#fff';
            document.body.append(a);""")
        self.driver.click("#e2e-link")
        wait_until(lambda: self.opened()[-1:] == ["https://brindlewick.app/dashboard"], 5,
                   "xdg-open for the clicked link")
        self.driver.execute("document.getElementById('e2e-link').remove();")
        self.click_icon()
        self.wait_mapped(False)

    def test_07_panel_never_navigates_away(self):
        self.driver.execute("window.__marker = 42;")
        for script in ["location.href = 'https://example.invalid/';",
                       "location.href = 'data:text/html,<p>x</p>';",
                       "window.open('https://example.invalid/popup');"]:
            with self.subTest(script=script):
                self.driver.execute(script)
                time.sleep(0.5)
                self.assertEqual(self.driver.url(), "brindlewick://app/index.html")
                self.assertEqual(self.driver.execute("return window.__marker"), 42)

    def test_07b_form_controls_are_drawn_dark(self):
        # WebKitGTK draws form controls in the desktop's light theme unless
        # told otherwise: a select came out white with the page's light text
        # on it, unreadable.
        self.click_icon()
        _, left, top, _, _ = self.wait_mapped(True)
        try:
            self.driver.execute("document.querySelector('.gear').click();")
            boxes = wait_until(lambda: self.driver.execute(
                "if (!document.querySelector('.config-actions')) return null;"
                "return [...document.querySelectorAll('select, input.num-input')]"
                "  .map((e) => [e.tagName + '.' + e.className, e.getBoundingClientRect()])"
                "  .filter(([, r]) => r.height > 0 && r.bottom <= innerHeight)"  # on screen
                "  .map(([name, r]) => [name, r.left, r.top, r.width, r.height]);"),
                10, "the settings' fields")
            # Each field's inside, clear of its border and of the overlay
            # scrollbar that fades in and out over a wide field's right edge.
            insides = [(name, left + int(x) + 8, top + int(y) + 4, int(width) - 16, int(height) - 8)
                       for name, x, y, width, height in boxes]
            whole = self.settled_screenshot("controls.png", [box for _, *box in insides])
            for name, x, y, width, height in insides:
                with self.subTest(control=name):
                    mean = float(subprocess.run(
                        ["convert", whole, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-colorspace", "Gray",
                         "-format", "%[fx:mean]", "info:"],
                        check=True, capture_output=True, text=True).stdout)
                    self.assertLess(mean, 0.25, f"{name} is drawn light (mean {mean:.2f})")
            self.shot("settings.png")
        finally:
            self.driver.execute("document.querySelector('.back')?.click();")
            self.click_icon()
            self.wait_mapped(False)

    def test_08_losing_focus_hides_the_panel(self):
        self.click_icon()
        self.wait_mapped(True)
        time.sleep(0.5)
        self.assertTrue(self.panel()[0], "the panel stays up while it has the focus")
        thief = subprocess.Popen(["/usr/bin/python3", "-c", FOCUS_THIEF], env=self.env)
        try:
            self.wait_mapped(False)
        finally:
            desktop.stop_process(thief)
        self.assertEqual(self.driver.execute("return window.__marker"), 42,
                         "hiding keeps the page as it was")

    def test_08a_a_press_elsewhere_or_escape_hides_the_panel(self):
        def press_elsewhere():
            # The panel takes the pointer once it has seen itself mapped, or
            # a select's list let go of it: a press before that falls
            # through, so presses go on until one hides the panel.
            wait_until(lambda: self.desk.click(100, 100) or not self.panel()[0], 10,
                       "the panel hidden by a press elsewhere")

        # A press on the bare root window moves no focus, yet the panel goes.
        self.click_icon()
        self.wait_mapped(True)
        press_elsewhere()

        # Escape, once the panel has the keyboard focus.
        self.click_icon()
        self.wait_mapped(True)
        panel_id = self.desk.window_id(PANEL)
        wait_until(lambda: self.desk.focused_window() == panel_id, 10, "the panel focused")
        self.desk.key("Escape")
        self.wait_mapped(False)

        # Presses over the page still reach it, and a select's list opens,
        # takes a choice and closes by Escape without closing the panel.
        self.click_icon()
        _, left, top, _, _ = self.wait_mapped(True)

        def centre(css):
            # In view first: the settings are taller than the panel.
            x, y, w, h = self.driver.execute(
                "const e = document.querySelector(arguments[0]); e.scrollIntoView({block: 'center'});"
                "const r = e.getBoundingClientRect();"
                "return [r.x, r.y, r.width, r.height];", css)
            return round(left + x + w / 2), round(top + y + h / 2)

        def open_list():
            """The list's window id, once it is up and takes a click as a
            choice: GTK takes a release within half a second of the press
            that opened a menu for the end of that click. (Under load the
            list comes up after the opening click's own release, and a quick
            choice fell in that half second and was dropped.)"""
            self.desk.click(*centre(".source select"))
            # Only once xdotool is done is the press surely in, and the half
            # second counts from the press, however slow xdotool was to start.
            pressed = time.monotonic()
            list_id = wait_until(lambda: next(
                (w for w in self.desk.window_ids(PANEL)
                 if w != panel_id and (state := self.desk.window_state(w)) and state[0]), None),
                10, "the select's list")
            time.sleep(max(0.0, pressed + 0.6 - time.monotonic()))
            return list_id

        def list_closed(list_id):
            wait_until(lambda: not (self.desk.window_state(list_id) or [False])[0], 10,
                       "the list closed")

        self.desk.click(*centre(".gear"))
        wait_until(lambda: self.driver.execute(
            "return !!document.querySelector('.source select')"), 10, "the settings")
        tool = "return document.querySelector('.source select').value"
        self.assertEqual(self.driver.execute(tool), "claude_code")
        list_id = open_list()

        entries = self.driver.execute("return document.querySelector('.source select').options.length")

        def on_second_entry():
            """The pointer rests on the second of the list's entries. A press
            that misses the list closes it without a choice, and the list
            may still be placed after it maps."""
            state = self.desk.window_state(list_id)
            if not state or not state[0]:
                return False
            _, x, y, w, h = state
            self.desk.move_pointer(x + w // 2, y + h * 3 // (2 * entries))
            return (self.desk.window_under_pointer() == list_id
                    and self.desk.window_state(list_id) == state)

        wait_until(on_second_entry, 10, "the pointer on the list's second entry")
        subprocess.run(["xdotool", "click", "1"], env=self.env, check=True)
        wait_until(lambda: self.driver.execute(tool) == "codex", 10, "Codex chosen")
        list_closed(list_id)
        list_id = open_list()
        self.desk.key("Escape")
        list_closed(list_id)
        self.assertTrue(self.panel()[0], "the list's Escape leaves the panel")

        # The panel holds the pointer again: a press elsewhere hides it, and
        # then the pointer is free for other programs.
        press_elsewhere()
        catcher = subprocess.Popen(["/usr/bin/python3", "-c", CLICK_CATCHER], env=self.env,
                                   stdout=subprocess.PIPE, text=True)
        try:
            _, x, y, w, h = wait_until(lambda: (c := self.desk.window("click-catcher")) and c[0]
                                       and c, 10, "the other program's window")
            self.desk.click(x + w // 2, y + h // 2)
            self.assertEqual(catcher.communicate(timeout=10)[0].strip(), "pressed")
        finally:
            desktop.stop_process(catcher)
        # Back to the dashboard for the tests after this one. The panel is
        # hidden now, and WebDriver's pointer click waits on a window that
        # is not drawn: a script's click is the one that cannot hang.
        self.driver.execute("document.querySelector('.back')?.click();")

    def test_08b_nothing_the_page_did_was_refused(self):
        # Whatever the session above made the page do, from the settings'
        # lists to a change of language, its policy allowed.
        self.assertEqual(refused_loads(self.app_stderr()), [])

    def test_09_quit_ends_with_status_0_during_a_collector_run(self):
        open(os.path.join(self.home, "slow-sync"), "w").close()
        self.driver.execute("window.brindlewick.invoke('sync_now', {});")
        wait_until(lambda: os.path.exists(os.path.join(self.home, "sync-running")), 10,
                   "the collector run")
        started = time.monotonic()
        self.driver.quit_app()
        status_file = os.path.join(self.desk.dir, "app.status")
        wait_until(lambda: os.path.exists(status_file) and read(status_file).strip(), 10,
                   "the app to exit")
        self.assertEqual(read(status_file).strip(), "0")
        self.assertLess(time.monotonic() - started, 5, "quit must not wait for the collector")


class StartupTest(unittest.TestCase):
    """Start-up without WebDriver: failures and a tray that comes late."""

    @classmethod
    def setUpClass(cls):
        cls.desk = desktop.Desktop(*SCREEN)
        cls.env = dict(cls.desk.env, HOME=os.path.join(cls.desk.dir, "home"))
        os.mkdir(cls.env["HOME"])

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()

    def test_start_up_failures_are_reported_with_a_status(self):
        no_display = dict(self.env)
        no_display.pop("DISPLAY")
        cases = [
            (["--bogus"], self.env, 2, "unknown argument --bogus"),
            ([], no_display, 1, "cannot open display"),
        ]
        for args, env, status, message in cases:
            with self.subTest(args=args):
                run = subprocess.run([APP] + args, env=env, capture_output=True, text=True,
                                     timeout=30)
                self.assertEqual(run.returncode, status)
                self.assertIn(message, run.stderr)

    def test_signed_out_dashboard_shows_this_machines_statistics(self):
        # Signed out, the panel draws what the collector prints: the hero, one
        # bar per day and the per-source rows, all from the real page.
        days = [{"day": f"2026-11-{d:02d}", "tokens": d * 1000} for d in range(16, 31)] + \
               [{"day": f"2026-12-{d:02d}", "tokens": d * 1000} for d in range(1, 16)]
        stats = {"today": {"tokens": 1234567, "records": 42}, "days": days,
                 "bySource": [{"name": "Work laptop", "tool": "claude_code", "tokens": 900000},
                              {"name": "", "tool": "codex", "tokens": 334567}],
                 "total": {"tokens": 1234567}}
        app_dir = os.path.join(self.desk.dir, "signed-out-app")
        os.mkdir(app_dir)
        app = os.path.join(app_dir, "brindlewick")
        shutil.copy2(APP, app)
        write_executable(os.path.join(app_dir, "varnel"),
                         "#!/bin/sh\n[ \"$1\" = stats ] && printf '%s' '" + json.dumps(stats) +
                         "' || echo synced\n")
        watcher = desktop.FakeWatcher(self.desk.bus)
        driver = WebDriver(self.env, app, ["--automation"])
        try:
            seen = wait_until(lambda: driver.execute(
                "const q = (s) => [...document.querySelectorAll(s)].map((e) => e.textContent.trim());"
                "const hero = q('.hero .value')[0];"
                "return hero && hero !== '…' && q('.rows .row').length > 0 && {"
                " hero, label: q('.hero .label')[0],"
                " bars: document.querySelectorAll('.chart rect.bar').length,"
                " rows: [...document.querySelectorAll('.rows .row')].map((r) =>"
                "   [r.querySelector('.name').textContent.trim(), r.querySelector('.num').textContent.trim()]),"
                " signin: document.querySelectorAll('button.signin').length,"
                " footer: document.body.textContent.includes('local only')}"), 30,
                "the signed-out dashboard")
            self.assertEqual(seen["hero"], "1.23M")
            self.assertEqual(seen["bars"], 30)
            self.assertEqual(seen["rows"][0], ["Work laptop", "900K"])
            self.assertEqual(len(seen["rows"]), 2)
            self.assertEqual(seen["rows"][1][1], "334.57K")
            self.assertEqual(seen["signin"], 1)
            self.assertTrue(seen["footer"])

            # On screen: the caption of the bar under the pointer comes and
            # goes without leaving a trace.
            watcher.start()
            _, service = wait_until(lambda: watcher.items and watcher.items[-1], 30,
                                    "the item to register")
            self.desk.move_pointer(700, 700)
            desktop.Item(self.desk.bus, service).call("Activate", 700, 700)
            _, left, top, _, _ = wait_until(lambda: (p := self.panel()) and p[0] and p, 10,
                                            "the panel")
            bar, caption = driver.execute(
                "const box = (e) => { const r = e.getBoundingClientRect();"
                " return [r.x, r.y, r.width, r.height].map(Math.round); };"
                "return [box(document.querySelectorAll('.chart rect.hit')[29]),"
                " box(document.querySelector('.chart-caption'))];")
            caption = (left + caption[0], top + caption[1], caption[2], caption[3])
            wait_until(lambda: self.desk.grey_levels(*caption)["sd"] < PLAIN, 10,
                       "an empty caption")
            shot_panel(self.desk, "dashboard-signed-out", left, top)
            self.desk.move_pointer(left + bar[0] + bar[2] // 2, top + bar[1] + bar[3] // 2)
            wait_until(lambda: self.desk.grey_levels(*caption)["sd"] > 0.05, 10,
                       "the caption of the last bar")
            shot_panel(self.desk, "dashboard-hover", left, top)
            self.desk.move_pointer(left + 180, top + 600)
            wait_until(lambda: self.desk.grey_levels(*caption)["sd"] < PLAIN, 10,
                       "the caption gone without a trace")
            driver.click(".gear")
            wait_for_dark_selects(self, self.desk, driver, left, top)
            shot_panel(self.desk, "settings-signed-out", left, top)
        finally:
            driver.quit_app()
            driver.close()
            if watcher.owner_id:
                watcher.stop()

    def test_limits_from_this_machines_logs(self):
        # The real collector reads a Codex session that logged its plan's
        # windows and a Claude Code session in progress; the panel shows both
        # and the tooltip the window most used.
        now = time.time()
        home = os.path.join(self.desk.dir, "limits-home")
        iso = lambda t: time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(t))  # noqa: E731
        claude = os.path.join(home, ".claude", "projects", "-work-app", "s1.jsonl")
        os.makedirs(os.path.dirname(claude))
        with open(claude, "w") as f:
            for i, ago in enumerate((50, 20, 5)):
                f.write(json.dumps({
                    "type": "assistant", "sessionId": "s1", "cwd": "/work/app", "requestId": f"r{i}",
                    "timestamp": iso(now - ago * 60),
                    "message": {"id": f"m{i}", "role": "assistant", "model": "claude-sonnet-4-5",
                                "usage": {"input_tokens": 1000, "output_tokens": 500,
                                          "cache_creation_input_tokens": 0,
                                          "cache_read_input_tokens": 100000}}}) + "\n")
        day = time.gmtime(now)
        codex = os.path.join(home, ".codex", "sessions", time.strftime("%Y/%m/%d", day),
                             time.strftime("rollout-%Y-%m-%dT%H-%M-%S", day)
                             + "-0199a000-0000-7000-8000-000000000001.jsonl")
        os.makedirs(os.path.dirname(codex))
        usage = {"input_tokens": 2000, "cached_input_tokens": 0, "output_tokens": 300,
                 "reasoning_output_tokens": 0, "total_tokens": 2300}
        with open(codex, "w") as f:
            for row in (
                {"type": "session_meta", "payload": {"id": "0199a000-0000-7000-8000-000000000001",
                                                     "cwd": "/work/app"}},
                {"type": "turn_context", "payload": {"cwd": "/work/app", "model": "gpt-5-codex"}},
                {"type": "event_msg", "payload": {
                    "type": "token_count",
                    "info": {"total_token_usage": usage, "last_token_usage": usage},
                    "rate_limits": {
                        "primary": {"used_percent": 42.5, "window_minutes": 300,
                                    "resets_at": int(now + 2 * 3600 + 600)},
                        "secondary": {"used_percent": 81.0, "window_minutes": 10080,
                                      "resets_at": int(now + 3 * 86400)}}}}):
                f.write(json.dumps(dict(row, timestamp=iso(now - 600))) + "\n")

        app_dir = os.path.join(self.desk.dir, "limits-app")
        os.mkdir(app_dir)
        app = os.path.join(app_dir, "brindlewick")
        shutil.copy2(APP, app)
        shutil.copy2(os.path.join(os.path.dirname(APP), "varnel"), os.path.join(app_dir, "varnel"))
        env = dict(self.env, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        stats = json.loads(subprocess.run([os.path.join(app_dir, "varnel"), "stats"], env=env,
                                          capture_output=True, text=True, check=True).stdout)
        week = stats["limits"]["codex"][1]
        self.assertEqual((week["kind"], week["usedPercent"]), ("week", 81))

        watcher = desktop.FakeWatcher(self.desk.bus)
        driver = WebDriver(env, app, ["--automation"])
        try:
            seen = wait_until(lambda: driver.execute(
                "const q = (s) => [...document.querySelectorAll(s)];"
                "return q('.limits .limit').length === 3 && {"
                " bars: q('.limits [role=progressbar]').map((e) =>"
                "   [e.getAttribute('aria-valuenow'), e.closest('.limit').className]),"
                " nums: q('.limits .limit-num').map((e) => e.textContent.replace(/\\s+/g, ' ').trim())}"),
                30, "the limits section")
            self.assertEqual([b[0] for b in seen["bars"]], ["42.5", "81"])
            self.assertIn("level-normal", seen["bars"][0][1])
            self.assertIn("level-high", seen["bars"][1][1])
            self.assertEqual(seen["nums"][:2], ["42.5%", "81%"])
            # Three requests of 101.5K tokens each, all in this hour's block.
            self.assertTrue(seen["nums"][2].startswith("304.5K"), seen["nums"][2])

            watcher.start()
            _, service = wait_until(lambda: watcher.items and watcher.items[-1], 30,
                                    "the item to register")
            item = desktop.Item(self.desk.bus, service)
            wait_until(lambda: item.get("ToolTip")[3].startswith("Codex week: 81 %, resets "), 30,
                       "the week window in the tooltip")
            self.desk.move_pointer(700, 700)
            item.call("Activate", 700, 700)
            _, left, top, _, _ = wait_until(lambda: (p := self.panel()) and p[0] and p, 10,
                                            "the panel")
            shot_panel(self.desk, "dashboard-limits", left, top)
        finally:
            driver.quit_app()
            driver.close()
            if watcher.owner_id:
                watcher.stop()

    def test_page_storage_outlives_the_app(self):
        # The page keeps its language choice in local storage across restarts.
        driver = WebDriver(self.env, APP, ["--automation"])
        try:
            driver.execute("localStorage.setItem('e2e.kept', 'ar');")
            driver.quit_app()
        finally:
            driver.close()
        driver = WebDriver(self.env, APP, ["--automation"])
        try:
            self.assertEqual(driver.execute("return localStorage.getItem('e2e.kept')"), "ar")
            driver.quit_app()
        finally:
            driver.close()

    def test_xembed_icon_without_a_watcher(self):
        # trayer: an XEmbed tray along the bottom edge, as a panel without
        # StatusNotifierItem support would be.
        tray = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right",
                                 "--widthtype", "pixel", "--width", "200", "--height", "24"],
                                env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        app = subprocess.Popen([APP], env=self.env, stderr=subprocess.DEVNULL,
                               start_new_session=True)
        try:
            # trayer maps at the top first, then moves to its edge.
            x, y, w, h = wait_until(
                lambda: (i := self.embedded_icon()) and i[1] + i[3] == SCREEN[1] - 1 and i, 30,
                "the icon in the XEmbed tray at the bottom")

            def mouse(*steps):
                subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2)]
                               + list(steps), env=self.env, check=True)

            def shown(expected):
                wait_until(lambda: self.panel()[0] == expected, 10,
                           "the panel " + ("shown" if expected else "hidden"))

            # The app handles X events in order, so a click that must change
            # nothing is followed by one that must: were the first acted on,
            # the second would leave the panel in the other state.
            mouse("mousedown", "1")
            time.sleep(0.4)
            self.assertFalse(self.panel()[0], "a press alone opens nothing")
            mouse("mouseup", "1")
            shown(True)
            # Placed from the icon's rectangle: centred on it, above it, kept on screen.
            expected_x = min(x - 180 + w // 2, SCREEN[0] - 360)
            self.assertEqual(self.panel()[1:3], (expected_x, y - 640))
            mouse("click", "1")
            shown(False)
            # A right click brings the menu, not the panel: had it opened the
            # panel, the left click after it would hide it again.
            mouse("click", "3")
            wait_until(self.desk.menu, 10, "the tray menu")
            subprocess.run(["xdotool", "key", "Escape"], env=self.env, check=True)
            wait_until(lambda: self.desk.menu() is None, 10, "the menu closed")
            mouse("click", "1")
            shown(True)
            mouse("click", "2", "click", "1")
            shown(False)  # nor does a middle click
            # A double click is its two clicks: shown, then hidden again; one
            # more click then shows the panel.
            mouse("click", "--repeat", "2", "--delay", "120", "1", "click", "1")
            shown(True)
            # A press elsewhere hides it here too (presses go on until the
            # panel holds the pointer), and one click on the icon reopens it.
            wait_until(lambda: self.desk.click(5, 5) or not self.panel()[0], 10,
                       "the panel hidden by a press elsewhere")
            mouse("click", "1")
            shown(True)
        finally:
            desktop.stop_process(app)
            desktop.stop_process(tray)

    def panel(self):
        return self.desk.window(PANEL)

    def embedded_icon(self):
        """(x, y, width, height) of the app's icon inside the XEmbed tray."""
        found = [w for w in self.desk.windows() if not w.top and w.name == "Brindlewick"
                 and w.wm_class == ("brindlewick", "brindlewick")]
        if not found:
            return None
        x, y, w, h = found[0].x, found[0].y, found[0].width, found[0].height
        return (x, y, w, h) if w > 1 else None

    def test_scaled_desktops_place_the_panel_at_the_pointer(self):
        # The app at GDK_SCALE=2 on a 2560 x 1600 screen; panels are placed in
        # scaled pixels, 360 x 640 of them being 720 x 1280 on the screen.
        # A host that runs scaled too (an all-2x session) sends the pointer in
        # scaled pixels, one at scale 1 (a mixed session) in device pixels:
        # GDK's own reading of the pointer is right for both. Where GDK cannot
        # see the pointer (a Wayland session), the host's numbers are taken
        # as device pixels.
        below_pointer = (1400 - 360, 1400 - 1280, 720, 1280)
        sessions = [
            ({}, (1400, 1400), [("all 2x", (700, 700)), ("mixed", (1400, 1400))]),
            ({"WAYLAND_DISPLAY": "wayland-e2e"}, (200, 200), [("pointer unseen", (1400, 1400))]),
        ]
        desk = desktop.Desktop(2560, 1600)
        watcher = desktop.FakeWatcher(desk.bus)
        watcher.start()
        try:
            for extra_env, pointer, clicks in sessions:
                before = len(watcher.items)
                app = subprocess.Popen(
                    [APP], env=dict(desk.env, HOME=self.env["HOME"], GDK_SCALE="2", **extra_env),
                    stderr=subprocess.DEVNULL, start_new_session=True)
                try:
                    _, service = wait_until(lambda: len(watcher.items) > before
                                            and watcher.items[-1], 30, "the item to register")
                    item = desktop.Item(desk.bus, service)
                    for name, sent in clicks:
                        with self.subTest(session=name):
                            desk.move_pointer(*pointer)
                            item.call("Activate", *sent)
                            shown = wait_until(lambda: (w := desk.window(PANEL)) and w[0] and w,
                                               10, "the panel")
                            self.assertEqual(shown[1:], below_pointer)
                            item.call("Activate", *sent)
                            wait_until(lambda: not desk.window(PANEL)[0], 10, "the panel hidden")
                finally:
                    desktop.stop_process(app)
        finally:
            desk.close()

    def test_a_second_launch_shows_the_first_instances_panel(self):
        # A desktop of its own: the other tests' apps run one at a time.
        desk = desktop.Desktop(*SCREEN)
        watcher = desktop.FakeWatcher(desk.bus)
        watcher.start()
        env = dict(desk.env, HOME=self.env["HOME"])
        first = subprocess.Popen([APP], env=env, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        try:
            _, service = wait_until(lambda: watcher.items and watcher.items[-1], 30,
                                    "the item to register")
            self.assertFalse(desk.window(PANEL)[0])
            # Launched from a menu at (700, 700): the panel opens there.
            desk.move_pointer(700, 700)
            second = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=30)
            self.assertEqual((second.returncode, second.stderr), (0, ""))
            shown = wait_until(lambda: (w := desk.window(PANEL)) and w[0] and w, 10,
                               "the first instance's panel")
            self.assertEqual(shown[1:3], (520, 60))
            self.assertEqual(len(watcher.items), 1, "the second launch adds no icon")

            # Once more while it is shown: it stays. The item's answer comes
            # after the app has handled the launch that was sent before it.
            again = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=30)
            self.assertEqual(again.returncode, 0)
            desktop.Item(desk.bus, service).get("Title")
            self.assertTrue(desk.window(PANEL)[0], "a later launch leaves the panel shown")

            # The command line runs its command beside the app.
            invoked = subprocess.run([APP, "invoke", "get_config"], env=env, capture_output=True,
                                     text=True, timeout=30)
            self.assertEqual(invoked.returncode, 0)
            self.assertEqual(json.loads(invoked.stdout)["profile"], "prod")
            self.assertIsNone(first.poll())
        finally:
            desktop.stop_process(first)
            desk.close()

    def app_with_stats(self, name):
        """The app in a folder of its own beside a collector that prints the
        signed-out dashboard's statistics."""
        app_dir = os.path.join(self.desk.dir, name)
        os.mkdir(app_dir)
        app = os.path.join(app_dir, "brindlewick")
        shutil.copy2(APP, app)
        write_executable(os.path.join(app_dir, "varnel"),
                         "#!/bin/sh\n[ \"$1\" = stats ] && printf '%s' '" + STATS +
                         "' || echo synced\n")
        return app

    def test_the_page_lives_only_while_the_panel_is_wanted(self):
        # No WebKit process until the first opening; one kept across quick
        # openings; none once the panel has been hidden for the keep time,
        # and the next opening shows the same panel. Each time, what first
        # shows on screen is the painted page, never an empty card.
        app_path = self.app_with_stats("lazy-app")
        watcher = desktop.FakeWatcher(self.desk.bus)
        watcher.start()
        app = subprocess.Popen([app_path], env=dict(self.env, BRINDLEWICK_PANEL_KEEP_SECONDS="3"),
                               stderr=subprocess.DEVNULL, start_new_session=True)
        panel = (520, 60, 360, 640)  # below the pointer at (700, 700)
        sharer = subprocess.Popen(["/usr/bin/python3", "-c", WEBKIT_SHARER], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(sharer.stdout.readline(), "ready\n")
            _, service = wait_until(lambda: watcher.items and watcher.items[-1], 30,
                                    "the item to register")
            item = desktop.Item(self.desk.bus, service)
            time.sleep(2)
            self.assertEqual(webkit_processes(app.pid), {}, "no page before the first opening")
            self.desk.move_pointer(700, 700)

            def open_panel():
                before = self.desk.region(*panel)
                item.call("Activate", 700, 700)
                first = self.desk.first_look(before, *panel)
                self.assertGreater(first["sd"], 0.05, f"an empty card showed first: {first}")
                self.assertEqual(self.panel()[1:], panel)

            def hide_panel():
                item.call("Activate", 700, 700)
                wait_until(lambda: not self.panel()[0], 10, "the panel hidden")

            seen = []
            for opening in ("first", "kept", "after a release"):
                with self.subTest(opening=opening):
                    open_panel()
                    seen.append((webkit_processes(app.pid), self.settled_panel(*panel[:2])))
                    hide_panel()
                    if opening == "kept":
                        # After the release WebKit's code leaves the app's
                        # process too, even the pages that another program
                        # running at that moment maps.
                        shown = webkit_code_kib(app.pid)
                        wait_until(lambda: not webkit_processes(app.pid), 20,
                                   "WebKit's processes gone after the keep time")
                        wait_until(lambda: webkit_code_kib(app.pid) < shown / 2, 20,
                                   f"WebKit's code ({shown} KiB while shown) handed back")
            self.assertIn("WebKitWebProces", seen[0][0].values())
            self.assertEqual(seen[1][0], seen[0][0], "a quick reopening keeps the same processes")
            self.assertFalse(set(seen[2][0]) & set(seen[0][0]), "new processes after the release")
            self.assertTrue(seen[2][1] == seen[0][1], "the page comes back as it was")
        finally:
            sharer.communicate()  # its input closed, it ends
            desktop.stop_process(app)
            watcher.stop()

    def settled_panel(self, left, top):
        """The panel's pixels once two looks in a row agree."""
        previous = None
        end = time.monotonic() + 10
        while (current := self.desk.region(left, top, 360, 640)) != previous:
            self.assertLess(time.monotonic(), end, "the panel kept changing")
            previous = current
            time.sleep(0.3)
        return current

    def test_a_released_page_comes_back_with_its_state(self):
        # Driven: the driver's first view is the one a click would make, and
        # once released past the keep time, the click that follows makes a
        # new one, which the driver finds among its windows.
        app = self.app_with_stats("released-app")
        watcher = desktop.FakeWatcher(self.desk.bus)
        wrapper = os.path.join(os.path.dirname(app), "run")
        write_executable(wrapper, f"#!/bin/sh\nexec \"{app}\" \"$@\"\n")
        driver = WebDriver(dict(self.env, BRINDLEWICK_PANEL_KEEP_SECONDS="2"), wrapper,
                           ["--automation"])
        state = """
            const hero = document.querySelector('.hero .value');
            return hero && hero.textContent.trim() !== '…' && {
                hero: hero.textContent.trim(), lang: document.documentElement.lang,
                kept: localStorage.getItem('e2e.kept'),
                text: document.querySelector('.panel').innerText};"""
        try:
            before = wait_until(lambda: driver.execute(state), 30, "the dashboard")
            driver.execute("localStorage.setItem('e2e.kept', 'yes');")
            watcher.start()
            _, service = wait_until(lambda: watcher.items and watcher.items[-1], 30,
                                    "the item to register")
            item = desktop.Item(self.desk.bus, service)
            pid = int(subprocess.run(["pgrep", "-f", "-n", "^" + re.escape(app)],
                                     capture_output=True, text=True).stdout.split()[0])
            wait_until(lambda: "WebKitWebProces" not in webkit_processes(pid).values(), 20,
                       "the page released")
            self.assertEqual(driver.window_handles(), [])
            with self.assertRaises(WebDriverError):
                driver.execute("return 1")
            self.desk.move_pointer(700, 700)
            item.call("Activate", 700, 700)
            wait_until(lambda: (p := self.panel()) and p[0], 10, "the panel")
            handles = wait_until(driver.window_handles, 10, "the new page among the windows")
            driver.switch_to_window(handles[0])
            after = wait_until(lambda: driver.execute(state), 30, "the dashboard again")
            self.assertEqual(after, dict(before, kept="yes"))
            item.call("Activate", 700, 700)
            wait_until(lambda: not self.panel()[0], 10, "the panel hidden")
        finally:
            driver.quit_app()
            driver.close()
            if watcher.owner_id:
                watcher.stop()

    def test_page_comes_back_after_its_web_process_dies(self):
        watcher = desktop.FakeWatcher(self.desk.bus)
        watcher.start()
        app = subprocess.Popen([APP], env=self.env, stderr=subprocess.DEVNULL,
                               start_new_session=True)
        try:
            _, service = wait_until(lambda: watcher.items and watcher.items[-1], 30,
                                    "the item to register")
            item = desktop.Item(self.desk.bus, service)
            self.desk.move_pointer(700, 700)
            item.call("Activate", 700, 700)
            _, x, y, w, h = wait_until(lambda: (p := self.panel()) and p[0] and p, 10,
                                       "the panel")
            painted = lambda: self.contrast(x, y, w, h) > 0.05  # noqa: E731
            wait_until(painted, 20, "the page painted")

            def web_processes():
                return set(subprocess.run(["pgrep", "-P", str(app.pid), "WebKitWebProces"],
                                          capture_output=True, text=True).stdout.split())

            crashed = web_processes()
            self.assertTrue(crashed, "the page runs in a WebKit web process")
            for pid in crashed:
                os.kill(int(pid), 9)
            wait_until(lambda: web_processes() - crashed, 20, "a new web process")
            # Shown afresh, so what is on screen is painted by the new process.
            item.call("Activate", 700, 700)
            wait_until(lambda: not self.panel()[0], 10, "the panel hidden")
            item.call("Activate", 700, 700)
            wait_until(lambda: self.panel()[0], 10, "the panel shown")
            wait_until(painted, 20, "the page painted again")
            self.assertIsNone(app.poll())
        finally:
            desktop.stop_process(app)
            watcher.stop()

    def contrast(self, x, y, w, h):
        """Standard deviation of the screen's grey levels in a rectangle, 0..1."""
        return self.desk.grey_levels(x, y, w, h)["sd"]

    def test_tray_registers_once_a_watcher_appears(self):
        app = subprocess.Popen([APP], env=self.env, stderr=subprocess.PIPE, text=True)
        try:
            window = wait_until(lambda: self.desk.window(PANEL), 30, "the panel window")
            self.assertFalse(window[0])
            time.sleep(1)
            self.assertIsNone(app.poll(), "without a watcher the app keeps running")
            watcher = desktop.FakeWatcher(self.desk.bus)
            watcher.start()
            try:
                wait_until(lambda: watcher.items, 10, "the item to register")
            finally:
                watcher.stop()
        finally:
            desktop.stop_process(app)
        # The app itself has nothing to say on a normal run. WebKit's helper
        # processes may mention the environment (a missing a11y bus), and one
        # stopped with the app while it still connects to the bus cries out
        # that the connection closed: theirs, not the app's.
        said = app.stderr.read()
        self.assertNotIn("brindlewick:", said)
        self.assertEqual([line for line in said.splitlines()
                          if "CRITICAL" in line and not line.startswith("(WebKit")], [], said)


def main():
    global APP, SCREENSHOTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--screenshots")
    args, rest = parser.parse_known_args()
    APP = os.path.abspath(args.app)
    SCREENSHOTS = args.screenshots and os.path.abspath(args.screenshots)
    if SCREENSHOTS:
        os.makedirs(SCREENSHOTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"] + rest, failfast=False)


if __name__ == "__main__":
    main()
