"""The few W3C WebDriver calls the end-to-end test makes, over plain HTTP."""
import json
import os
import subprocess
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    pass


def listening_port(pid):
    """The IPv4 TCP port that process pid listens on, or None while it has none."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return None
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    with open(f"/proc/{pid}/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                return int(fields[1].rsplit(":", 1)[1], 16)
    return None


class WebDriver:
    """WebKitWebDriver driving one app started with `binary args...`."""

    def __init__(self, env, binary, args):
        # Port 0: the driver binds a free port itself, read back from /proc. A
        # port picked here and handed over could be taken by another program
        # before the driver binds it, and the driver then serves nothing.
        self.process = subprocess.Popen(["WebKitWebDriver", "--port=0"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 20
        while (port := listening_port(self.process.pid)) is None:
            if self.process.poll() is not None:
                raise WebDriverError(f"WebKitWebDriver exited with status {self.process.returncode}")
            if time.monotonic() > end:
                self.close()
                raise WebDriverError("WebKitWebDriver did not listen within 20 s")
            time.sleep(0.05)
        self.port = port
        self.base = f"http://127.0.0.1:{self.port}"
        caps = {"webkitgtk:browserOptions": {"binary": binary, "args": args}}
        value = self._request("POST", "/session", {"capabilities": {"alwaysMatch": caps}})
        self.session = f"/session/{value['sessionId']}"

    def _request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            raise WebDriverError(error.read().decode(errors="replace")) from None

    def execute(self, script, *args):
        return self._request("POST", self.session + "/execute/sync",
                             {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self._request("POST", self.session + "/execute/async",
                             {"script": script, "args": list(args)})

    def invoke(self, name, args=None):
        """The page's own call; ("ok", JSON text) or ("error", message, is an Error)."""
        return self.execute_async(
            """const [name, args, done] = arguments;
               window.brindlewick.invoke(name, args).then(
                 (value) => done(['ok', JSON.stringify(value)]),
                 (error) => done(['error', error.message, error instanceof Error]));""",
            name, args)

    def quit_app(self):
        """Asks the app to quit; it may be gone before the driver hears back."""
        try:
            self.execute("window.brindlewick.invoke('quit', {});")
        except WebDriverError:
            pass

    def url(self):
        return self._request("GET", self.session + "/url")

    def refresh(self):
        """Reloads the page and returns once the new one has loaded: a script
        run by a reload of its own may meet the old page as it unloads."""
        self._request("POST", self.session + "/refresh", {})

    def window_handles(self):
        """The app's views the driver can reach, by handle."""
        return self._request("GET", self.session + "/window/handles")

    def switch_to_window(self, handle):
        self._request("POST", self.session + "/window", {"handle": handle})

    def click(self, css):
        found = self._request("POST", self.session + "/element",
                              {"using": "css selector", "value": css})
        self._request("POST", f"{self.session}/element/{found[ELEMENT_KEY]}/click", {})

    def keys(self, *keys):
        """Presses and releases each key in turn, as the keyboard would."""
        pressed = []
        for key in keys:
            pressed += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        self._request("POST", self.session + "/actions",
                      {"actions": [{"type": "key", "id": "keyboard", "actions": pressed}]})

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
