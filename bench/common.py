"""Shared helpers of the benchmark and comparison scripts (not part of `make test`)."""
import os
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def gen_logs_path():
    """The corpus generator: $GEN_LOGS, else bench/gen_logs.py."""
    path = os.environ.get("GEN_LOGS") or os.path.join(REPO, "bench", "gen_logs.py")
    if not os.path.isfile(path):
        sys.exit(f"gen_logs.py not found at {path}; set GEN_LOGS")
    return os.path.abspath(path)


def varnel_path(arg=None):
    path = arg or os.environ.get("VARNEL") or os.path.join(REPO, "build", "varnel")
    if not os.access(path, os.X_OK):
        sys.exit(f"varnel not found at {path}; build it (cmake --build --preset default) or set VARNEL")
    return os.path.abspath(path)


def ccusage_path(arg=None):
    """The native ccusage binary: --ccusage, $CCUSAGE, or `ccusage` on PATH."""
    path = arg or os.environ.get("CCUSAGE") or shutil.which("ccusage")
    if not path or not os.path.isfile(path):
        sys.exit("ccusage not found: pass --ccusage PATH or set CCUSAGE (e.g. "
                 "/work/tools/ccusage/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage)")
    return os.path.abspath(path)


def clean_env(home, **extra):
    """The environment of a measured run: only HOME differs, nothing points the tools elsewhere."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("CLAUDE_CONFIG_DIR", "CODEX_HOME", "GEMINI_CLI_HOME", "XDG_DATA_HOME", "VARNEL_WEB_BASE",
                        "VARNEL_CONVEX_URL")}
    env["HOME"] = home
    env.update(extra)
    return env


def generate(home, megabytes, today, seed=7, days=None, file_kb=None, mixed=False):
    gen = os.path.join(REPO, "bench", "gen_mixed.py") if mixed else gen_logs_path()
    args = [sys.executable, gen, home, str(megabytes), "--today", today, "--seed", str(seed)]
    if days:
        args += ["--days", str(days)]
    if file_kb:
        args += ["--file-kb", str(file_kb)]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return out


def make_temp(prefix):
    base = os.environ.get("BENCH_DIR") or tempfile.gettempdir()
    os.makedirs(base, exist_ok=True)
    return tempfile.mkdtemp(prefix=prefix, dir=base)
