"""A private desktop for the app: a virtual X display, a session bus of its
own and a stand-in tray (org.kde.StatusNotifierWatcher) on that bus.

Used by the end-to-end test and by scripts/run-app. Needs Debian's python3
with python3-gi (GLib and Gio introspection) and python3-xlib, Xvfb,
dbus-daemon and ImageMagick's import.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from collections import namedtuple

import gi
from Xlib import X, error
from Xlib import display as xdisplay

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

ITEM_INTERFACE = "org.kde.StatusNotifierItem"
ITEM_PATH = "/StatusNotifierItem"
WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg name="service" type="s" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def pump(seconds=0.0):
    """Runs this process's GLib loop for a while (D-Bus replies, signals)."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while context.pending():
            context.iteration(False)
        if time.monotonic() >= end:
            return
        time.sleep(0.005)


def wait_until(predicate, timeout, what):
    end = time.monotonic() + timeout
    while True:
        pump()
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.01)


def tray_item_owner(bus, watcher, timeout=60):
    """The process of the app whose tray item registered last: WebKitWebDriver
    starts the app and keeps its process to itself, the bus tells which it is."""
    sender, _ = wait_until(lambda: watcher.items and watcher.items[-1], timeout, "the tray item")
    return bus.call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", GLib.Variant("(s)", (sender,)),
        GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]


def quit_driven_app(driver, pid):
    """Quits the app the driver started, and kills it if it lingers."""
    driver.quit_app()
    try:
        wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 10, "the app to quit")
    except TimeoutError:
        os.kill(pid, 9)


