"""The whole agent on Windows, under Wine, end to end: shell.exe and berthwick.exe of the Windows
tree as services of Wine's service control manager, in a Wine prefix of this run's own, against
the cloud simulator running natively on 127.0.0.1; modules as real Windows Installer packages
(built here with wixl from the WiX sources beside this file, signed with the test keys) installed,
upgraded and removed by Wine's own msiexec.

    /usr/bin/python3 tests/winpack/wine_e2e.py BUILD_DIR     (the Windows tree: build-windows)

The steps run in order, each timed; the first failure ends the run, after the logs of the step
(the programs' log lines, the Windows Installer's own logs, the services' states) are shown. A
step marked with a reason is expected to fail: its failure is shown and the run goes on; its
success fails the run, so that the mark goes once the cause is gone.

Configuration reaches the services one way under Wine: the machine environment in the registry,
written before the service manager starts its first service (it builds their environment once).
Windows gives services the machine environment too, so the variables are set there, as an
installer would. Wine then puts the Public folder in ProgramData; the user's environment (every
service runs as the one user) puts it back.

Where Wine differs from Windows, the steps say so and check what can be checked: the event log
is a stub (nothing to read back), a service whose process was killed stays RUNNING and its failure
actions never run, and exit codes above 255 are cut at the Unix boundary (Wine's msiexec exit
statuses are read from its log instead)."""

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.dont_write_bytecode = True  # the simulator's modules are imported from the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
CLOUD = os.path.join(TOP, "tests", "e2e", "cloud")
sys.path.insert(0, CLOUD)

import shellsim  # noqa: E402
from shellsim import entries_of_text, wait_for  # noqa: E402
from test_lifecycle import patch_elements  # noqa: E402

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding  # noqa: E402

TENANT = "tenant-wine-1"
SITE_SECRET = base64.b64encode(b"site secret of the wine tenant").decode()
SHELL = "Corvel Wayfield"
BERTHWICK = "Corvel Berthwick Service"
SONDREL = "CorvelSondrel"
PELLMORE = "CorvelPellmore"
API_PORT = 18443
PACKAGE_PORT = 18445
INGRESS_HOST = "tarnway.prod.corvel.localhost"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
SONDREL_CODE = "{6F0C7C52-3B1E-4C8A-9E55-2D1A6B0B5C01}"
PELLMORE_CODE = "{0D7E4A39-58C2-4F0B-A1E3-7C9B2E4F6D11}"
BERTHWICK_CODE = "{A4B1D3C2-6E7F-4A81-9B0C-1D2E3F4A5B21}"


