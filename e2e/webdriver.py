"""The few W3C WebDriver calls the end-to-end test makes, over plain HTTP."""
import json
import socket
import subprocess
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """WebKitWebDriver driving one app started with `binary args...`."""

    def __init__(self, env, binary, args):
        self.port = free_port()
        self.process = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        end = time.monotonic() + 20
        while True:
            try:
                self._request("GET", "/status")
                break
            except (OSError, WebDriverError):
                if time.monotonic() > end:
                    raise
                time.sleep(0.1)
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

    def click(self, css):
        found = self._request("POST", self.session + "/element",
                              {"using": "css selector", "value": css})
        self._request("POST", f"{self.session}/element/{found[ELEMENT_KEY]}/click", {})

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
