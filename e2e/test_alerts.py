#!/usr/bin/python3
"""Alerts reach the desktop: the real app on a private display and session
bus with a stand-in notification service (org.freedesktop.Notifications),
a collector whose Claude Code 5 h window goes past 80 % and then 95 %, and a
daily budget. Each is told once, across restarts of the app.

usage: test_alerts.py --app build/brindlewick
"""
import argparse
import json
import os
import shutil
import stat
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402
from desktop import pump, wait_until  # noqa: E402

APP = None

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>
"""

# Prints the stats the test last wrote.
FAKE_COLLECTOR = """#!/bin/sh
case "$1" in
  stats) cat "$HOME/stats.json" ;;
  *) exit 2 ;;
esac
"""


class FakeNotifications:
    """Owns org.freedesktop.Notifications and records every Notify."""

    def __init__(self, bus):
        self.bus = bus
        self.shown = []
        info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
        self.registration = bus.register_object("/org/freedesktop/Notifications", info,
                                                self._on_call, None, None)
        acquired = []
        self.owner_id = Gio.bus_own_name_on_connection(
            bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
            lambda *_: acquired.append(True), None)
        wait_until(lambda: acquired, 10, "the notification service's bus name")

    def _on_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "Notify":
            app, _, icon, summary, body, actions, hints, timeout = params.unpack()
            self.shown.append({"app": app, "icon": icon, "summary": summary, "body": body})
            invocation.return_value(GLib.Variant("(u)", (len(self.shown),)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "test", "0", "1.2")))


def write_executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class AlertsTest(unittest.TestCase):
    def setUp(self):
        self.desk = desktop.Desktop()
        self.watcher = desktop.FakeWatcher(self.desk.bus)
        self.watcher.start()
        self.notices = FakeNotifications(self.desk.bus)
        root = self.desk.dir
        self.home = os.path.join(root, "home")
        os.makedirs(os.path.join(self.home, ".varnel"))
        app_dir = os.path.join(root, "app")
        os.mkdir(app_dir)
        self.app = os.path.join(app_dir, "brindlewick")
        shutil.copy2(APP, self.app)
        write_executable(os.path.join(app_dir, "varnel"), FAKE_COLLECTOR)
        self.env = dict(self.desk.env, HOME=self.home,
                        VARNEL_WEB_BASE="http://127.0.0.1:9", VARNEL_CONVEX_URL="http://127.0.0.1:9")
        self.process = None
        self.labels = desktop.record_labels(self.desk.bus)

    def tearDown(self):
        if self.process:
            desktop.stop_process(self.process)
        self.desk.close()

    def write_stats(self, used):
        now_ms = int(time.time() * 1000)
        stats = {"today": {"tokens": 1500, "cost": 0.5, "records": 3}, "days": [{"day": "2026-12-18", "tokens": 1500}],
                 "bySource": [], "total": {"tokens": 1500},
                 "limits": {"claudeWindows": [{"kind": "5h", "minutes": 300, "usedPercent": used,
                                               "resetsAt": now_ms + 3_600_000, "resetsLocal": "2026-12-18T15:00",
                                               "observedAt": now_ms, "passed": False}],
                            "codex": [], "claude": None}}
        with open(os.path.join(self.home, "stats.json"), "w") as f:
            json.dump(stats, f)

    def run_app_once(self):
        """Starts the app, waits for its first title refresh (the page reads
        the stats too, so the label tells), and stops it."""
        del self.labels[:]
        self.process = subprocess.Popen([self.app], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_until(lambda: "1.5K dev" in self.labels, 30, "the title's refresh")
        pump(1.0)  # the notification's call on the bus
        desktop.stop_process(self.process)
        self.process = None

    def summaries(self):
        return [n["summary"] for n in self.notices.shown]

    def test_each_threshold_and_the_budget_once_across_restarts(self):
        with open(os.path.join(self.home, ".varnel", "desktop-alerts-dev.json"), "w") as f:
            f.write('{"enabled":true,"dailyBudget":{"tokens":1000}}')
        self.write_stats(85)
        self.run_app_once()
        self.assertEqual(self.summaries(), ["Claude Code limit 80 % used", "Daily budget reached"])
        first = self.notices.shown[0]
        self.assertEqual(first["app"], "Brindlewick")
        self.assertTrue(first["body"].startswith("Claude Code 5 h: 85 %, resets "), first["body"])
        self.assertEqual(self.notices.shown[1]["body"], "Today: 1.5K of 1K tokens")

        self.run_app_once()
        self.assertEqual(len(self.notices.shown), 2, "told once, a restart included")

        self.write_stats(96)
        self.run_app_once()
        self.assertEqual(self.summaries()[2:], ["Claude Code limit 95 % used"])

    def test_an_alert_waits_for_a_notification_service_to_start(self):
        Gio.bus_unown_name(self.notices.owner_id)
        self.notices.bus.unregister_object(self.notices.registration)
        pump(0.5)
        self.write_stats(85)
        self.process = subprocess.Popen([self.app], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_until(lambda: "1.5K dev" in self.labels, 30, "the title's refresh")
        pump(1.0)  # the call that finds no service
        self.notices = FakeNotifications(self.desk.bus)
        wait_until(lambda: self.notices.shown, 10, "the alert, once a service is there")
        self.assertEqual(self.summaries(), ["Claude Code limit 80 % used"])

    def test_nothing_when_alerts_are_off(self):
        with open(os.path.join(self.home, ".varnel", "desktop-alerts-dev.json"), "w") as f:
            f.write('{"enabled":false,"dailyBudget":{"tokens":1000}}')
        self.write_stats(99)
        self.run_app_once()
        self.assertEqual(self.notices.shown, [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    args, rest = parser.parse_known_args()
    APP = os.path.abspath(args.app)
    unittest.main(argv=[sys.argv[0]] + rest)
