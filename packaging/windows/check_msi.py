#!/usr/bin/python3
"""The Windows installer under Wine, in a Wine prefix of its own made afresh for each run.

Stages the release folder from a cross build (stage.sh), builds the installer of the project's
version and one of an older version (build-msi.sh), and checks in order:
  msi_tables          the installer lists exactly the staged files
  install             msiexec /i /qn puts every file byte for byte into C:\\Program Files\\ovra,
                      the Start menu entries (target and working folder), the working folder and
                      the registry entries
  service_runs        the installed ovra.exe, started as its Start menu entry starts it,
                      answers the Linux ovractl (hello, status) and writes swdl.log there
  sim_answers         the same for ovra-sim.exe: ovractl session, a full parameter read, a
                      write back and a second read equal to the first
  uninstall           msiexec /x /qn leaves no file, Start menu entry or registry entry of the
                      product; the working folder keeps at most the service's own files
  upgrade             the older version installed first is replaced by this one
  downgrade_refused   the older version does not install over this one
Prints "figure:" lines (sizes, times) and writes a JUnit report with one case per check.

Usage: check_msi.py --build BUILD_DIR --work WORK_DIR --ovractl OVRACTL --xml REPORT.xml
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path

HERE = Path(__file__).resolve().parent
UPGRADE_CODE = "55B26009-E7CD-4E20-8209-DD236ECF81A9"  # as in ovra.wxs (GUIDs in upper case)
OLDER_VERSION = "0.0.1"
MENU_ENTRIES = {  # .lnk name: (target file, working folder: "install" or "work")
    "Portico.lnk": ("Portico.exe", "install"),
    "ovra-sim (simulated amplifier).lnk": ("ovra-sim.exe", "work"),
    "ovra (service).lnk": ("ovra.exe", "work"),
}
SERVICE_FILES = re.compile(r"^(swdl.*\.log|DefaultEQ\.hex)$")  # what the service writes


class CheckFailed(Exception):
    pass


def require(condition, message):
    if not condition:
        raise CheckFailed(message)


class Wine:
    """Runs Windows programs in the installer's own Wine prefix."""

    def __init__(self, prefix):
        self.prefix = Path(prefix)
        self.env = dict(os.environ)
        self.env.update(
            WINEPREFIX=str(self.prefix),
            WINEARCH="win64",
            WINEDEBUG="-all",
            # No Mono or Gecko prompts, and no Linux menu entries for the Start menu's shortcuts.
            WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
        )
        self.env.pop("DISPLAY", None)

    def run(self, args, timeout=300):
        return subprocess.run(["wine", *args], env=self.env, capture_output=True, text=True,
                              errors="replace", timeout=timeout)

    def settle(self):
        """Ends the Wine server, which writes the registry files (system.reg, user.reg)."""
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60)

    def unix_path(self, windows_path):
        """C:\\dir\\file as a path in the prefix (drive C only)."""
        require(re.match(r"^[A-Za-z]:\\", windows_path), f"not a drive path: {windows_path}")
        return self.prefix / "drive_c" / windows_path[3:].replace("\\", "/")

    @staticmethod
    def windows_path(unix_path):
        return "Z:" + str(Path(unix_path).resolve()).replace("/", "\\")

    def msiexec(self, action, msi):
        """msiexec's status and time. The Wine server has been ended before (for the registry
        files), so the time includes Wine starting its services: several seconds of it."""
        start = time.monotonic()
        r = self.run(["msiexec", action, self.windows_path(msi), "/qn"])
        return r.returncode, time.monotonic() - start

    def registry_text(self):
        self.settle()
        return "\n".join((self.prefix / f).read_text(errors="replace")
                         for f in ("system.reg", "user.reg"))


def packed_guid(guid):
    """The form Windows Installer keys its registry entries by (each field's digits reversed)."""
    h = guid.strip("{}").replace("-", "").upper()
    swap = lambda s: "".join(s[i + 1] + s[i] for i in range(0, len(s), 2))
    return h[7::-1] + h[11:7:-1] + h[15:11:-1] + swap(h[16:])


def uninstall_entries(registry):
    """(DisplayName, DisplayVersion) of every entry under ...\\CurrentVersion\\Uninstall."""
    entries = []
    for section in re.split(r"\n(?=\[)", registry):
        if re.match(r"\[Software\\\\(Wow6432Node\\\\)?Microsoft\\\\Windows\\\\CurrentVersion"
                    r"\\\\Uninstall\\\\[^\]]+\]", section):
            name = re.search(r'^"DisplayName"="(.*)"$', section, re.M)
            version = re.search(r'^"DisplayVersion"="(.*)"$', section, re.M)
            entries.append((name and name.group(1), version and version.group(1)))
    return entries


