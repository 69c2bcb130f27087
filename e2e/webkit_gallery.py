#!/usr/bin/python3
"""The panel's states as the real app shows them (WebKitGTK, the desktop's
fonts), in English and Arabic, as screenshots in one folder: the
counterpart of the page gallery (npm run gallery), which uses Chromium.

The app runs on a private display and bus with a fake collector whose
answer a file in its home chooses, a browser opener that opens nothing,
and the page's stand-in account service (panel/dev/service.mjs) on
loopback, which is stopped for the states where the account is out of
reach. Files are named webkit-<state>.<language>.png, beside the Chromium
ones. Cancelling a sign-in is checked on the way: the app must close the
listener the browser would have called back. Narrow panels are the
Chromium gallery's: the app's window keeps its 360 px.

usage: webkit_gallery.py --app build/brindlewick --out build/panel/gallery
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
from desktop import stop_process, wait_until  # noqa: E402
from webdriver import WebDriver, WebDriverError  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAND_IN = os.path.join(ROOT, "panel", "dev", "service.mjs")

STATS = {
    "today": {"tokens": 1234567, "records": 1234},
    "days": [{"day": f"2025-04-{d:02d}", "tokens": 400000 + (d * 97531) % 900000} for d in range(1, 31)],
    "bySource": [{"name": "Work", "tool": "claude_code", "tokens": 2500000},
                 {"name": "", "tool": "codex", "tokens": 900000},
                 {"name": "", "tool": "gemini_cli", "tokens": 610000},
                 {"name": "", "tool": "qwen_code", "tokens": 320000},
                 {"name": "", "tool": "opencode", "tokens": 240000},
                 {"name": "", "tool": "kimi_cli", "tokens": 130000},
                 {"name": "", "tool": "droid", "tokens": 90000}],
    "total": {"tokens": 4790000},
}

# 1e15 tokens and names far longer than their column.
HUGE = {
    "today": {"tokens": 10**15, "records": 123456789012},
    "days": [{"day": f"2025-04-{d:02d}", "tokens": d * 33 * 10**12} for d in range(1, 31)],
    "bySource": [{"name": "A source with a name far too long to fit in its column", "tool": "claude_code",
                  "tokens": 999 * 10**12},
                 {"name": "مصدر باسم عربي طويل جدًا لا يتسع له العمود", "tool": "codex", "tokens": 10**15}],
    "total": {"tokens": 2 * 10**15},
}

LONG_FAILURE = ("varnel: cannot read /home/ada/projects/clients/very-long-client-name/sessions/2025/04/"
                "session-0f3c9a.jsonl: Permission denied (os error 13); 214 other files were skipped for "
                "the same reason, see varnel --verbose for the whole list")

# What the collector answers follows $HOME/stats-mode.
COLLECTOR = f"""#!/bin/sh
case "$(cat "$HOME/stats-mode" 2>/dev/null)" in
  garbage) echo 'warning: cache rebuilt' ;;
  crash) echo 'varnel: cannot read /home/ada/.claude: Permission denied' >&2; exit 1 ;;
  long-crash) echo '{LONG_FAILURE}' >&2; exit 1 ;;
  huge) cat "$HOME/huge.json" ;;
  limits) cat "$HOME/limits.json" ;;
  *) cat "$HOME/stats.json" ;;
