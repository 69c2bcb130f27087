"""Real tray hosts from Debian on a private desktop (see desktop.py): a
StatusNotifierWatcher, StatusNotifierItem hosts and XEmbed trays, each
started, restarted and stopped by the test.
"""
import os
import re
import subprocess
from collections import Counter

from gi.repository import Gio, GLib

import desktop

# A panel with nothing but its notification area, so that every light mark
# on it is the app's icon; empty stretches either side put the icon in the
# middle of the bar, away from the screen's edges that a panel is kept inside.
XFCE_PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="{size}"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
        <value type="int" value="3"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray"/>
    <property name="plugin-3" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
  </property>
</channel>
"""

LXQT_PANEL_CONF = """[General]
panels=panel1

[panel1]
plugins=statusnotifier
position=Bottom
panelSize=32
iconSize=22
width=100
width-percent=true
alignment=0

[statusnotifier]
type=statusnotifier
"""

TINT2RC = """
rounded = 0
border_width = 0
background_color = {colour} 100
border_color = #000000 0

panel_items = S
panel_size = 100% {size}
panel_position = top center horizontal
panel_background_id = 1
panel_layer = top
strut_policy = follow_size
systray_padding = 4 2 4
systray_background_id = 0
systray_icon_size = {icon}
"""


class Hosts:
    """Starts host programs with the desktop's environment and stops them,
    in reverse order, at close. Their output goes to a log in the desktop's
    folder, which a failing test prints."""

    def __init__(self, desk):
        self.desk = desk
        self.running = []
        self.log_path = os.path.join(desk.dir, "hosts.log")
        self.env = dict(desk.env, HOME=os.path.join(desk.dir, "host-home"),
                        XDG_CONFIG_HOME=os.path.join(desk.dir, "host-config"))
        os.makedirs(self.env["XDG_CONFIG_HOME"], exist_ok=True)

    def start(self, *argv):
        with open(self.log_path, "a") as log:
            log.write(f"---- {' '.join(argv)}\n")
            log.flush()
            process = subprocess.Popen(list(argv), env=self.env, stdout=log, stderr=log,
                                       stdin=subprocess.DEVNULL, start_new_session=True)
        self.running.append(process)
        return process

    def stop(self, process):
        desktop.stop_process(process)
        self.running.remove(process)

    def close(self):
        for process in reversed(list(self.running)):
            self.stop(process)

    def exited(self):
        """The started hosts that have ended, with how: a host that dies
        under a test reads as an icon never drawn otherwise."""
        return [f"{p.args[0]} ended with status {p.returncode}"
                for p in self.running if p.poll() is not None]

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def config_file(self, relative, text):
        path = os.path.join(self.env["XDG_CONFIG_HOME"], relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    # ---- the hosts ----

    def watcher(self):
        """status-notifier-watcher: takes its bus name before it serves its
        object. Returned once it serves, since gtk-sni-tray-standalone
        started before that exits at once (items, the app among them, cope)."""
        process = self.start("status-notifier-watcher")
        desktop.wait_until(lambda: registered_items(self.desk.bus) is not None, 10,
                           "status-notifier-watcher serving")
        return process

    def sni_bar(self, colour):
        """gtk-sni-tray-standalone: a bar of StatusNotifierItem icons along the bottom."""
        return self.start("gtk-sni-tray-standalone", "--bottom", "--end", "--size", "32",
                          "--color", colour)

    def xfce_panel(self, size=32):
        """xfce4-panel with only its notification area (StatusNotifierItem and
        XEmbed) along the top, under xfwm4. Its settings daemon runs with this
        environment, not the bus's, so that it reads the panel layout here."""
        self.config_file("xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml",
                         XFCE_PANEL_XML.format(size=size))
        started = []
        if not any(p.args[0].endswith("xfconfd") for p in self.running):
            started.append(self.start("/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"))
            started.append(self.start("xfwm4", "--compositor=off"))
        started.append(self.start("xfce4-panel", "--disable-wm-check"))
        return started[-1]

    def lxqt_panel(self):
        """lxqt-panel with only its status notifier (StatusNotifierItem),
        along the bottom, under openbox. It asks items for their menu with
        ContextMenu, where xfce4-panel shows its own."""
        self.config_file("lxqt/panel.conf", LXQT_PANEL_CONF)
        self.window_manager()
        return self.start("lxqt-panel")

    def window_manager(self):
        """The window manager running, else openbox started and managing.
        A bar that maps its window while openbox is still starting can lose
        the repaint that shows a newly added icon, so the bar starts after
        openbox runs its startup command: that comes once it has taken over
        the screen and managed the windows already there."""
        running = [p for p in self.running if p.args[0] in ("openbox", "xfwm4")]
        if running:
            return running[0]
        ready = os.path.join(self.desk.dir, "openbox-ready")
        process = self.start("openbox", "--startup", f"touch {ready}")
        desktop.wait_until(lambda: os.path.exists(ready) or process.poll() is not None, 30,
                           "openbox managing the screen")
        if process.poll() is not None:
            raise RuntimeError(f"openbox ended with status {process.returncode}")
        return process

    def tint2(self, colour="#d8d8d8", size=30, icon=24):
        """tint2 with only its XEmbed notification area, along the top, under
        openbox: without a window manager tint2 waits 15 s for one."""
        rc = self.config_file("tint2/brindlewick-test.tint2rc",
                              TINT2RC.format(colour=colour, size=size, icon=icon))
        self.window_manager()
        return self.start("tint2", "-c", rc)


def registered_items(bus):
    """The watcher's RegisteredStatusNotifierItems, or None without a watcher."""
    try:
        reply = bus.call_sync(desktop.WATCHER_NAME, desktop.WATCHER_PATH,
                              "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", (desktop.WATCHER_NAME,
                                                    "RegisteredStatusNotifierItems")),
                              GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 2000, None)
    except GLib.Error:
        return None
    return reply.unpack()[0]


def work_area(desk):
    """(x, y, width, height) of the screen less the bars, as the window
    manager publishes it once a bar has taken its room."""
    def published():
        out = subprocess.run(["xprop", "-display", desk.display, "-root", "_NET_WORKAREA"],
                             capture_output=True, text=True).stdout
        found = re.search(r"= (\d+), (\d+), (\d+), (\d+)", out)
        area = found and tuple(map(int, found.groups()))
        return area and area[2:] != desk.size and area
    return desktop.wait_until(published, 10, "the work area less the bar")


def marks(desk, rect, shot):
    """What is drawn on an otherwise empty bar: the pixels of a screen
    rectangle that stand out from its commonest colour, as (count, bounding
    box (x, y, width, height) in screen coordinates or None)."""
    x, y, w, h = rect
    desk.screenshot(shot)
    raw = subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8",
                          "rgb:-"], capture_output=True, check=True).stdout
    pixels = [raw[i:i + 3] for i in range(0, w * h * 3, 3)]
    background = Counter(pixels).most_common(1)[0][0]
    found = [(i % w, i // w) for i, p in enumerate(pixels)
             if sum(abs(a - b) for a, b in zip(p, background)) > 96]
    if not found:
        return 0, None
    xs = [p[0] for p in found]
    ys = [p[1] for p in found]
    return len(found), (x + min(xs), y + min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)


def icons_drawn(desk, bar, shot):
    """The bounding box of the icons drawn on a bar, or None while what
    stands out there is no row of a few icons: nothing yet, or a bar still
    being drawn, whose half-painted background stands out whole."""
    count, box = marks(desk, bar, shot)
    return count >= 20 and box[2] <= 4 * box[3] and box