def registry_keys(registry):
    """Every key's name, in upper case (the registry's names are case-insensitive)."""
    return {k.upper() for k in re.findall(r"^\[([^\]]+)\]", registry, re.M)}


def read_lnk(path):
    """Target path and working folder of a shell link (.lnk)."""
    data = Path(path).read_bytes()
    require(len(data) >= 76 and struct.unpack_from("<I", data, 0)[0] == 0x4C, f"{path}: no link")
    flags = struct.unpack_from("<I", data, 20)[0]
    pos = 76
    if flags & 0x1:  # HasLinkTargetIDList
        pos += 2 + struct.unpack_from("<H", data, pos)[0]
    target = None
    if flags & 0x2:  # HasLinkInfo: the target's local path
        size, _, info_flags, _, base = struct.unpack_from("<IIIII", data, pos)
        if info_flags & 0x1:
            end = data.index(b"\0", pos + base)
            target = data[pos + base:end].decode("latin-1")  # the ANSI code page's text
        pos += size
    unicode = bool(flags & 0x80)
    strings = {}
    for bit, key in ((0x4, "name"), (0x8, "relative"), (0x10, "workdir"), (0x20, "args"),
                     (0x40, "icon")):
        if flags & bit:
            n = struct.unpack_from("<H", data, pos)[0]
            pos += 2
            width = 2 if unicode else 1
            raw = data[pos:pos + n * width]
            strings[key] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            pos += n * width
    return target, strings.get("workdir")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Report:
    def __init__(self):
        self.cases = []

    def run(self, name, check, *args):
        print(f"[ RUN      ] {name}", flush=True)
        start = time.monotonic()
        try:
            skipped = check(*args)
        except (CheckFailed, subprocess.SubprocessError, OSError, ValueError) as e:
            print(f"  {e}")
            print(f"[  FAILED  ] {name}", flush=True)
            self.cases.append((name, time.monotonic() - start, "failure", str(e)))
            return False
        if skipped:
            print(f"[ SKIPPED  ] {name}: {skipped}", flush=True)
            self.cases.append((name, 0.0, "notrun", skipped))
            return True
        print(f"[       OK ] {name}", flush=True)
        self.cases.append((name, time.monotonic() - start, "ok", ""))
        return True

    def write(self, path):
        suite = ET.Element("testsuite", name="msi_installer")
        for name, seconds, result, message in self.cases:
            case = ET.SubElement(suite, "testcase", name=name, classname="msi_installer",
                                 time=f"{seconds:.1f}")
            if result == "failure":
                ET.SubElement(case, "failure", message=message)
            elif result == "notrun":
                case.set("status", "notrun")
                ET.SubElement(case, "skipped", message=message)
        root = ET.Element("testsuites")
        root.append(suite)
        ET.ElementTree(root).write(path, encoding="utf-8", xml_declaration=True)


