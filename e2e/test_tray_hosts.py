#!/usr/bin/python3
"""The tray icon under real tray hosts from Debian, each on a private display
and session bus: the icon is there when the app starts before the host,
after the host restarts, and beside a watcher that no host serves.

usage: test_tray_hosts.py --app build/brindlewick [--screenshots DIR]
"""
import argparse
import os
import re
import shutil
import signal
import stat
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402
import hosts  # noqa: E402
from desktop import wait_until  # noqa: E402

APP = None
SCREENSHOTS = None
SCREEN = (1280, 800)
LIGHT_BAR = "#d8d8d8"
# Where each host draws: gtk-sni-tray-standalone and lxqt-panel along the
# bottom, xfce4-panel and (30 pixels high) tint2 along the top.
BOTTOM_BAR = (0, SCREEN[1] - 32, SCREEN[0], 32)
TOP_BAR = (0, 0, SCREEN[0], 32)
TINT2_BAR = (0, 0, SCREEN[0], 30)

# Today's figure, so that hosts have a label and a tooltip to show.
FAKE_COLLECTOR = """#!/bin/sh
case "$1" in
  stats) echo '{"today":{"tokens":7657000,"records":3},"days":[],"bySource":[],"total":{"tokens":7657000}}' ;;
  sync) echo synced ;;
  *) exit 2 ;;
esac
"""


class Session:
    """A private desktop, at a scale that everything on it runs at, with
    its hosts and a copy of the app beside the fake collector."""

    def __init__(self, scale=1):
        self.scale = scale
        self.desk = desktop.Desktop(SCREEN[0] * scale, SCREEN[1] * scale)
        if scale != 1:
            self.desk.env["GDK_SCALE"] = str(scale)
        self.hosts = hosts.Hosts(self.desk)
        self.app = None
        home = os.path.join(self.desk.dir, "home")
        os.mkdir(home)
        self.env = dict(self.desk.env, HOME=home)
        # The collector is found beside the executable.
        app_dir = os.path.join(self.desk.dir, "app")
        os.mkdir(app_dir)
        self.app_path = os.path.join(app_dir, "brindlewick")
        shutil.copy2(APP, self.app_path)
        collector = os.path.join(app_dir, "varnel")
        with open(collector, "w") as f:
            f.write(FAKE_COLLECTOR)
        os.chmod(collector, os.stat(collector).st_mode | stat.S_IXUSR)

    def start_app(self):
        """The app, up to its panel window (hidden); the panel's window id.
        Asked before the panel first shows, while it is still a child of
        the root window (a window manager then puts it in a frame)."""
        # Its warnings (a refused grab, an X error) go beside the hosts' own
        # output, for a failure's post-mortem.
        with open(self.hosts.log_path, "a") as log:
            log.write("---- brindlewick\n")
            log.flush()
            self.app = subprocess.Popen([self.app_path], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=log, start_new_session=True)
        size = (360 * self.scale, 640 * self.scale)
        return wait_until(lambda: next((w for w in self.desk.window_ids("Brindlewick")
                                        if (state := self.desk.window_state(w))
                                        and state[3:] == size), None),
                          60, "the app's panel window")

    def close(self, log_name):
        if self.app is not None:
            desktop.stop_process(self.app)
        self.hosts.close()
        if SCREENSHOTS and os.path.exists(self.hosts.log_path):  # for a failure's post-mortem
            shutil.copy(self.hosts.log_path, os.path.join(SCREENSHOTS, log_name))
        self.desk.close()


