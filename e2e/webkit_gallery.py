#!/usr/bin/python3
"""The panel's states as the real app shows them (WebKitGTK, the desktop's
fonts), in English and Arabic, as screenshots in one folder: the
counterpart of the page gallery (npm run gallery), which uses Chromium.

The app runs on a private display and bus with a fake collector whose
answer a file in its home chooses, signed out or (against a backend that
never answers) signed in. Files are named webkit-<state>.<language>.png,
beside the Chromium ones.

usage: webkit_gallery.py --app build/brindlewick --out build/panel/gallery
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
from desktop import wait_until  # noqa: E402
from webdriver import WebDriver  # noqa: E402

BACKEND = "http://127.0.0.1:9"  # nothing listens: the account is out of reach

STATS = {
    "today": {"tokens": 1234567, "records": 1234},
    "days": [{"day": f"2025-04-{d:02d}", "tokens": 400000 + (d * 97531) % 900000} for d in range(1, 31)],
    "bySource": [{"name": "Work", "tool": "claude_code", "tokens": 2500000},
                 {"name": "", "tool": "codex", "tokens": 900000}],
    "total": {"tokens": 3400000},
}

# What the collector answers follows $HOME/stats-mode.
COLLECTOR = """#!/bin/sh
case "$(cat "$HOME/stats-mode" 2>/dev/null)" in
  garbage) echo 'warning: cache rebuilt' ;;
  crash) echo 'varnel: cannot read /home/ada/.claude: Permission denied' >&2; exit 1 ;;
  *) cat "$HOME/stats.json" ;;
esac
"""

CONFIG = {
    "endpoint": "https://ingest.example.test/ingest",
    "sources": [
        {"name": "Work", "tool": "claude_code", "dir": "~/.claude", "token": "tok_live_ABCDEFGH12345678wxyz"},
        {"name": "Codex", "tool": "codex", "dir": "~/.codex", "token": ""},
    ],
}


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    os.makedirs(options.out, exist_ok=True)

    desk = desktop.Desktop(1280, 800)
    watcher = desktop.FakeWatcher(desk.bus)
    watcher.start()
    driver = None
    try:
        home = os.path.join(desk.dir, "home")
        os.makedirs(os.path.join(home, ".varnel"))
        write(os.path.join(home, "stats.json"), json.dumps(STATS))
        write(os.path.join(home, ".varnel", "config.json"), json.dumps(CONFIG, indent=2))
        app_dir = os.path.join(desk.dir, "app")
        os.mkdir(app_dir)
        app = os.path.join(app_dir, "brindlewick")
        shutil.copy2(options.app, app)
        write(os.path.join(app_dir, "varnel"), COLLECTOR, 0o755)

        env = dict(desk.env)
        env.update({"HOME": home, "VARNEL_WEB_BASE": BACKEND, "VARNEL_CONVEX_URL": BACKEND,
                    "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                    "XDG_CACHE_HOME": os.path.join(home, ".cache")})
        driver = WebDriver(env, app, ["--automation"])
        item = desktop.Item(desk.bus, wait_until(lambda: watcher.items and watcher.items[-1], 30,
                                                 "the tray item")[1])
        item.call("Activate", 700, 700)
        wait_until(lambda: (w := desk.window("Brindlewick")) and w[0], 10, "the panel")

        def until(script, what, timeout=20):
            return wait_until(lambda: driver.execute(script), timeout, what)

        def reload(locale):
            driver.execute(f"localStorage.setItem('brindlewick.locale', '{locale}'); location.reload();")
            until("return document.documentElement.lang === arguments[0] && !!document.querySelector('.footer')"
                  .replace("arguments[0]", f"'{locale}'"), "the page after a reload")

        def shot(name):
            # The driver's own screenshot never answers under Xvfb: the
            # display's, cut to the panel's window, does.
            _, left, top, width, height = desk.window("Brindlewick")
            whole = os.path.join(desk.dir, "screen.png")
            desk.screenshot(whole)
            subprocess.run(["convert", whole, "-crop", f"{width}x{height}+{left}+{top}", "+repage",
                            os.path.join(options.out, f"webkit-{name}.png")], check=True)
            print(name)

        def mode(value):
            write(os.path.join(home, "stats-mode"), value)

        auth = os.path.join(home, ".varnel", "desktop-dev.json")
        for locale in ("en", "ar"):
            if os.path.exists(auth):
                os.remove(auth)
            mode("ok")
            reload(locale)
            until("const v = document.querySelector('.hero .value'); return v && v.textContent === '1.23M'", "figures")
            shot(f"signed-out.{locale}")

            driver.click(".gear")
            until("return !!document.querySelector('.source')", "the settings")
            shot(f"settings-signed-out.{locale}")

            for failure in ("garbage", "crash"):
                mode(failure)
                reload(locale)
                until("return !!document.querySelector('.error')", "the error line")
                shot(f"signed-out-collector-{failure}.{locale}")
            mode("ok")

            fd = os.open(auth, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.write(fd, b'{"sessionId":"s1","token":"t1","exp":4102444800}')
            os.close(fd)
            reload(locale)
            until("return !!document.querySelector('.signin.retry') && !document.querySelector('.signin.retry').disabled",
                  "the retry offer")
            shot(f"signed-in-account-unreachable.{locale}")

            driver.click(".gear")
            until("return !!document.querySelector('.source')", "the settings")
            driver.execute("const f = document.querySelector('input.num-input'); f.value = '';"
                           "f.dispatchEvent(new Event('change', { bubbles: true }));")
            until("return !!document.getElementById('interval-error')", "the interval's message")
            shot(f"settings-interval-refused.{locale}")
        os.remove(auth)
    finally:
        if driver:
            driver.quit_app()
            driver.close()
        desk.close()


if __name__ == "__main__":
    main()