class Desktop:
    """Xvfb on a free display number plus a private session bus."""

    def __init__(self, width=1280, height=800):
        self.dir = tempfile.mkdtemp(prefix="brindlewick-desktop-")
        self.size = (width, height)
        self.processes = []
        self._x = None
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_fd)
        self.processes.append(xvfb)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

        bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.processes.append(bus)
        self.bus_address = bus.stdout.readline().strip()
        bus.stdout.close()
        if not self.bus_address:
            raise RuntimeError("dbus-daemon did not start")

        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = dict(os.environ)
        self.env.update({
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "XDG_RUNTIME_DIR": runtime,
            "GDK_BACKEND": "x11",
            # WebKit draws nothing under Xvfb in compositing mode.
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "NO_AT_BRIDGE": "1",
        })
        self.env.pop("WAYLAND_DISPLAY", None)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.bus_address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def close(self):
        if self._x is not None:
            self._x.close()
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pointer(self):
        """(x, y) of the pointer on the screen."""
        out = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=self.env,
                             capture_output=True, text=True, check=True).stdout
        where = dict(line.split("=", 1) for line in out.split())
        return int(where["X"]), int(where["Y"])

    def window_under_pointer(self):
        """The id of the root window's child under the pointer (a framed
        window's frame), as window_ids writes ids."""
        if self._x is None:
            self._x = xdisplay.Display(self.display)
        child = self._x.screen().root.query_pointer().child
        return hex(child.id) if child else None

    def move_pointer(self, x, y):
        """Puts the pointer at a screen position and waits until it is there.
        (xdotool's own --sync waits some 15 s for a motion when the pointer
        is there already.)"""
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], env=self.env, check=True)
        wait_until(lambda: self.pointer() == (x, y), 10, f"the pointer at {x}, {y}")

    def grey_levels(self, x, y, width, height):
        """Mean, standard deviation and maximum of the screen's grey levels
        (0..1) in a rectangle, as the X server holds them."""
        shot = os.path.join(self.dir, "grey.png")
        self.screenshot(shot)
        out = subprocess.run(
            ["convert", shot, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-colorspace",
             "Gray", "-format", "%[fx:mean] %[fx:standard_deviation] %[fx:maxima]", "info:"],
            capture_output=True, text=True, check=True).stdout
        mean, deviation, maximum = map(float, out.split())
        return {"mean": mean, "sd": deviation, "max": maximum}

    def region(self, x, y, width, height):
        """The screen's pixels in a rectangle, straight from the X server
        (a few milliseconds, where a screenshot takes a tenth of a second)."""
        if self._x is None:
            self._x = xdisplay.Display(self.display)
        # The colour planes only: a window of another depth leaves the rest
        # unlike the root's.
        return self._x.screen().root.get_image(x, y, width, height, X.ZPixmap,
                                               0x00FFFFFF).data

    def first_look(self, before, x, y, width, height, timeout=10):
        """Grey levels (mean, sd, as grey_levels) of the first state of a
        rectangle that differs from `before` (its region() earlier): what a
        user sees the moment something shows there."""
        end = time.monotonic() + timeout
        while (now := self.region(x, y, width, height)) == before:
            if time.monotonic() > end:
                raise TimeoutError(f"nothing showed in {width}x{height}+{x}+{y} within {timeout} s")
        return grey_of(now)

    def crop(self, path, x, y, width, height):
        """A screenshot of one rectangle of the screen."""
        shot = os.path.join(self.dir, "crop.png")
        self.screenshot(shot)
        subprocess.run(["convert", shot, "-crop", f"{width}x{height}+{x}+{y}", "+repage", path],
                       check=True)

    def windows(self):
        """Every window on the display, x and y absolute. The walk takes many
        requests, so it runs under a server grab: the listing is one moment of
        the display, with no window gone or moved halfway through it."""
        if self._x is None:
            self._x = xdisplay.Display(self.display)
        x = self._x
        root = x.screen().root
        net_name = x.intern_atom("_NET_WM_NAME")
        utf8 = x.intern_atom("UTF8_STRING")
        found = []
        x.grab_server()
        try:
            walk = [(child, True) for child in root.query_tree().children]
            while walk:
                window, top = walk.pop()
                # A client that disconnects takes its windows with it, held
                # server or not: such a window is left out.
                try:
                    geometry = window.get_geometry()
                    origin = window.translate_coords(root, 0, 0)
                    name = window.get_full_text_property(net_name, utf8) or window.get_wm_name()
                    entry = Window(
                        window.id, top, name if isinstance(name, str) else None,
                        window.get_wm_class(),
                        window.get_attributes().map_state == X.IsViewable,
                        -origin.x - geometry.border_width, -origin.y - geometry.border_width,
                        geometry.width, geometry.height)
                    children = window.query_tree().children
                except (error.BadWindow, error.BadDrawable):
                    continue
                found.append(entry)
                walk.extend((child, False) for child in children)
        finally:
            x.ungrab_server()
            x.sync()
        return found

    def window_ids(self, name):
        """The ids of the top-level windows called name (as xprop and xdotool
        write ids), largest first. GTK also keeps a small unmapped leader
        window per app."""
        found = [w for w in self.windows() if w.top and w.name == name]
        return [hex(w.id) for w in sorted(found, key=lambda w: w.width * w.height, reverse=True)]

    def window_id(self, name):
        """The id of the largest top-level window called name, or None."""
        return next(iter(self.window_ids(name)), None)

    def window(self, name):
        """(mapped, x, y, width, height) of the largest top-level window called
        name, or None. GTK also keeps a small unmapped leader window per app."""
        found = [w for w in self.windows() if w.top and w.name == name]
        if not found:
            return None
        w = max(found, key=lambda w: w.width * w.height)
        return (w.viewable, w.x, w.y, w.width, w.height)

    def window_state(self, wid):
        """(mapped, x, y, width, height) of a window by its id, also once a
        window manager has framed it, or None once it is gone."""
        found = [w for w in self.windows() if hex(w.id) == wid]
        return (found[0].viewable, found[0].x, found[0].y, found[0].width,
                found[0].height) if found else None

    def click(self, x, y, button=1):
        """A press and release of a mouse button at a screen position."""
        self.move_pointer(x, y)
        subprocess.run(["xdotool", "click", str(button)], env=self.env, check=True)

    def focused_window(self):
        """The id of the window with the keyboard focus, as window_ids writes ids."""
        out = subprocess.run(["xdotool", "getwindowfocus"], env=self.env, capture_output=True,
                             text=True).stdout.strip()
        return hex(int(out)) if out.isdigit() else None

    def key(self, name):
        """A key pressed and released, as xdotool names it, for the focused window."""
        subprocess.run(["xdotool", "key", name], env=self.env, check=True)

    def menu(self):
        """(x, y, width, height) of the app's tray menu while it is up, or None."""
        found = self.window("Brindlewick menu")
        return found[1:] if found and found[0] else None

    def choose_from_menu(self, entry):
        """Clicks an entry of the tray menu that is up: Open, Sync now, or
        Quit below the separator."""
        x, y, w, h = wait_until(self.menu, 10, "the tray menu")
        at = {"Open": 0.2, "Sync now": 0.5, "Quit": 0.8}[entry]
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + int(h * at)),
                        "sleep", "0.2", "click", "1"], env=self.env, check=True)

    def embedded_icon(self):
        """(x, y, width, height) of the app's XEmbed icon inside a tray, or None
        (also while it waits, unembedded, as a child of the root window, and
        between the tray taking it in and mapping it, when a click is lost). The
        panel, once a window manager has framed it, is no top-level window
        either, but a far larger one."""
        found = [w for w in self.windows() if not w.top and w.viewable and w.name == "Brindlewick"
                 and w.wm_class == ("brindlewick", "brindlewick") and 1 < w.width <= 128]
        return (found[0].x, found[0].y, found[0].width, found[0].height) if found else None