class TrayHostTest(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.desk = self.session.desk
        self.hosts = self.session.hosts
        self.env = self.session.env

    def tearDown(self):
        self.session.close(f"hosts-{self._testMethodName}.log")

    @property
    def app(self):
        return self.session.app

    # ---- helpers ----

    def start_app(self):
        return self.session.start_app()

    def registered(self):
        return wait_until(lambda: hosts.registered_items(self.desk.bus), 30,
                          "the item registered with the watcher")

    def shown_in(self, bar, what, alone=True):
        """Waits for the icon drawn in a host's bar (x, y, width, height);
        the bounding box of what is drawn there."""
        shot = os.path.join(self.desk.dir, "host.png")

        try:
            box = wait_until(lambda: hosts.icons_drawn(self.desk, bar, shot), 30,
                             f"the icon shown by {what}")
        except TimeoutError as e:
            self.shot(f"failed-{self._testMethodName}.png")  # for the post-mortem
            raise TimeoutError(f"{e}; {'; '.join(self.hosts.exited()) or 'every host still runs'}") from None
        if alone:
            # The chart is a little wider than tall; two icons side by side
            # (an XEmbed one beside the item) are over three times as wide.
            self.assertLessEqual(box[2], 2.2 * box[3], f"one icon in {what}, not two: {box}")
        return box

    def shot(self, name):
        if SCREENSHOTS:
            self.desk.screenshot(os.path.join(SCREENSHOTS, name))

    # ---- tests ----

    def test_registers_through_every_start_of_the_watcher(self):
        # status-notifier-watcher takes its name before it serves its object,
        # so a registration sent on the name's appearance is often refused;
        # lxqt-panel is host and watcher in one. (gtk-sni-tray-standalone
        # --watcher is too, but about one start in fifteen it asks its own
        # watcher before that has its name, and exits.)
        self.start_app()
        setups = [
            ("status-notifier-watcher and a bar", "host-sni-watcher.png",
             lambda: [self.hosts.watcher(), self.hosts.sni_bar(LIGHT_BAR)]),
            ("lxqt-panel, its own watcher", "host-lxqt-panel.png",
             lambda: [self.hosts.lxqt_panel()]),
        ]
        for name, screenshot, start in setups:
            for start_number in range(3):
                with self.subTest(host=name, start=start_number):
                    started = start()
                    try:
                        self.registered()
                        # gtk-sni-tray-standalone shows an item twice when it
                        # registers while the bar starts (once from the
                        # watcher's list, once from its signal), however
                        # often the item registers: no count here.
                        self.shown_in(BOTTOM_BAR, name, alone=False)
                        if start_number == 0:
                            self.shot(screenshot)
                    finally:
                        for process in reversed(started):
                            self.hosts.stop(process)
                    wait_until(lambda: hosts.registered_items(self.desk.bus) is None, 10,
                               "the watcher gone")
        self.assertIsNone(self.app.poll())

    def test_registers_once_a_late_watcher_serves(self):
        # The real watcher's race made certain: the first registration is
        # refused, and the item must still end up registered.
        self.start_app()
        watcher = desktop.FakeWatcher(self.desk.bus)
        watcher.start(serve_late=True)
        try:
            wait_until(lambda: watcher.items, 30, "the item registered after a refusal")
        finally:
            watcher.stop()

    def test_a_new_host_finds_the_item_registered_once(self):
        # A host learns the items from the watcher's list: an item the
        # watcher lost registers again, one it still lists does not (some
        # hosts show an item twice for a second registration).
        self.start_app()
        watcher = desktop.FakeWatcher(self.desk.bus)
        watcher.start()
        try:
            # The app is done with a piece of news once it asks for a host.
            done = lambda since: "IsStatusNotifierHostRegistered" in watcher.gets[since:]  # noqa: E731
            wait_until(lambda: done(0), 30, "the item registered")
            for lost in (False, True):
                with self.subTest(lost=lost):
                    if lost:
                        watcher.items.clear()
                    registered = list(watcher.items)
                    asked = len(watcher.gets)
                    watcher.host_registered()
                    wait_until(lambda: done(asked), 10, "the app to look for the host")
                    self.assertEqual(len(watcher.items), 1)
                    self.assertEqual(watcher.items[-1][1], (registered or watcher.items)[0][1])
        finally:
            watcher.stop()

    def test_fallback_icon_stays_until_a_host_registers(self):
        # tint2 shows XEmbed icons only; the watcher beside it has no host.
        self.hosts.tint2()
        self.hosts.watcher()
        self.start_app()
        self.registered()
        wait_until(self.desk.embedded_icon, 30, "the XEmbed icon in tint2")
        self.shown_in(TINT2_BAR, "tint2")
        self.shot("host-tint2-with-watcher.png")
        # Room for a wrong hiding once the app has heard the watcher out.
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            self.assertIsNotNone(self.desk.embedded_icon(), "the XEmbed icon must stay")
            time.sleep(0.1)
        # A host comes: it shows the item, and the XEmbed icon goes.
        self.hosts.sni_bar(LIGHT_BAR)
        self.shown_in(BOTTOM_BAR, "the bar")
        wait_until(lambda: self.desk.embedded_icon() is None, 10, "the XEmbed icon gone")

    def test_panel_started_after_the_app_and_restarted(self):
        self.start_app()
        panel = self.hosts.xfce_panel()
        self.shown_in(TOP_BAR, "xfce4-panel")
        self.shot("host-xfce4-panel.png")
        self.assertIsNone(self.desk.embedded_icon(), "one icon, not an XEmbed one beside it")
        self.hosts.stop(panel)
        self.hosts.xfce_panel()
        self.shown_in(TOP_BAR, "the restarted xfce4-panel")
        self.assertIsNone(self.desk.embedded_icon())

    def test_a_click_opens_the_panel_by_the_icon_and_a_press_elsewhere_or_escape_hides_it(self):
        # Real clicks on the icon as each host shows it. The panel opens by
        # the icon, centred on it and against the bar, inside the room the
        # bar leaves. In the all-2x session xfce4-panel sends the pointer
        # in scaled pixels, which the app must not scale again. A second
        # launch shows the panel there again.
        cases = [
            ("xfce4-panel", 1, "top", lambda s: s.hosts.xfce_panel()),
            ("xfce4-panel", 2, "top", lambda s: s.hosts.xfce_panel()),
            ("lxqt-panel", 1, "bottom", lambda s: s.hosts.lxqt_panel()),
            ("tint2", 1, "top", lambda s: s.hosts.tint2()),
        ]
        for name, scale, edge, start in cases:
            with self.subTest(host=name, scale=scale):
                session = Session(scale)
                try:
                    self.opens_by_the_icon_and_hides(session, name, edge, start)
                finally:
                    session.close(f"hosts-click-{name}-{scale}x.log")

    def opens_by_the_icon_and_hides(self, session, name, edge, start):
        desk, scale = session.desk, session.scale
        width, height = desk.size
        start(session)
        panel = session.start_app()
        bar_height = (30 if name == "tint2" else 32) * scale
        bar = (0, 0 if edge == "top" else height - bar_height, width, bar_height)
        shot = os.path.join(desk.dir, "host.png")
        drawn = wait_until(lambda: hosts.icons_drawn(desk, bar, shot), 30,
                           f"the icon drawn in {name}")
        # An XEmbed icon is placed from its window, a little larger than the drawing.
        icon = desk.embedded_icon() if name == "tint2" else drawn
        x, y = icon[0] + icon[2] // 2, icon[1] + icon[3] // 2
        area_x, area_y, area_width, area_height = hosts.work_area(desk)
        panel_width, panel_height = 360 * scale, 640 * scale
        left = min(max(x - panel_width // 2, area_x), area_x + area_width - panel_width)
        top = area_y if edge == "top" else area_y + area_height - panel_height

        def shown(expected):
            return wait_until(lambda: (state := desk.window_state(panel))
                              and state[0] == expected and state, 10,
                              "the panel " + ("shown" if expected else "hidden"))

        desk.click(x, y)
        _, at_x, at_y, _, _ = shown(True)
        self.assertAlmostEqual(at_x, left, delta=scale, msg=f"icon {icon}")
        self.assertEqual(at_y, top)
        wait_until(lambda: desk.grey_levels(at_x, at_y, panel_width, panel_height)["sd"] > 0.05,
                   20, "the page painted")
        if SCREENSHOTS:
            desk.screenshot(os.path.join(SCREENSHOTS, f"panel-{name}-{scale}x.png"))
        # A press on the bar beside the icon: the panel holds the pointer
        # once it has seen itself mapped, so presses go on until one hides it.
        beside = x + 300 * scale if x < width // 2 else x - 300 * scale
        wait_until(lambda: desk.click(beside, y) or not desk.window_state(panel)[0], 10,
                   "the panel hidden by a press on the bar")
        desk.click(x, y)
        shown(True)
        wait_until(lambda: desk.focused_window() == panel, 10, "the panel focused")
        desk.key("Escape")
        shown(False)
        # A second launch ends at once and shows the first one's panel, where
        # the icon was last clicked.
        second = subprocess.run([session.app_path], env=session.env, capture_output=True,
                                text=True, timeout=30)
        self.assertEqual((second.returncode, second.stderr), (0, ""))
        self.assertEqual(shown(True)[1:3], (at_x, at_y))

    def test_a_panel_just_shown_waits_for_a_slow_window_manager(self):
        # On a busy machine the focus-out of a hidden panel can be read
        # after the click that shows it again, and the focus of the new
        # showing comes only when the window manager gets round to it. That
        # focus-out is the last showing's and must not hide this one.
        wm = self.hosts.window_manager()
        watcher = desktop.FakeWatcher(self.desk.bus)
        watcher.start()
        try:
            self.start_app()
            _, service = wait_until(lambda: watcher.items and watcher.items[-1], 30,
                                    "the item registered")
            item = desktop.Item(self.desk.bus, service)
            panel = self.desk.window_id("Brindlewick")
            self.desk.move_pointer(700, 700)
            item.call("Activate", 700, 700)
            wait_until(lambda: self.desk.focused_window() == panel, 10, "the panel focused")

            # The app and the window manager both stalled: the app then takes
            # the click that hides the panel and the one that shows it again
            # in one go, ahead of the focus-out that the first one causes.
            os.kill(self.app.pid, signal.SIGSTOP)
            os.kill(wm.pid, signal.SIGSTOP)
            try:
                for _ in range(2):
                    self.desk.bus.call(service, desktop.ITEM_PATH, desktop.ITEM_INTERFACE,
                                       "Activate", GLib.Variant("(ii)", (700, 700)), None,
                                       Gio.DBusCallFlags.NONE, 5000, None, None)
                self.desk.bus.flush_sync(None)
                os.kill(self.app.pid, signal.SIGCONT)
                item.get("Title")  # answered once both clicks are handled
                time.sleep(0.3)  # the window manager's late answer
            finally:
                os.kill(wm.pid, signal.SIGCONT)
            wait_until(lambda: self.desk.focused_window() == panel, 10, "the panel focused again")
            self.assertTrue(self.desk.window_state(panel)[0], "the panel shown")
        finally:
            watcher.stop()

    def test_quit_from_the_menu_ends_the_app_with_status_0(self):
        # A right click: a real host's ContextMenu call (lxqt-panel), or the
        # XEmbed icon's own button event (tint2).
        def embedded_once():
            icon = wait_until(self.desk.embedded_icon, 30, "the XEmbed icon")
            # One window offered: tint2, offered one that is gone a moment
            # later, errs on the next one too and can drop it under a click.
            with open(self.hosts.log_path) as log:
                offers = re.findall(r"add_icon: (\d+) \(Brindlewick\)", log.read())
            self.assertEqual(len(offers), 1, f"windows offered to tint2: {offers}")
            return icon

        cases = [
            ("tint2 (XEmbed)", self.hosts.tint2, "menu-tint2.png", embedded_once),
            ("lxqt-panel (StatusNotifierItem)", self.hosts.lxqt_panel, "menu-lxqt-panel.png",
             lambda: self.shown_in(BOTTOM_BAR, "lxqt-panel")),
        ]
        for name, start, screenshot, icon in cases:
            with self.subTest(host=name):
                host = start()
                try:
                    self.start_app()
                    x, y, w, h = icon()
                    subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2),
                                    "click", "3"], env=self.env, check=True)
                    wait_until(self.desk.menu, 10, "the tray menu")
                    self.shot(screenshot)
                    self.desk.choose_from_menu("Quit")
                    self.assertEqual(self.app.wait(10), 0)
                finally:
                    # One app per session: one left running would take the
                    # next case's launch for a second one.
                    desktop.stop_process(self.app)
                    self.hosts.stop(host)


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
