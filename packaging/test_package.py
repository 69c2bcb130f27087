#!/usr/bin/python3
"""The Debian package as a user's machine gets it: its files and their modes,
dependencies that cover every library its programs load, lintian's verdict,
the desktop entry and AppStream record as their validators read them, and
an install into a scratch root with dpkg, where the installed app runs the
collector beside it and everything goes again on purge.

usage: test_package.py --deb build/package/brindlewick_VERSION_ARCH.deb
"""
import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree

DEB = None
APP_ID = "app.brindlewick.Brindlewick"

# Every file and link the package holds; anything else is a stray.
EXPECTED = {
    "usr/bin/brindlewick": "link ../lib/brindlewick/brindlewick",
    "usr/bin/varnel": "link ../lib/brindlewick/varnel",
    "usr/bin/brindlewick-service": "0755",
    "usr/lib/brindlewick/brindlewick": "0755",
    "usr/lib/brindlewick/varnel": "0755",
    f"usr/share/applications/{APP_ID}.desktop": "0644",
    f"usr/share/metainfo/{APP_ID}.metainfo.xml": "0644",
    f"usr/share/icons/hicolor/32x32/apps/{APP_ID}.png": "0644",
    f"usr/share/icons/hicolor/128x128/apps/{APP_ID}.png": "0644",
    f"usr/share/icons/hicolor/256x256/apps/{APP_ID}.png": "0644",
    "usr/share/man/man1/brindlewick.1.gz": "0644",
    "usr/share/man/man1/varnel.1.gz": "0644",
    "usr/share/man/man1/brindlewick-service.1.gz": "0644",
    "usr/share/doc/brindlewick/copyright": "0644",
    "usr/share/doc/brindlewick/changelog.gz": "0644",
}


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


def field(name):
    return run("dpkg-deb", "--field", DEB, name).stdout.strip()