class InstallerCheck:
    def __init__(self, args):
        self.build = Path(args.build).resolve()
        self.work = Path(args.work).resolve()
        self.ovractl = args.ovractl
        self.wine = Wine(self.work / "wineprefix")
        self.stage = self.work / "stage"
        self.msi = self.work / "ovra.msi"
        self.older_msi = self.work / f"ovra-{OLDER_VERSION}.msi"
        self.version = re.search(r"^project\(ovra VERSION ([0-9.]+)",
                                 (HERE / "../../CMakeLists.txt").read_text(), re.M).group(1)
        self.product_code = None
        self.staged = []
        self.baseline_keys = set()

    # -- set-up: the release folder, the two installers and a fresh prefix --------------------
    def prepare(self):
        if self.work.exists():
            self.wine.settle()
            shutil.rmtree(self.work)
        self.work.mkdir(parents=True)
        subprocess.run([HERE / "stage.sh", self.build, self.stage, self.version], check=True,
                       timeout=300)
        self.staged = sorted(p.name for p in self.stage.iterdir())
        subprocess.run([HERE / "build-msi.sh", self.stage, self.msi], check=True, timeout=300)
        subprocess.run([HERE / "build-msi.sh", self.stage, self.older_msi, OLDER_VERSION],
                       check=True, timeout=300)
        start = time.monotonic()
        r = subprocess.run(["wineboot", "-i"], env=self.wine.env, capture_output=True,
                           timeout=300)
        if r.returncode != 0:
            sys.stdout.write(r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace"))
            raise CheckFailed("the Wine prefix did not initialise")
        self.baseline_keys = registry_keys(self.wine.registry_text())
        print(f"fresh Wine prefix {self.wine.prefix}: {time.monotonic() - start:.1f} s")

    def msi_table(self, msi, table):
        out = subprocess.run(["msiinfo", "export", msi, table], capture_output=True, text=True,
                             check=True, timeout=60).stdout
        return [line.split("\t") for line in out.splitlines()[3:] if line]

    # -- the checks ---------------------------------------------------------------------------
    def check_tables(self):
        files = self.msi_table(self.msi, "File")
        print(f"figure: {self.msi.name} ({self.version}): {self.msi.stat().st_size} bytes; "
              f"File table (File, Component_, FileName, FileSize, Version, Language, "
              f"Attributes, Sequence):")
        for row in files:
            print("  " + "\t".join(row))
        names = sorted(row[2] for row in files)
        require(names == self.staged, f"the installer holds {names}, the release folder "
                f"{self.staged}")
        props = dict(row[:2] for row in self.msi_table(self.msi, "Property"))
        require(props.get("ProductVersion") == self.version,
                f"ProductVersion {props.get('ProductVersion')}, not {self.version}")
        require(props.get("UpgradeCode", "").strip("{}") == UPGRADE_CODE,
                f"UpgradeCode {props.get('UpgradeCode')}")
        self.product_code = props["ProductCode"]

    def install_dir(self):
        return self.wine.unix_path("C:\\Program Files\\ovra")

    def menu_dirs(self):
        # Per machine the entries belong in the common Start menu; Wine 8's msi puts them into
        # the installing user's, so both are looked at.
        return [self.wine.prefix / "drive_c" / base / "Microsoft/Windows/Start Menu/Programs/ovra"
                for base in ("ProgramData", "users/" + os.environ.get("USER", "root") +
                             "/AppData/Roaming")]

    def check_install(self):
        rc, seconds = self.wine.msiexec("/i", self.msi)
        print(f"figure: install under Wine (msiexec /i /qn, fresh prefix, Wine's start "
              f"included): {seconds:.1f} s")
        require(rc == 0, f"msiexec /i exited with {rc}")
        installed = sorted(p.name for p in self.install_dir().iterdir())
        require(installed == self.staged, f"installed {installed}, staged {self.staged}")
        for name in installed:
            require((self.install_dir() / name).read_bytes() == (self.stage / name).read_bytes(),
                    f"{name} differs from the staged file")
        menus = [d for d in self.menu_dirs() if d.is_dir()]
        require(len(menus) == 1, f"one Start menu folder ovra expected, found {menus}")
        expected = {lnk: v for lnk, v in MENU_ENTRIES.items() if v[0] in self.staged}
        found = sorted(p.name for p in menus[0].iterdir())
        require(found == sorted(expected), f"Start menu entries {found}, expected "
                f"{sorted(expected)}")
        self.workdir = None
        for lnk, (exe, folder) in expected.items():
            target, workdir = read_lnk(menus[0] / lnk)
            require(target == f"C:\\Program Files\\ovra\\{exe}", f"{lnk} starts {target}")
            require(workdir, f"{lnk} has no working folder")
            if folder == "install":
                require(workdir.rstrip("\\") == "C:\\Program Files\\ovra",
                        f"{lnk} starts in {workdir}")
            else:
                require(re.match(r"^C:\\users\\[^\\]+\\AppData\\Local\\ovra\\?$", workdir),
                        f"{lnk} starts in {workdir}, not %LOCALAPPDATA%\\ovra")
                self.workdir = workdir
        require(self.workdir and self.wine.unix_path(self.workdir).is_dir(),
                f"the working folder {self.workdir} was not created")
        registry = self.wine.registry_text()
        keys = registry_keys(registry) - self.baseline_keys
        require("SOFTWARE\\\\OVRA" in keys, "no Software\\ovra key was written")
        require(any(packed_guid(UPGRADE_CODE) in k for k in keys),
                "the product's upgrade code is not registered")
        entries = [e for e in uninstall_entries(registry) if e[0] == "ovra"]
        require(entries == [("ovra", self.version)], f"uninstall entries {entries}")

    def run_installed(self, exe, commands):
        """Starts an installed program as its Start menu entry does (in the working folder) on
        a gRPC port of its own, runs the ovractl commands against it, stops it with Ctrl+C."""
        cwd = self.wine.unix_path(self.workdir)
        port = free_port()
        env = dict(self.wine.env, OVRA_AMP_GRPC_PORT=str(port))
        log = open(self.work / f"{exe}.out", "w")
        proc = subprocess.Popen(["wine", f"C:\\Program Files\\ovra\\{exe}"], cwd=cwd, env=env,
                                stdout=log, stderr=subprocess.STDOUT)
        ovractl = [self.ovractl, "--target", f"127.0.0.1:{port}", "--timeout", "60"]
        try:
            deadline = time.monotonic() + 120
            while True:
                r = subprocess.run(ovractl + ["hello", "installer"], capture_output=True,
                                   text=True, timeout=90)
                if r.returncode == 0:
                    break
                require(proc.poll() is None, f"{exe} ended with {proc.returncode}")
                require(time.monotonic() < deadline, f"{exe} did not answer within 120 s")
                time.sleep(1)
            for command, check in commands:
                start = time.monotonic()
                r = subprocess.run(ovractl + command, capture_output=True, text=True,
                                   timeout=300)
                require(r.returncode == 0, f"ovractl {' '.join(command)}: status "
                        f"{r.returncode}\n{r.stdout}{r.stderr}")
                print(f"  ovractl {' '.join(command)}: {time.monotonic() - start:.1f} s")
                if check:
                    check(r.stdout)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            log.close()
        require(proc.returncode == 0, f"{exe} ended with status {proc.returncode} after Ctrl+C")
        swdl = cwd / "swdl.log"
        require(swdl.is_file() and swdl.stat().st_size > 0,
                f"{exe} wrote no swdl.log into its working folder {self.workdir}")

    def check_service(self):
        def closed(out):
            require("closed" in out, f"a new service's link is not closed: {out}")
        self.run_installed("ovra.exe", [(["status"], closed)])

    def check_sim(self):
        first, second = self.work / "params-1.json", self.work / "params-2.json"

        def same_documents(_):
            a, b = (json.loads(p.read_text()) for p in (first, second))
            require(a == b, "the parameters read after writing them back differ")
        self.run_installed("ovra-sim.exe", [
            (["session"], None),
            (["params-read", str(first)], None),
            (["params-write", str(first)], None),
            (["params-read", str(second)], same_documents),
        ])

    def check_uninstall(self):
        rc, seconds = self.wine.msiexec("/x", self.msi)
        print(f"figure: uninstall under Wine (msiexec /x /qn, Wine's start included): "
              f"{seconds:.1f} s")
        require(rc == 0, f"msiexec /x exited with {rc}")
        left = [str(p) for p in [self.install_dir(), *self.menu_dirs()] if p.exists()]
        require(not left, f"left behind: {left}")
        workdir = self.wine.unix_path(self.workdir)
        if workdir.exists():
            others = [p.name for p in workdir.iterdir() if not SERVICE_FILES.match(p.name)]
            require(not others, f"left in the working folder: {others}")
        registry = self.wine.registry_text()
        keys = registry_keys(registry) - self.baseline_keys
        product = packed_guid(self.product_code)
        stale = [k for k in keys if "OVRA" in k or product in k
                 or packed_guid(UPGRADE_CODE) in k]
        require(not stale, f"registry keys left: {stale}")
        require("ovra" not in [e[0] for e in uninstall_entries(registry)],
                "an uninstall entry is left")
        require(not re.search(r"Program Files\\\\ovra", registry),
                "a registry value still names the installation folder")

    def check_upgrade(self):
        rc, _ = self.wine.msiexec("/i", self.older_msi)
        require(rc == 0, f"msiexec /i of {OLDER_VERSION} exited with {rc}")
        rc, seconds = self.wine.msiexec("/i", self.msi)
        print(f"figure: upgrade {OLDER_VERSION} -> {self.version} under Wine: {seconds:.1f} s")
        require(rc == 0, f"msiexec /i of {self.version} over {OLDER_VERSION} exited with {rc}")
        entries = [e for e in uninstall_entries(self.wine.registry_text()) if e[0] == "ovra"]
        require(entries == [("ovra", self.version)], f"after the upgrade: {entries}")
        require(sorted(p.name for p in self.install_dir().iterdir()) == self.staged,
                "the installation folder does not hold the release folder's files")

    def check_downgrade(self):
        rc, _ = self.wine.msiexec("/i", self.older_msi)
        require(rc != 0, f"{OLDER_VERSION} installed over {self.version}")
        entries = [e for e in uninstall_entries(self.wine.registry_text()) if e[0] == "ovra"]
        require(entries == [("ovra", self.version)], f"after the refused downgrade: {entries}")
        rc, _ = self.wine.msiexec("/x", self.msi)
        require(rc == 0, f"msiexec /x exited with {rc}")
        require(not self.install_dir().exists(), "the final uninstall left the folder")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True, help="the cross build directory")
    p.add_argument("--work", required=True, help="folder for the installers and the prefix")
    p.add_argument("--ovractl", required=True, help="the Linux ovractl")
    p.add_argument("--xml", required=True, help="the JUnit report to write")
    args = p.parse_args()

    check = InstallerCheck(args)
    report = Report()
    if report.run("prepare", check.prepare) and report.run("msi_tables", check.check_tables):
        installed = report.run("install", check.check_install)
        if installed:
            report.run("service_runs", check.check_service)
            report.run("sim_answers", check.check_sim)
        if installed and report.run("uninstall", check.check_uninstall):
            if report.run("upgrade", check.check_upgrade):
                report.run("downgrade_refused", check.check_downgrade)
    check.wine.settle()
    report.write(args.xml)
    return 0 if all(c[2] != "failure" for c in report.cases) else 1


if __name__ == "__main__":
    sys.exit(main())