Window = namedtuple("Window", "id top name wm_class viewable x y width height")


def grey_of(pixels, step=7):
    """Mean and standard deviation (0..1) of the grey levels of BGRX pixels,
    every `step`-th pixel of them."""
    greys = [(0.114 * pixels[i] + 0.587 * pixels[i + 1] + 0.299 * pixels[i + 2]) / 255
             for i in range(0, len(pixels) - 3, 4 * step)]
    mean = sum(greys) / len(greys)
    return {"mean": mean, "sd": (sum((g - mean) ** 2 for g in greys) / len(greys)) ** 0.5}


class FakeWatcher:
    """Owns org.kde.StatusNotifierWatcher and records the items that register."""

    def __init__(self, bus):
        self.bus = bus
        self.items = []
        self.gets = []  # the names of the properties read, in order
        self.owner_id = 0
        self.registration = 0
        self.info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]

    def start(self, serve_late=False):
        """serve_late: take the name first and serve the object only once a
        registration has been refused for want of it, as some real watchers
        do by accident of timing."""
        refused = []
        calls = {}

        def watch(connection, message, incoming):
            if incoming and message.get_member() == "RegisterStatusNotifierItem":
                calls[message.get_serial()] = True
            elif (not incoming and message.get_message_type() == Gio.DBusMessageType.ERROR
                  and message.get_reply_serial() in calls):
                refused.append(message.get_error_name())
            return message

        if serve_late:
            filter_id = self.bus.add_filter(watch)
        else:
            self._serve()
        acquired = []
        self.owner_id = Gio.bus_own_name_on_connection(
            self.bus, WATCHER_NAME, Gio.BusNameOwnerFlags.NONE,
            lambda *_: acquired.append(True), None)
        wait_until(lambda: acquired, 10, "the watcher's bus name")
        if serve_late:
            wait_until(lambda: refused, 30, "a registration refused before the watcher serves")
            self.bus.remove_filter(filter_id)
            self._serve()

    def _serve(self):
        self.registration = self.bus.register_object(
            WATCHER_PATH, self.info, self._on_call, self._on_get, None)

    def stop(self):
        Gio.bus_unown_name(self.owner_id)
        self.bus.unregister_object(self.registration)
        self.owner_id = self.registration = 0
        pump(0.1)

    def _on_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            self.items.append((sender, service))
            connection.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (service,)))
        invocation.return_value(None)

    def host_registered(self):
        self.bus.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierHostRegistered", None)

    def _on_get(self, connection, sender, path, interface, name):
        self.gets.append(name)
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [service for _, service in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None


class Item:
    """The app's StatusNotifierItem as a tray host sees it."""

    def __init__(self, bus, service):
        self.bus = bus
        self.service = service

    def get(self, name):
        reply = self.bus.call_sync(self.service, ITEM_PATH, "org.freedesktop.DBus.Properties",
                                   "Get", GLib.Variant("(ss)", (ITEM_INTERFACE, name)),
                                   GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def call(self, method, *args, signature="(ii)"):
        self.bus.call_sync(self.service, ITEM_PATH, ITEM_INTERFACE, method,
                           GLib.Variant(signature, args), None, Gio.DBusCallFlags.NONE, 5000, None)


def record_labels(bus):
    """Every XAyatanaNewLabel label sent on the bus from now on, in order."""
    labels = []
    bus.signal_subscribe(None, ITEM_INTERFACE, "XAyatanaNewLabel", ITEM_PATH, None,
                         Gio.DBusSignalFlags.NONE,
                         lambda *args: labels.append(args[5].unpack()[0]))
    return labels


def stop_process(process, timeout=5):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