esac
"""

# The browser opener: notes the device page's address and opens nothing, so
# the sign-in waits until it is cancelled.
OPENER = """#!/bin/sh
printf '%s' "$1" > "$HOME/opened"
"""

SOURCES = [
    {"name": "Work", "tool": "claude_code", "dir": "~/.claude", "token": "tok_live_ABCDEFGH12345678wxyz"},
    {"name": "Codex", "tool": "codex", "dir": "~/.codex", "token": ""},
    {"name": "", "tool": "opencode", "dir": "~/.local/share/opencode", "token": ""},
]


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def start_stand_in(port=0):
    process = subprocess.Popen(["node", STAND_IN, "--port", str(port)], stdout=subprocess.PIPE, text=True)
    first = process.stdout.readline()  # "account service on http://127.0.0.1:PORT"
    if not first.startswith("account service on "):
        stop_process(process)
        raise RuntimeError(f"the stand-in account service did not start: {first!r}")
    return process, first.split()[-1]


def set_account_locale(account, locale):
    # Signed in, the page takes the account's language, so the account must
    # speak the language being photographed.
    request = urllib.request.Request(
        account + "/api/mutation", method="POST",
        data=json.dumps({"path": "users:setLocale", "args": [{"locale": locale}]}).encode(),
        headers={"content-type": "application/json", "authorization": "Bearer t1"})
    urllib.request.urlopen(request, timeout=10).read()


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    os.makedirs(options.out, exist_ok=True)

    stand_in, account = start_stand_in()
    desk = desktop.Desktop(1280, 800)
    watcher = desktop.FakeWatcher(desk.bus)
    watcher.start()
    driver = None
    try:
        home = os.path.join(desk.dir, "home")
        varnel_dir = os.path.join(home, ".varnel")
        os.makedirs(varnel_dir)
        write(os.path.join(home, "stats.json"), json.dumps(STATS))
        write(os.path.join(home, "huge.json"), json.dumps(HUGE))
        # Claude Code's own windows (its status line's) over Codex's week and
        # the block estimated from the logs.
        now_ms = int(time.time() * 1000)
        window = lambda kind, minutes, used, resets_in: {  # noqa: E731
            "kind": kind, "minutes": minutes, "usedPercent": used, "resetsAt": now_ms + resets_in,
            "resetsLocal": None, "observedAt": now_ms - 60000, "passed": False}
        write(os.path.join(home, "limits.json"), json.dumps(dict(STATS, limits={
            "claudeWindows": [window("5h", 300, 83, 9_000_000), window("week", 10080, 41, 300_000_000)],
            "codex": [window("week", 10080, 12, 200_000_000)],
            "claude": {"start": now_ms - 7_200_000, "end": now_ms + 10_800_000, "tokens": 1234567,
                       "perMinute": 8123, "projected": 2700000, "lastAt": now_ms - 240000}})))
        config_path = os.path.join(varnel_dir, "config.json")
        app_dir = os.path.join(desk.dir, "app")
        bin_dir = os.path.join(desk.dir, "bin")
        os.mkdir(app_dir)
        os.mkdir(bin_dir)
        app = os.path.join(app_dir, "brindlewick")
        shutil.copy2(options.app, app)
        write(os.path.join(app_dir, "varnel"), COLLECTOR, 0o755)
        write(os.path.join(bin_dir, "xdg-open"), OPENER, 0o755)
        # The footer's age: the collector last synced seven minutes ago.
        state_file = os.path.join(varnel_dir, "state.json")
        write(state_file, "{}")

        env = dict(desk.env)
        env.update({"HOME": home, "VARNEL_WEB_BASE": account, "VARNEL_CONVEX_URL": account,
                    "PATH": bin_dir + os.pathsep + env.get("PATH", ""),
                    "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                    "XDG_CACHE_HOME": os.path.join(home, ".cache")})
        # The app's standard error holds the page's console, where WebKit
        # reports the loads the page's policy refuses.
        console = os.path.join(desk.dir, "app.err")
        wrapper = os.path.join(app_dir, "run")
        write(wrapper, f'#!/bin/sh\nexec "{app}" "$@" 2> "{console}"\n', 0o755)
        driver = WebDriver(env, wrapper, ["--automation"])
        item = desktop.Item(desk.bus, wait_until(lambda: watcher.items and watcher.items[-1], 30,
                                                 "the tray item")[1])
        item.call("Activate", 700, 700)
        wait_until(lambda: (w := desk.window("Brindlewick")) and w[0], 10, "the panel")

        def until(script, what, timeout=20):
            def holds():
                try:
                    return driver.execute(script)
                except WebDriverError:
                    return False  # asked while the page was being replaced
            return wait_until(holds, timeout, what)

        def reload(locale):
            synced = time.time() - 7 * 60
            os.utime(state_file, (synced, synced))
            # The mark tells the reloaded page from the one it replaces.
            try:
                driver.execute(f"window.__replaced = true; localStorage.setItem('brindlewick.locale', '{locale}');"
                               "setTimeout(() => location.reload());")
            except WebDriverError:
                pass  # the page went before the call could answer
            until(f"return !window.__replaced && document.documentElement.lang === '{locale}'"
                  " && !!document.querySelector('.footer')", "the page after a reload")
            # Xvfb has no compositor and WebKit draws without accelerated
            # compositing there, so the translucent card lands on what was on
            # screen before and earlier states show through. An opaque card
            # keeps each picture to its own state.
            # A constructed sheet: the page's policy refuses a <style> element.
            driver.execute("const s = new CSSStyleSheet();"
                           "s.replaceSync('.panel { background: #0a0c0f !important; }');"
                           "document.adoptedStyleSheets = [...document.adoptedStyleSheets, s];")

        def shot(name):
            # The driver's own screenshot never answers under Xvfb: the
            # display's, cut to the panel's window, does. The page is drawn
            # some time after the document is ready, so the picture is taken
            # again until two in a row agree.
            _, left, top, width, height = desk.window("Brindlewick")
            whole = os.path.join(desk.dir, "screen.png")
            target = os.path.join(options.out, f"webkit-{name}.png")
            previous = None
            end = time.monotonic() + 10
            while True:
                desk.screenshot(whole)
                cut = subprocess.run(["convert", whole, "-crop", f"{width}x{height}+{left}+{top}", "+repage",
                                      "rgba:-"], check=True, capture_output=True).stdout
                if cut == previous or time.monotonic() > end:
                    break
                previous = cut
                time.sleep(0.3)
            subprocess.run(["convert", "-size", f"{width}x{height}", "-depth", "8", "rgba:-", target],
                           input=cut, check=True)
            print(name)

        def click(css):
            # The element may be drawn anew between finding and clicking it.
            for _ in range(20):
                try:
                    return driver.click(css)
                except WebDriverError as error:
                    if "stale element" not in str(error):
                        raise
                    time.sleep(0.1)
            raise RuntimeError(f"{css} kept being replaced")

        def mode(value):
            write(os.path.join(home, "stats-mode"), value)

        def sources(count):
            write(config_path, json.dumps({"endpoint": "https://ingest.example.test/ingest",
                                           "sources": SOURCES[:count]}, indent=2))

        def settings(ready=".config-actions"):
            click(".gear")
            until(f"return !!document.querySelector('{ready}')", "the settings")

        figures = "const v = document.querySelector('.hero .value'); return v && v.textContent === '1.23M'"
        auth = os.path.join(varnel_dir, "desktop-dev.json")

        def sign_in():
            fd = os.open(auth, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.write(fd, b'{"sessionId":"s1","token":"t1","exp":4102444800}')
            os.close(fd)

        def sign_out():
            if os.path.exists(auth):
                os.remove(auth)

        account_shown = "return !!document.querySelector('.hero .cost') && !!document.querySelector('.dashboard .section-title')"

        # Signed in, with the account answering.
        sources(2)
        mode("ok")
        sign_in()
        for locale in ("en", "ar"):
            set_account_locale(account, locale)
            reload(locale)
            until(account_shown, "the account's figures")
            shot(f"signed-in.{locale}")

            # A day's bar reached by keyboard: focused, then one to the left.
            driver.execute("const hits = document.querySelectorAll('.chart .hit'); hits[hits.length - 2].focus();")
            driver.keys("\ue012")
            until("return !!document.querySelector('.chart .focus-ring')", "the focused day")
            until("return document.querySelector('.dashboard .section-title').textContent.includes('·')",
                  "the day's rows")
            shot(f"signed-in-chart-focus.{locale}")

            reload(locale)
            until(account_shown, "the account's figures")
            settings(".source")
            shot(f"settings-signed-in.{locale}")
            driver.execute("document.querySelector('.settings').scrollTop = 1e6;")
            shot(f"settings-signed-in-end.{locale}")

            click(".save")
            until("return document.querySelector('.save .shown').textContent.includes('✓')", "Saved")
            shot(f"settings-saved.{locale}")

            driver.execute("const f = document.querySelector('input.num-input'); f.value = '';"
                           "f.dispatchEvent(new Event('change', { bubbles: true }));")
            until("return !!document.getElementById('interval-error')", "the interval's message")
            shot(f"settings-interval-refused.{locale}")

        # Signed in, the account out of reach.
        stop_process(stand_in)
        for locale in ("en", "ar"):
            reload(locale)
            until("const r = document.querySelector('.signin.retry'); return !!r && !r.disabled",
                  "the retry offer")
            shot(f"signed-in-account-unreachable.{locale}")
        stand_in, _ = start_stand_in(int(account.rsplit(":", 1)[1]))

        # Signed out.
        sign_out()
        for locale in ("en", "ar"):
            sources(2)
            mode("ok")
            reload(locale)
            until(figures, "figures")
            shot(f"signed-out.{locale}")

            settings(".source")
            shot(f"settings-signed-out.{locale}")

            sources(0)
            reload(locale)
            settings()
            shot(f"settings-0-sources.{locale}")
            sources(3)  # one of the assistants read since, by its mark and name
            reload(locale)
            settings(".source")
            shot(f"settings-3-sources.{locale}")
            sources(2)

            write(os.path.join(varnel_dir, "desktop-alerts-dev.json"), '{"enabled":true,"dailyBudget":{"usd":25}}')
            reload(locale)
            settings(".source")
            driver.execute("document.querySelector('.budget-amount').scrollIntoView({block: 'center'});")
            shot(f"settings-alerts.{locale}")

            mode("limits")
            reload(locale)
            until("return !!document.querySelector('.limit.claude-window')", "Claude Code's windows")
            shot(f"limits-claude-windows.{locale}")
            mode("ok")

            mode("huge")
            reload(locale)
            until("const v = document.querySelector('.hero .value'); return v && v.textContent !== '—' && v.textContent !== '0'",
                  "the huge figures")
            shot(f"signed-out-huge-long-names.{locale}")

            for failure in ("garbage", "crash", "long-crash"):
                mode(failure)
                reload(locale)
                until("return !!document.querySelector('.error')", "the error line")
                shot(f"signed-out-collector-{failure}.{locale}")
            mode("ok")

            # Waiting for the browser, then given up on: the app must close the
            # listener the device page would have sent the browser back to.
            opened = os.path.join(home, "opened")
            if os.path.exists(opened):
                os.remove(opened)
            reload(locale)
            until(figures, "figures")
            click(".signin")
            until("return !!document.querySelector('.signin.waiting')", "the wait for the browser")
            wait_until(lambda: os.path.exists(opened), 10, "the device page to be opened")
            with open(opened) as f:
                port = int(f.read().split("port=")[1].split("&")[0])
            if not listening(port):
                raise RuntimeError("the sign-in listener is not there to cancel")
            shot(f"signed-out-waiting-for-browser.{locale}")
            click(".signin-cancel")
            until("return !document.querySelector('.signin.waiting') && !!document.querySelector('.signin')",
                  "the sign-in offer again")
            wait_until(lambda: not listening(port), 10, "the app to close its sign-in listener")
            print(f"cancel: the sign-in listener on port {port} is closed")

        # Every state above drawn with nothing refused by the page's policy.
        with open(console) as f:
            refused = [line for line in f.read().splitlines()
                       if line.startswith("CONSOLE SECURITY ERROR") and "Content Security Policy" in line]
        if refused:
            raise RuntimeError("the page's policy refused:\n" + "\n".join(refused))
        print("policy: nothing refused")
    finally:
        if driver:
            driver.quit_app()
            driver.close()
        desk.close()
        stop_process(stand_in)


if __name__ == "__main__":
    main()