def winpath(path):
    """A path of this machine as Wine's programs name it (drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    """The run's prefix, its one wineserver kept for the run, and the Windows commands in it."""

    def __init__(self, prefix, log):
        self.prefix = prefix
        self.log = log
        self.env = {k: v for k, v in os.environ.items()
                    if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "display", "wayland_display")
                    and not k.startswith("WINE")}
        self.env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win64", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.c = os.path.join(prefix, "drive_c")

    def server(self, *args):
        with open(self.log, "ab") as out:
            subprocess.run(["wineserver", *args], env=self.env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                           timeout=120)

    def run(self, *args, timeout=120, check=True):
        """A Windows program of the prefix; its output, as text. The output goes through a file: the
        background processes that a program starts (the service manager among them) would hold a
        pipe open."""
        with tempfile.TemporaryFile() as out_file, open(self.log, "ab") as log:
            p = subprocess.run(["wine", *args], env=self.env, stdin=subprocess.DEVNULL, stdout=out_file, stderr=log,
                               timeout=timeout)
            out_file.seek(0)
            out = out_file.read().decode("utf-8", "replace").replace("\r", "")
            log.write(("$ wine %s -> %d\n%s" % (" ".join(args), p.returncode, out)).encode())
        if check and p.returncode != 0:
            raise AssertionError("wine %s: exit status %d: %s" % (" ".join(args), p.returncode, out[-500:]))
        return out

    def boot(self, machine_env):
        """A fresh prefix (Windows 10), the machine's and the user's environment written, and booted
        once more, so that the service manager's one environment has them."""
        if os.path.exists(self.prefix):
            # What an earlier run in this folder left running: its processes would open this run's
            # files, which take the same paths.
            self.server("-k")
            for pid in self.processes(""):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.prefix, ignore_errors=True)
        os.makedirs(self.prefix)
        self.server("-p")
        # The first program creates the prefix (a `wineboot -i` on top would start a second service
        # manager).
        self.run("wineboot")
        self.run("winecfg", "-v", "win10")
        lines = ["REGEDIT4", "", r"[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Session Manager\Environment]"]
        lines += ['"%s"="%s"' % (k, v.replace("\\", "\\\\")) for k, v in machine_env.items()]
        lines += ["", r"[HKEY_CURRENT_USER\Environment]", r'"ProgramData"="C:\\ProgramData"', ""]
        reg = os.path.join(self.prefix, "agent-env.reg")
        with open(reg, "w") as f:
            f.write("\r\n".join(lines))
        self.run("reg", "import", winpath(reg))
        self.server("-k")
        self.server("-w")
        self.server("-p")
        self.run("wineboot")

    def stop(self):
        self.server("-k")

    def path(self, windows_path):
        """The file of this machine behind a path on drive C:."""
        assert windows_path[:3].upper() == "C:\\", windows_path
        return os.path.join(self.c, *windows_path[3:].split("\\"))

    def state(self, service):
        """The service's state word (RUNNING, STOPPED, ...), or None when it does not exist."""
        out = self.run("sc", "query", service, check=False)
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        return m.group(1) if m else None

    def sc(self, *args):
        return self.run("sc", *args, check=False)

    def start(self, service):
        """Starts the service; again while the manager answers that its database is locked (another
        service starting)."""
        for _ in range(100):
            out = self.sc("start", service)
            if "1055" not in out:
                return out
            time.sleep(0.2)
        return out

    def reg_value(self, key, name):
        out = self.run("reg", "query", key, "/v", name, check=False)
        m = re.search(r"^\s*%s\s+REG_\w+\s+(.*)$" % re.escape(name), out, re.M)
        return m.group(1).strip() if m else None

    def processes(self, exe):
        """The Unix processes of this prefix that run the Windows program `exe` (a file name; every
        program when empty)."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv0 = f.read().split(b"\0")[0].decode("utf-8", "replace")
                with open("/proc/%s/environ" % pid, "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            if ("WINEPREFIX=" + self.prefix).encode() in environ and (
                    not exe or argv0.lower().endswith("\\" + exe.lower())):
                found.append(int(pid))
        return found


class InstallerLogs(threading.Thread):
    """Copies the Windows Installer logs of berthwick's runs as they grow: a module's folder, with
    its logs, goes with its uninstall (and with a failed upgrade)."""

    def __init__(self, installers, kept):
        super().__init__(daemon=True)
        self.installers = installers
        self.kept = kept
        self.sizes = {}
        self.done = threading.Event()
        os.makedirs(kept, exist_ok=True)

    def run(self):
        while not self.done.wait(0.05):
            for d, _, files in os.walk(self.installers):
                for name in files:
                    if not name.endswith(".log"):
                        continue
                    path = os.path.join(d, name)
                    try:
                        size = os.path.getsize(path)
                        if self.sizes.get(path) != size:
                            rel = os.path.relpath(path, self.installers).replace(os.sep, "-")
                            shutil.copy(path, os.path.join(self.kept, rel))
                            self.sizes[path] = size
                    except OSError:
                        pass  # removed meanwhile

    def logs(self):
        return sorted(os.path.join(self.kept, n) for n in os.listdir(self.kept))


def read_log(path):
    """A log as text: Windows Installer writes UTF-16 or the ANSI code page."""
    with open(path, "rb") as f:
        raw = f.read()
    return raw.decode("utf-16" if raw[:2] == b"\xff\xfe" else "utf-8", "replace")


class Run:
    def __init__(self, build):
        with open(os.path.join(build, "tests", "winpack", "wine_e2e.json")) as f:
            self.programs = json.load(f)
        self.work = os.path.join(build, "wine-e2e")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.wine = Wine(os.path.join(self.work, "prefix"), os.path.join(self.work, "wine.log"))
        self.sim = None
        self.version = self.programs["version"]
        self.next_version = self.programs["next_version"]
        self.failed = []
        self.sondrel_version = "1.0.0"
        self.installer_logs = None
        self.figures = []

    # -- the cloud ---------------------------------------------------------------------------------

    def start_cloud(self):
        state = os.path.join(self.work, "cloud")
        os.makedirs(state)
        self.sim_err = open(os.path.join(self.work, "cloudsim.log"), "wb")
        self.sim, ready = shellsim.start_sim(state, "--package-port", str(PACKAGE_PORT),
                                             "--tenant", "%s:%s" % (TENANT, SITE_SECRET), port=API_PORT,
                                             stderr=self.sim_err)
        self.control = "http://127.0.0.1:%d" % ready["control_port"]
        self.ca_file = ready["ca_file"]
        self.ingress_port = ready["ingress_port"]

    def ctl(self, method, path, body=None):
        return shellsim.ctl(self.control, method, path, body)

    def link_open(self):
        return self.ctl("GET", "/ingress")["open"] > 0

    def collection_writes(self):
        return [r for r in self.ctl("GET", "/collections")["requests"]
                if r.get("messageType") == "COLLECTION_WRITE_REQUEST"]

    def module_values(self, module, since=0):
        """The module's fields in the patches that reached the cloud, in order."""
        fields = []
        for req in self.collection_writes()[since:]:
            for e in patch_elements(req.get("payload")):
                if e["path"].startswith("/modules[name=*]/") and module in json.dumps(e):
                    fields.append((e["path"].rsplit("/", 1)[1], e["value"]))
        return fields

    def downloads(self):
        """The packages and signatures fetched (the recovery document's polls left out)."""
        return [r["path"] for r in self.ctl("GET", "/requests")
                if r.get("path", "").startswith("/endpoint/") and not r["path"].startswith("/endpoint/recovery/")]

    # -- packages ----------------------------------------------------------------------------------

    def package(self, wxs, version, files, published):
        """The package of `wxs` at `version` with `files` (name in the package folder: program),
        signed with test key 1 and served at /endpoint/`published` and its ".sig"."""
        stage = tempfile.mkdtemp(dir=self.work, prefix="pack-")
        for name, source in files.items():
            shutil.copy(source, os.path.join(stage, name))
        out = os.path.join(self.work, "packages", published.replace("/", "_"))
        os.makedirs(os.path.dirname(out), exist_ok=True)
        subprocess.run(["wixl", "-a", "x64", "-D", "Version=" + version, "-o", out, os.path.join(HERE, wxs)],
                       cwd=stage, check=True, capture_output=True)
        shutil.rmtree(stage)
        with open(os.path.join(TOP, "tests", "keys", "installer-key-1.pem"), "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        with open(out, "rb") as f:
            data = f.read()
        with open(out + ".sig", "wb") as f:
            f.write(key.sign(data, padding.PKCS1v15(), hashes.SHA512()))
        self.ctl("POST", "/packages", {"path": published, "file": out})
        self.ctl("POST", "/packages", {"path": published + ".sig", "file": out + ".sig"})
        return out

    def build_packages(self):
        worker = self.programs["worker"]
        for version in ("1.0.0", "1.1.0"):
            self.package("sondrel.wxs", version, {"worker.exe": worker},
                         "sondrel/%s/windows-amd64/CorvelSondrel.msi" % version)
        self.package("pellmore.wxs", "1.0.0", {"worker.exe": worker, "CorvelPellgate.exe": self.programs["uninstaller"]},
                     "pellmore-worker/1.0.0/windows-amd64/CorvelPellmore.msi")
        self.berthwick_msi = self.package("berthwick.wxs", self.version, {"berthwick.exe": self.programs["berthwick"]},
                                          "berthwick/%s/windows-amd64/CorvelAgent.msi" % self.version)
        self.package("berthwick.wxs", self.next_version, {"berthwick.exe": self.programs["next_berthwick"]},
                     "berthwick/%s/windows-amd64/CorvelAgent.msi" % self.next_version)

    # -- documents ---------------------------------------------------------------------------------

    def berthwick_module(self, version):
        return {"name": "Berthwick", "version": version, "ociRegistry": "registry.corvel.localhost",
                "ociRepository": "tarnway-berthwick", "windowsModuleInfo": {"installer": "CorvelAgent.msi"},
                "windowsServiceConfig": {"name": BERTHWICK}, "hasVersionSuffix": False}

    @staticmethod
    def module(name, repository, service, version):
        return {"name": name, "version": version, "ociRegistry": "registry.corvel.localhost",
                "ociRepository": repository, "compressedArchive": "",
                "windowsModuleInfo": {"installer": service + ".msi", "upgrader": "", "uninstaller": "", "logPath": ""},
                "windowsServiceConfig": {"name": service, "display_name": service}, "hasVersionSuffix": False}

    def prescribe(self, *modules, berthwick=None):
        """A full document: the modules, and berthwick (at its running version unless given)."""
        doc = {"modules": [self.berthwick_module(berthwick or self.version)] + list(modules), "archType": "amd64",
               "osType": "windows", "tenantId": TENANT, "mvdType": "full"}
        self.ctl("POST", "/module-versions", {"document": doc})

    def sondrel(self, version):
        return self.module("Sondrel", "sondrel-worker", SONDREL, version)

    def pellmore(self):
        return self.module("Pellmore", "pellmore-worker", PELLMORE, "1.0.0")

    # -- the machine -------------------------------------------------------------------------------

    def logs(self, folder, name):
        return self.wine.path(r"C:\ProgramData\Corvel\logs\%s\%s" % (folder, name))

    def entries(self, folder, name):
        try:
            with open(self.logs(folder, name), errors="replace") as f:
                return entries_of_text(f.read())
        except FileNotFoundError:
            return []

    def shell_lines(self):
        return self.entries("Wayfield", "shell.log")

    def berthwick_lines(self):
        return self.entries("BerthwickService", "berthwick.log")

    def berthwick_messages(self):
        return [e["msg"] for e in self.berthwick_lines()]

    def wait_berthwick(self, prefix, limit=90, since=0):
        """Waits for a line of berthwick's log that starts with `prefix` after the first `since`;
        returns the lines found."""
        return wait_for(lambda: [e for e in self.berthwick_lines()[since:] if e["msg"].startswith(prefix)],
                        limit=limit, what=lambda: "berthwick's %r (its last lines: %s)" % (
                            prefix, self.berthwick_messages()[-6:]))

    def wait_outcome(self, success, failure, limit=90, since=0):
        """Waits for berthwick's line `success`; its line `failure` (an operation's failure, with its
        error) fails at once."""
        def outcome():
            for e in self.berthwick_lines()[since:]:
                if e["msg"].startswith(success):
                    return e
                if e["msg"] == failure:
                    raise AssertionError("berthwick: %s: %s" % (failure, e.get("error")))
            return None
        return wait_for(outcome, limit=limit, what=lambda: "berthwick's %r (its last lines: %s)" % (
            success, self.berthwick_messages()[-6:]))

    def wait_state(self, service, state, limit=60):
        wait_for(lambda: self.wine.state(service) == state, limit=limit,
                 what=lambda: "%s %s (it is %s)" % (service, state, self.wine.state(service)))

    def installer_dir(self, module, version):
        return self.wine.path(r"C:\ProgramData\Corvel\data\BerthwickService\installers\%s\%s" % (module, version))

    def show_installer_log(self, module, version, name):
        """The Windows Installer's own log of a run: it must hold the installer's lines, not only
        berthwick's word. Read where the run wrote it, once it ends with the run's end; after an
        uninstall, which removes that folder, the copy taken while it grew (its last lines may be
        missing)."""
        live = os.path.join(self.installer_dir(module, version), name)
        kept = os.path.join(self.installer_logs.kept, "%s-%s-%s" % (module, version, name))

        def lines_of(path):
            return (read_log(path) if os.path.exists(path) else "").rstrip().splitlines()
        if os.path.exists(live):
            lines = wait_for(lambda: (lambda ls: ls if ls and re.match(
                r"Action ended [0-9:]+: INSTALL\. Return value", ls[-1]) else None)(lines_of(live)),
                limit=10, what="the end of the installer's run in " + live)
        else:
            lines = lines_of(kept)
        assert any(line.startswith("=== Logging started") for line in lines), (kept, lines[:3])
        assert any(line.startswith("Action start ") for line in lines), (kept, lines[-3:])
        print("   %s's %s: %d lines, the last: %s" % (module, name, len(lines), lines[-1]))

    def displayed_version(self, code):
        return self.wine.reg_value(UNINSTALL_KEY + "\\" + code, "DisplayVersion")

    # -- diagnostics ------------------------------------------------------------------------------

    def show_state(self):
        """What a failed step leaves to read: the programs' last lines, the services, the installer
        logs and the last Wine commands."""
        print("---- services:", {s: self.wine.state(s) for s in (SHELL, BERTHWICK, SONDREL, PELLMORE)})
        for folder, name in (("Wayfield", "shell.log"), ("BerthwickService", "berthwick.log")):
            print("---- the last lines of %s:" % name)
            for e in self.entries(folder, name)[-15:]:
                print("   ", json.dumps(e)[:400])
        logs = self.installer_logs.logs() if self.installer_logs else []
        temp = self.wine.path(r"C:\users")
        logs += [os.path.join(d, n) for d, _, files in os.walk(temp) for n in files
                 if n == "CorvelPellgate-uninstall.log"]
        logs += [os.path.join(self.work, n) for n in os.listdir(self.work) if n.startswith("wine-e2e-")]
        for path in logs:
            print("---- %s (its last 40 lines):" % path)
            print("\n".join(read_log(path).splitlines()[-40:]))
        try:
            with open(self.wine.log, errors="replace") as f:
                print("---- the last Wine commands:\n" + "".join(f.readlines()[-30:]))
        except FileNotFoundError:
            pass

    def keep_logs(self, step):
        """The programs' and the installers' logs as the failed step left them, under the run's
        folder."""
        kept = os.path.join(self.work, "failed", re.sub(r"\W+", "-", step))
        os.makedirs(kept, exist_ok=True)
        for d, _, files in os.walk(self.wine.c):
            for name in files:
                if name.endswith(".log"):
                    rel = os.path.relpath(os.path.join(d, name), self.wine.c)
                    shutil.copy(os.path.join(d, name), os.path.join(kept, rel.replace(os.sep, "_")))
        print("   its logs are kept in %s" % kept)

    def step(self, name, fn, expected_failure=None):
        begun = time.monotonic()
        print("== %s" % name, flush=True)
        try:
            fn()
        except Exception:  # noqa: BLE001 - every failure of a step is reported the same way
            took = time.monotonic() - begun
            traceback.print_exc(file=sys.stdout)
            self.keep_logs(name)
            if expected_failure:
                print("== %s: failed as expected (%s), %.1f s" % (name, expected_failure, took), flush=True)
                return False
            self.show_state()
            print("== %s: FAILED after %.1f s" % (name, took), flush=True)
            raise SystemExit(1)
        took = time.monotonic() - begun
        if expected_failure:
            self.failed.append(name)
            print("== %s: passed, but marked as expected to fail (%s): remove the mark" % (name, expected_failure))
        print("== %s: ok, %.1f s" % (name, took), flush=True)
        return True

    def figure(self, what, seconds):
        self.figures.append((what, seconds))
        print("   %s: %.1f s" % (what, seconds), flush=True)

    # -- the steps ---------------------------------------------------------------------------------

    def prepare(self):
        begun = time.monotonic()
        self.start_cloud()
        self.figure("cloud simulator up (once the API port is free)", time.monotonic() - begun)
        self.build_packages()
        machine_env = {
            "SSL_CERT_FILE": winpath(self.ca_file),
            "WSHANDLER_INGRESS_URL": "%s:%d" % (INGRESS_HOST, self.ingress_port),
            "LOGGING_PRODUCTION": "false",
            # berthwick asks for its document every 2 s, waits briefly for answers and updates itself
            # without its random delay.
            "MVD_POLLINGINTERVAL": "2s", "MVD_RETRYBACKOFF": "100ms", "MVD_REQUESTTIMEOUT": "10s",
            "BREVANT_REQUEST_TIMEOUT": "2s", "UPDATER_SELF_UPDATE_JITTER": "0s",
        }
        begun = time.monotonic()
        self.wine.boot(machine_env)
        self.figure("Wine prefix ready", time.monotonic() - begun)
        self.installer_logs = InstallerLogs(self.wine.path(r"C:\ProgramData\Corvel\data\BerthwickService\installers"),
                                            os.path.join(self.work, "installer-logs"))
        self.installer_logs.start()

    def enrol(self):
        """The shell, created as a service and started, enrols from its install file and opens the
        cloud link."""
        data = self.wine.path(r"C:\ProgramData\Corvel\data\Wayfield")
        os.makedirs(data, exist_ok=True)
        creds = os.path.join(data, "creds")
        with open(creds, "w") as f:
            f.write("TENANT_ID=%s\nSITE_SECRET=%s\n" % (TENANT, SITE_SECRET))
        program = r"C:\Program Files\Corvel\Shell\shell.exe"
        os.makedirs(os.path.dirname(self.wine.path(program)), exist_ok=True)
        shutil.copy(self.programs["shell"], self.wine.path(program))
        self.wine.run("sc", "create", SHELL, "binpath=", program, "start=", "auto")
        begun = time.monotonic()
        self.wine.start(SHELL)
        wait_for(lambda: self.ctl("GET", "/registrations"), limit=60,
                 what=lambda: "the registration (shell: %s)" % [e["msg"] for e in self.shell_lines()[-6:]])
        wait_for(self.link_open, limit=60, what="the cloud link open")
        self.figure("enrolled and linked", time.monotonic() - begun)
        assert not os.path.exists(creds), "the install file is still there"
        assert self.wine.state(SHELL) == "RUNNING", self.wine.state(SHELL)

    def install_berthwick(self):
        """berthwick installed by its own package (Wine's msiexec creates and starts its service);
        its module version request reaches the cloud through the shell."""
        begun = time.monotonic()
        log = os.path.join(self.work, "wine-e2e-berthwick-install.log")
        self.wine.run("msiexec", "/i", winpath(self.berthwick_msi), "/quiet", "/l*+", winpath(log))
        self.wait_state(BERTHWICK, "RUNNING")
        wait_for(lambda: self.ctl("GET", "/module-versions")["requests"], limit=60,
                 what=lambda: "the module version request (berthwick: %s)" % self.berthwick_messages()[-6:])
        self.figure("berthwick installed, its request at the cloud", time.monotonic() - begun)

    def install_modules(self):
        """A document prescribing Sondrel and Pellmore: both downloaded, verified, installed by
        msiexec, their services running and supervised, and their state reported."""
        begun = time.monotonic()
        self.prescribe(self.sondrel("1.0.0"), self.pellmore())
        for module in ("Sondrel", "Pellmore"):
            self.wait_outcome("Successfully installed %s at version 1.0.0" % module, "failed to install module")
        self.figure("two modules installed", time.monotonic() - begun)
        for service in (SONDREL, PELLMORE):
            self.wait_state(service, "RUNNING", limit=30)
            self.wait_berthwick("Watchdog registering " + service, limit=30)
        assert os.path.exists(self.wine.path(r"C:\Program Files\Corvel\Sondrel\sondrel-worker.exe"))
        assert os.path.exists(self.wine.path(r"C:\Program Files\Corvel\Pellgate\CorvelPellgate.exe"))
        assert self.displayed_version(SONDREL_CODE) == "1.0.0", self.displayed_version(SONDREL_CODE)
        self.show_installer_log("Sondrel", "1.0.0", "install.log")
        wait_for(lambda: ("installationState", "installed") in self.module_values("Sondrel"), limit=30,
                 what=lambda: "Sondrel's installed patch (%s)" % self.module_values("Sondrel"))

    def upgrade_module(self):
        """Sondrel 1.1.0 prescribed: the upgrade reinstalls the product from the new package."""
        begun = time.monotonic()
        mark = len(self.berthwick_lines())
        self.prescribe(self.sondrel("1.1.0"), self.pellmore())
        try:
            self.wait_outcome("Successfully updated Sondrel from version 1.0.0 to 1.1.0", "failed to update module",
                              since=mark)
            self.sondrel_version = "1.1.0"
        finally:
            # Failed, the upgrade is tried again with every document that prescribes it; the next
            # steps go on with the version installed.
            self.prescribe(self.sondrel(self.sondrel_version), self.pellmore())
        self.figure("Sondrel upgraded", time.monotonic() - begun)
        self.show_installer_log("Sondrel", "1.1.0", "upgrade.log")
        assert self.displayed_version(SONDREL_CODE) == "1.1.0", self.displayed_version(SONDREL_CODE)
        self.wait_state(SONDREL, "RUNNING", limit=30)

    def replay_cache(self):
        """berthwick stopped and started: its version cache is replayed, nothing fetched or run."""
        self.wine.sc("stop", BERTHWICK)
        self.wait_state(BERTHWICK, "STOPPED")
        self.ctl("DELETE", "/requests")
        mark = len(self.berthwick_lines())
        begun = time.monotonic()
        self.wine.start(BERTHWICK)  # (or the shell's supervisor was quicker)
        replayed = self.wait_berthwick("read module information from vault into document", since=mark)
        for service in (SONDREL, PELLMORE):
            self.wait_berthwick("%s is already installed" % service, since=mark)
        self.wait_berthwick("updater received an mvd to handle", since=mark)
        self.figure("berthwick restarted, its cache replayed", time.monotonic() - begun)
        for module, version in (("Sondrel", self.sondrel_version), ("Pellmore", "1.0.0")):
            assert '"name":"%s","version":"%s"' % (module, version) in replayed[0]["msg"], replayed[0]["msg"]
        assert self.downloads() == [], self.downloads()

    def uninstall_modules(self):
        """Neither module prescribed: Sondrel removed by msiexec from its package, Pellmore by its
        own uninstaller; services, files and product records gone."""
        begun = time.monotonic()
        self.prescribe()
        for module in ("Sondrel", "Pellmore"):
            self.wait_outcome("Successfully uninstalled " + module, "failed to uninstall module")
        self.figure("two modules uninstalled", time.monotonic() - begun)
        for service in (SONDREL, PELLMORE):
            wait_for(lambda: self.wine.state(service) is None, limit=30,
                     what=lambda: "%s removed (it is %s)" % (service, self.wine.state(service)))
        for path in (r"C:\Program Files\Corvel\Sondrel\sondrel-worker.exe",
                     r"C:\Program Files\Corvel\Pellmore\pellmore-worker.exe",
                     r"C:\Program Files\Corvel\Pellgate\CorvelPellgate.exe"):
            wait_for(lambda: not os.path.exists(self.wine.path(path)), limit=30, what=path + " removed")
        for code in (SONDREL_CODE, PELLMORE_CODE):
            wait_for(lambda: self.displayed_version(code) is None, limit=30, what="product %s removed" % code)
        assert not os.path.exists(self.installer_dir("Sondrel", self.sondrel_version)), \
            "Sondrel's install folder is still there"
        self.show_installer_log("Sondrel", self.sondrel_version, "uninstall.log")
        wait_for(lambda: ("serviceStatus", "uninstalled") in self.module_values("Sondrel"), limit=30,
                 what=lambda: "Sondrel's uninstalled patch (%s)" % self.module_values("Sondrel"))

    def os_facts(self):
        """The facts the cloud received, as plain text."""
        def facts():
            found = {}
            for req in self.collection_writes():
                for e in patch_elements(req.get("payload")):
                    if e["path"].startswith("/systemInfo/"):
                        found[e["path"]] = e["value"]
            return found
        got = wait_for(lambda: (lambda f: f if "/systemInfo/osEdition" in f else None)(facts()), limit=60,
                       what=lambda: "the agent facts (%s)" % facts())
        print("   facts: %s" % json.dumps(got))
        for path in ("/systemInfo/osVersion", "/systemInfo/osEdition", "/systemInfo/cpuArchitecture"):
            value = got.get(path)
            assert isinstance(value, str) and re.fullmatch(r"[ -~]+", value), "%s: %r" % (path, value)
        assert "Windows" in got["/systemInfo/osEdition"], got["/systemInfo/osEdition"]
        assert got["/systemInfo/cpuArchitecture"] == "AMD64", got["/systemInfo/cpuArchitecture"]
        # berthwick's module version requests carry the OS version too.
        asked = self.ctl("GET", "/module-versions")["requests"][-1]["body"]
        print("   the module version request's OS: %s" % json.dumps(
            {k: v for k, v in asked.items() if k.startswith(("os", "arch"))}))
        assert re.fullmatch(r"[ -~]+", asked.get("osVersion", "")), asked.get("osVersion")

    def shell_starts_berthwick(self):
        """berthwick's service stopped: the shell's supervisor starts it at its next check (every
        30 s). A check that falls within the stop itself (STOP_PENDING is not running) fails its
        start ("An instance of the service is already running.") and the next attempt waits the
        supervisor's back-off of 120 s."""
        self.wine.sc("stop", BERTHWICK)
        self.wait_state(BERTHWICK, "STOPPED")
        begun = time.monotonic()
        self.wait_state(BERTHWICK, "RUNNING", limit=200)
        self.figure("the shell started the stopped berthwick", time.monotonic() - begun)
        wait_for(lambda: [m for m in (e["msg"] for e in self.shell_lines())
                          if m.startswith("Service %s is not running. Attempting restart #" % BERTHWICK)],
                 limit=10, what="the shell's restart line")

    def berthwick_restarts_shell(self):
        """The shell's process killed. Under Wine its service still reads RUNNING (Windows would
        report it stopped and run its failure actions; Wine runs none): berthwick finds the broker
        silent, its stop of the service fails, the process is ended and the service started."""
        pids = self.wine.processes("shell.exe")
        assert len(pids) == 1, pids
        before = len(self.ctl("GET", "/ingress")["connections"])
        begun = time.monotonic()
        os.kill(pids[0], signal.SIGKILL)
        time.sleep(2)
        print("   the killed shell's service reads %s" % self.wine.state(SHELL))
        wait_for(lambda: (lambda p: p and p != pids)(self.wine.processes("shell.exe")), limit=60,
                 what=lambda: "a new shell process (berthwick: %s)" % self.berthwick_messages()[-6:])
        wait_for(lambda: [c for c in self.ctl("GET", "/ingress")["connections"][before:] if c["open"]], limit=60,
                 what="the new shell's cloud link")
        self.figure("berthwick restarted the killed shell, linked again", time.monotonic() - begun)
        assert self.wine.state(SHELL) == "RUNNING"

    def self_update(self):
        """berthwick at the next version prescribed: after its random delay it records the attempt
        and runs the upgrade of its own package, whose reinstall pass stops its service; the shell's
        supervisor starts it again, and the record then refuses a second attempt within the guard
        interval.

        Under Wine the package's program is not what runs afterwards: Wine's msiexec installs in
        its own process, which runs in berthwick's job and ends with berthwick when the package
        stops its service (the upgrade log ends in the middle of the run); Windows installs in the
        Windows Installer service, outside that job. The step says which program runs at the end."""
        mark = len(self.berthwick_lines())
        begun = time.monotonic()
        self.prescribe(berthwick=self.next_version)
        sleeping = self.wait_berthwick("sleeping ", since=mark)[0]["msg"]
        assert re.fullmatch(r"sleeping [0-9.]+(ms|µs|ns|s) \(jitter\) before proceeding with self-update\.\.\.",
                            sleeping), sleeping
        self.wait_berthwick("proceeding with self-update", since=mark)
        # The install pass finds the product there (1638); the reinstall pass stops the service.
        self.wait_outcome("stopping application", "failed to install module", since=mark)
        self.figure("berthwick's upgrade stopped its service", time.monotonic() - begun)
        self.wait_state(BERTHWICK, "RUNNING", limit=100)  # started again by the shell (every 30 s)
        found = self.wait_berthwick("found a previous self-update attempt: ", since=mark)
        record = json.loads(found[0]["msg"].split(": ", 1)[1])
        assert (record["fromVersion"], record["toVersion"]) == (self.version, self.next_version), record
        refused = wait_for(lambda: [e for e in self.berthwick_lines()[mark:] if e["msg"] == "failed to install module"
                                    and "another self-update attempt was made too recently" in e.get("error", "")],
                           limit=60, what=lambda: "the refusal (berthwick: %s)" % self.berthwick_messages()[-6:])
        assert re.search(r"\(less than 35m0s ago\)$", refused[0]["error"]), refused[0]["error"]
        failed = [e for e in self.berthwick_lines()[mark:] if e["msg"] == "failed to install module"]
        print("   the upgrade's run: %s" % (failed[0].get("error") if failed else "no failure logged"))
        running = [e["msg"] for e in self.berthwick_lines()[mark:] if e["msg"].startswith("running version: ")]
        print("   the service's program after the update: %s (Windows: %s; the product registered at %s)" % (
            running[-1], self.next_version, self.displayed_version(BERTHWICK_CODE)))

    def close(self):
        if self.installer_logs:
            self.installer_logs.done.set()
        for service in (SONDREL, PELLMORE, BERTHWICK, SHELL):
            if self.wine.state(service) == "RUNNING":
                self.wine.sc("stop", service)
        self.wine.stop()
        if self.sim:
            self.sim.stdin.close()
            self.sim.wait(10)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    run = Run(os.path.abspath(sys.argv[1]))
    begun = time.monotonic()
    try:
        run.step("prefix, cloud and packages", run.prepare)
        run.step("enrolment and the cloud link", run.enrol)
        run.step("berthwick installed, its request at the cloud", run.install_berthwick)
        run.step("two modules installed", run.install_modules)
        run.step("a module upgraded", run.upgrade_module)
        run.step("berthwick restarted, its cache replayed", run.replay_cache)
        run.step("two modules uninstalled", run.uninstall_modules)
        run.step("the OS facts", run.os_facts)
        run.step("the shell starts a stopped berthwick", run.shell_starts_berthwick)
        run.step("berthwick updates itself", run.self_update)
        # Last: without its mend the shell stays down.
        run.step("berthwick restarts a killed shell", run.berthwick_restarts_shell)
    finally:
        run.close()
    print("== the whole run: %.1f s" % (time.monotonic() - begun))
    for what, seconds in run.figures:
        print("   %-55s %6.1f s" % (what, seconds))
    if run.failed:
        print("== passed though marked as expected to fail: %s" % ", ".join(run.failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