def depends():
    """Package names in Depends, alternatives included."""
    names = set()
    for clause in field("Depends").split(","):
        for alternative in clause.split("|"):
            names.add(re.sub(r"\s*\(.*\)", "", alternative).strip())
    return names


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="brindlewick-deb-")
        cls.tree = os.path.join(cls.tmp, "tree")
        subprocess.run(["dpkg-deb", "-x", DEB, cls.tree], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_contents_modes_and_owners(self):
        listing = run("dpkg-deb", "--contents", DEB).stdout.splitlines()
        found = {}
        for line in listing:
            # drwxr-xr-x root/root 0 2026-07-01 00:00 ./usr/bin/
            perms, owner, _size, _day, _time, rest = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            path = rest.split(" -> ")[0].removeprefix("./").rstrip("/")
            if perms.startswith("d"):
                self.assertEqual(perms, "drwxr-xr-x", line)
            elif perms.startswith("l"):
                found[path] = "link " + rest.split(" -> ")[1]
            else:
                found[path] = oct(sum(1 << (8 - i) for i, c in enumerate(perms[1:]) if c != "-"))[2:].zfill(4)
        self.assertEqual(found, EXPECTED)

    def test_control_fields(self):
        self.assertEqual(field("Package"), "brindlewick")
        self.assertRegex(field("Version"), r"^\d+\.\d+\.\d+$")
        self.assertEqual(field("Architecture"), run("dpkg", "--print-architecture").stdout.strip())
        self.assertTrue(field("Maintainer"))
        self.assertTrue(field("Description"))

    def test_dependencies_cover_every_library_and_no_build_tool(self):
        deps = depends()
        # Beyond the linked libraries: varnel loads libcurl itself, the
        # service reads the zone database, HTTPS needs the CA certificates,
        # sign-in opens the browser through xdg-open.
        self.assertLessEqual({"libcurl4", "tzdata", "ca-certificates", "xdg-utils"}, deps)
        needed = {}
        for program in ("usr/lib/brindlewick/brindlewick", "usr/lib/brindlewick/varnel",
                        "usr/bin/brindlewick-service"):
            sonames = re.findall(r"NEEDED\s+(\S+)", run("objdump", "-p", os.path.join(self.tree, program)).stdout)
            self.assertTrue(sonames, program)
            for soname in sonames:
                needed.setdefault(soname, []).append(program)
        # Who ships each library, asked of this (build) machine's dpkg at once.
        owners = {}
        for line in run("dpkg", "-S", *(f"*/{soname}" for soname in needed)).stdout.splitlines():
            packages, path = line.split(": ", 1)
            for package in packages.split(", "):
                owners.setdefault(os.path.basename(path), set()).add(package.split(":")[0])
        for soname, programs in needed.items():
            self.assertTrue(owners.get(soname, set()) & deps,
                            f"{programs} need {soname} from {owners.get(soname)}, not in {sorted(deps)}")
        build_only = {d for d in deps if d.endswith("-dev") or d in {"build-essential", "cmake", "nodejs", "npm"}}
        self.assertEqual(build_only, set())

    def test_lintian(self):
        result = run("lintian", "--fail-on", "error,warning", "--display-info", "--tag-display-limit", "0", DEB)
        print("\nlintian:\n" + (result.stdout + result.stderr or "(nothing)\n"), file=sys.stderr)
        self.assertEqual(result.returncode, 0)

    def test_desktop_entry_and_appstream_record(self):
        share = os.path.join(self.tree, "usr/share")
        desktop = os.path.join(share, "applications", APP_ID + ".desktop")
        result = run("desktop-file-validate", desktop)
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        result = run("appstreamcli", "validate", "--no-net", "--explain",
                     os.path.join(share, "metainfo", APP_ID + ".metainfo.xml"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(desktop, encoding="utf-8") as lines:
            entry = dict(line.rstrip("\n").split("=", 1) for line in lines if "=" in line)
        self.assertTrue(os.path.lexists(os.path.join(self.tree, "usr/bin", entry["Exec"])))
        self.assertEqual(entry["Icon"], APP_ID)
        for folder in ("32x32", "128x128", "256x256"):
            with open(os.path.join(share, "icons/hicolor", folder, "apps", APP_ID + ".png"), "rb") as png:
                width, height = struct.unpack(">II", png.read(24)[16:24])
            self.assertEqual(f"{width}x{height}", folder)

    def test_scratch_root_install_runs_and_purges(self):
        root = os.path.join(self.tmp, "root")
        admin = os.path.join(root, "var/lib/dpkg")
        for folder in ("updates", "info", "triggers"):
            os.makedirs(os.path.join(admin, folder), exist_ok=True)
        open(os.path.join(admin, "status"), "w").close()
        dpkg = ["dpkg", f"--root={root}", "--force-depends", "--force-not-root",
                "--force-script-chrootless", "--log=/dev/null"]
        result = run(*dpkg, "--install", DEB)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8", "TZ": "UTC"}
        app = os.path.join(root, "usr/bin/brindlewick")
        result = run(app, "invoke", "get_settings", env=env)
        self.assertEqual((result.returncode, result.stdout),
                         (0, '{"autoSync":true,"intervalMinutes":15,"timezone":null}\n'), result.stderr)
        # Through the link in bin/ the app still finds the varnel it was
        # installed with; without logs it reports nothing used today.
        result = run(app, "invoke", "get_stats", env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(json.loads(json.loads(result.stdout))["today"]["tokens"], 0)
        for program in ("varnel", "brindlewick-service"):
            result = run(os.path.join(root, "usr/bin", program), "--version", env=env)
            self.assertEqual(result.returncode, 0, program + result.stderr)
            self.assertIn(field("Version"), result.stdout)

        result = run(*dpkg, "--purge", "brindlewick")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        left = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(root, "usr")) for f in files]
        self.assertEqual(left, [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb", required=True)
    args, rest = parser.parse_known_args()
    DEB = args.deb
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
