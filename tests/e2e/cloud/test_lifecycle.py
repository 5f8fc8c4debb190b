"""berthwick's lifecycle handler end to end: both programs against the simulator, which holds the
module version document and, on the download hosts' port of the build settings (18445), serves
signed packages of the Windows Installer emulation. berthwick runs the emulated msiexec from PATH;
Sondrel's package installs the stand-in service program as its service."""

import hashlib
import json
import os
import signal
import subprocess
import tempfile
import time

import shellsim
import test_agent
from shellsim import wait_for

PACKAGE_PORT = 18445
SERVICE = "CorvelSondrel"
INSTALLER = "CorvelSondrel.msi"


def sondrel(version):
    return {"name": "Sondrel", "version": version, "ociRegistry": "registry.corvel.localhost",
            "ociRepository": "sondrel-worker", "compressedArchive": "",
            "windowsModuleInfo": {"installer": INSTALLER, "upgrader": "", "uninstaller": "", "logPath": ""},
            "windowsServiceConfig": {"name": SERVICE, "display_name": "Corvel Sondrel"},
            "hasVersionSuffix": False}


def document(*modules):
    """A full document; berthwick itself at the version it runs (nothing to do for it) keeps the
    document from being empty."""
    berthwick = {"name": "Berthwick", "version": shellsim.ARGS.agent_version, "ociRegistry": "registry.corvel.localhost",
                 "ociRepository": "tarnway-berthwick", "windowsModuleInfo": {"installer": "CorvelAgent.msi"},
                 "hasVersionSuffix": False}
    return dict(test_agent.DOCUMENT, modules=[berthwick] + list(modules))


def patch_elements(value):
    """Every patch element ({"path", ...}) anywhere in a collection request."""
    if isinstance(value, str):
        try:
            value = json.loads(value)
        except ValueError:
            return []
    if isinstance(value, list):
        return [e for v in value for e in patch_elements(v)]
    if isinstance(value, dict):
        if isinstance(value.get("path"), str) and "value" in value:
            return [value]
        return [e for v in value.values() for e in patch_elements(v)]
    return []


def process_stat(pid):
    """The name, state and parent of a process; None when it is gone."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    rest = stat[stat.rindex(")") + 2:].split()
    return stat[stat.index("(") + 1:stat.rindex(")")], rest[0], int(rest[1])


def running(pid):
    stat = process_stat(pid)
    return stat is not None and stat[1] not in "ZX"


def processes(name, parent):
    """The running processes called `name` that `parent` started."""
    found = []
    for pid in os.listdir("/proc"):
        stat = process_stat(pid) if pid.isdigit() else None
        if stat and stat[0] == name and stat[2] == parent and stat[1] not in "ZX":
            found.append(int(pid))
    return found


class Lifecycle(shellsim.BothAgainstTheCloud):
    TENANT, AGENT, AGENT_SECRET, VAULT_KEY = (test_agent.TENANT, test_agent.AGENT, test_agent.AGENT_SECRET,
                                              test_agent.VAULT_KEY)
    SIM_ARGS = ("--package-port", str(PACKAGE_PORT))

    def setUp(self):
        super().setUp()
        self.packages = tempfile.TemporaryDirectory()
        self.addCleanup(self.packages.cleanup)
        for version in ("1.0.0", "1.1.0"):
            self.publish(version)

    def publish(self, version, mode=("plain",)):
        """Sondrel at `version`, its service the stand-in program in `mode`."""
        out = os.path.join(self.packages.name, version + ".msi")
        subprocess.run([shellsim.ARGS.msipack, "build", out, "--product", "Sondrel", "--version", version,
                        "--file", "Sondrel/sondrel-worker=" + shellsim.ARGS.service, "--exec", "Sondrel/sondrel-worker",
                        "--key", "1", "--service", SERVICE, "--", "Sondrel/sondrel-worker", *mode], check=True)
        path = "sondrel/%s/windows-amd64/%s" % (version, INSTALLER)
        self.ctl("POST", "/packages", {"path": path, "file": out})
        self.ctl("POST", "/packages", {"path": path + ".sig", "file": out + ".sig"})

    def platform(self, *parts):
        return os.path.join(self.root, "platform", *parts)

    def service_state(self):
        try:
            with open(self.platform("services", SERVICE, "status.json")) as f:
                return json.load(f)["state"]
        except FileNotFoundError:
            return "STOPPED" if os.path.exists(self.platform("services", SERVICE, "service.json")) else None

    def installer_runs(self):
        try:
            with open(self.platform("installer", "history.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def cached_installers(self):
        """The downloaded installers anywhere on the machine, by their version folder."""
        return sorted(os.path.basename(d) for d, _, files in os.walk(self.root) if INSTALLER in files)

    def downloads(self):
        return [r for r in self.ctl("GET", "/requests") if "/endpoint/sondrel/" in r.get("path", "")]

    def collection_requests(self):
        return self.ctl("GET", "/collections")["requests"]

    def sondrel_values(self, since=0):
        """Sondrel's module fields in the patches that reached the cloud after the first `since`
        collection requests, in order."""
        fields = []
        for req in self.collection_requests()[since:]:
            if req.get("messageType") != "COLLECTION_WRITE_REQUEST":
                continue
            for e in patch_elements(req.get("payload")):
                if e["path"].startswith("/modules[name=*]/") and "Sondrel" in json.dumps(e):
                    fields.append((e["path"].rsplit("/", 1)[1], e["value"]))
        return fields

    def patches(self):
        """The element lists of the patches that reached the cloud, each with the time it arrived."""
        out = []
        for req in self.collection_requests():
            if req.get("messageType") == "COLLECTION_WRITE_REQUEST":
                elements = patch_elements(req.get("payload"))
                if elements:
                    out.append((req["received"], elements))
        return out

    def status_patches(self):
        """The service-status patches: those that report berthwick's own service."""
        def rows(elements):
            return [(e["pathVars"][0] if e["pathVars"] else "", e["path"].rsplit("/", 1)[1], e["value"])
                    for e in elements]
        return [(t, rows(es)) for t, es in self.patches()
                if ("Berthwick", "serviceStatus", "running") in rows(es)]

    def installed_patches(self, since=0):
        return self.sondrel_values(since).count(("installationState", "installed"))

    def wait_line(self, line, limit=90):
        wait_for(lambda: line in self.berthwick_messages(), limit=limit,
                 what=lambda: "%r (berthwick: %s)" % (line, self.berthwick_messages()[-8:]))

    def start_berthwick(self, **extra):
        return super().start_berthwick(MVD_POLLINGINTERVAL="2s", **extra)

    def restart_log(self):
        """berthwick's log file removed, so that the next start's lines stand alone."""
        os.remove(os.path.join(self.root, "ProgramData", "Corvel", "logs", "BerthwickService", "berthwick.log"))

    def stop_berthwick(self, p):
        p.send_signal(signal.SIGINT)
        p.wait(30)

    def install_sondrel(self):
        """Both programs started with a document prescribing Sondrel 1.0.0, and that installed."""
        self.ctl("POST", "/module-versions", {"document": document(sondrel("1.0.0"))})
        shell = self.start()
        wait_for(lambda: self.ctl("GET", "/ingress")["open"] > 0, limit=30, what="the cloud link open")
        berthwick = self.start_berthwick()
        try:
            self.wait_line("Successfully installed Sondrel at version 1.0.0")
        except AssertionError:
            self.stop_berthwick(berthwick)
            raise
        return shell, berthwick

    def test_a_document_installs_upgrades_and_uninstalls_sondrel_and_a_restart_replays_the_cache(self):
        shell, berthwick = self.install_sondrel()
        try:
            wait_for(lambda: self.service_state() == "RUNNING", limit=30, what="Sondrel's service running")
            self.wait_line("Watchdog registering " + SERVICE, limit=30)
            self.assertEqual([r["args"][:1] for r in self.installer_runs()], [["/i"]])
            self.assertEqual(self.cached_installers(), ["1.0.0"])
            # The initializing patch, then the immediate one (the periodic one follows in 5 minutes).
            wait_for(lambda: self.installed_patches() == 1, limit=30,
                     what="the installed patch (%s)" % self.sondrel_values())
            values = self.sondrel_values()
            self.assertLess(values.index(("installationState", "initializing")),
                            values.index(("installationState", "installed")))
            self.assertIn(("lastInstallationAttemptStatusSuccessful", True), values)
            self.assertIn(("name", "Sondrel"), values)
        finally:
            self.stop_berthwick(berthwick)

        # A restart with the same document: the cache is replayed, nothing fetched or run.
        self.ctl("DELETE", "/requests")
        runs = len(self.installer_runs())
        self.restart_log()
        berthwick = self.start_berthwick()
        try:
            self.wait_line("updater received an mvd to handle")
            time.sleep(3)
            self.assertEqual(self.downloads(), [])
            self.assertEqual(len(self.installer_runs()), runs)
            self.assertIn("CorvelSondrel is already installed", self.berthwick_messages())
            self.assertEqual(self.service_state(), "RUNNING")

            mark = len(self.collection_requests())
            self.ctl("POST", "/module-versions", {"document": document(sondrel("1.1.0"))})
            self.wait_line("Successfully updated Sondrel from version 1.0.0 to 1.1.0")
            with open(self.platform("installer", "products", "Sondrel.json")) as f:
                self.assertEqual(json.load(f)["version"], "1.1.0")
            # The replaced version's folder went with the upgrade.
            self.assertEqual(self.cached_installers(), ["1.1.0"])
            wait_for(lambda: self.service_state() == "RUNNING", limit=30, what="Sondrel's service running again")
            wait_for(lambda: self.installed_patches(mark) == 1, limit=30,
                     what="the upgraded patch (%s)" % self.sondrel_values(mark))

            self.ctl("POST", "/module-versions", {"document": document()})
            self.wait_line("Successfully uninstalled Sondrel")
            self.assertIsNone(self.service_state())
            self.assertNotIn("1.1.0", self.cached_installers())
            self.assertEqual(self.installer_runs()[-1]["args"][:1], ["/x"])
            self.assertFalse(os.path.exists(self.platform("installer", "products", "Sondrel.json")))
            wait_for(lambda: ("serviceStatus", "uninstalled") in self.sondrel_values(), limit=30,
                     what="the uninstalled patch (%s)" % self.sondrel_values())
        finally:
            self.stop_berthwick(berthwick)

        # Gone from the cache too: the next start has nothing of Sondrel to replay.
        self.restart_log()
        berthwick = self.start_berthwick()
        try:
            # The broker may still hold the previous process's document worker, silent but not yet
            # expired, and hand it the answer, which is lost: the poller asks again after its
            # request timeout (60 s).
            self.wait_line("updater received an mvd to handle", limit=150)
            replayed = [m for m in self.berthwick_messages() if m.startswith("read module information from vault")]
            self.assertFalse([m for m in replayed if "Sondrel" in m], replayed)
            self.assertIsNone(self.service_state())
        finally:
            self.stop_berthwick(berthwick)
        self.stop(shell)

    def test_a_recovery_document_naming_an_unknown_module_installs_the_others_and_is_not_acknowledged(self):
        foo = dict(sondrel("1.0.0"), name="Foo")
        with_foo = json.dumps(dict(test_agent.DOCUMENT, mvdType="recovery", modules=[foo, sondrel("1.0.0")]))
        self.ctl("POST", "/recovery", {"version": shellsim.ARGS.agent_version, "document": with_foo})
        shell, berthwick = self.install_sondrel()
        not_acked = "encountered at least one error handling the brevant patch; not sending ACK"
        try:
            self.assertIn("unknown module name", self.berthwick_messages())
            # Not acknowledged: the recovery poller hands the same document over at its next poll.
            wait_for(lambda: self.berthwick_messages().count(not_acked) >= 2, limit=30,
                     what=lambda: "the document handed over again (berthwick: %s)" % self.berthwick_messages()[-8:])
            self.assertNotIn("polling for new mvd document", self.berthwick_messages())
            self.assertEqual([r["args"][:1] for r in self.installer_runs()], [["/i"]], "installed once")
            wait_for(lambda: self.service_state() == "RUNNING", limit=30, what="Sondrel's service running")

            # The same document without Foo is applied without error: acknowledged, and then
            # skipped by the polls that follow.
            without_foo = json.dumps(dict(test_agent.DOCUMENT, mvdType="recovery", modules=[sondrel("1.0.0")]))
            self.ctl("POST", "/recovery", {"version": shellsim.ARGS.agent_version, "document": without_foo})
            self.wait_line("got ack for hash: " + hashlib.sha256(without_foo.encode()).hexdigest(), limit=30)
            skipped = "already processed the latest recovery document"
            self.wait_line(skipped, limit=30)
            handed, before = (self.berthwick_messages().count(m) for m in ("received a brevant patch to handle", skipped))
            wait_for(lambda: self.berthwick_messages().count(skipped) >= before + 2, limit=30,
                     what="the acknowledged document skipped again")
            self.assertEqual(self.berthwick_messages().count("received a brevant patch to handle"), handed)
        finally:
            self.stop_berthwick(berthwick)
        self.stop(shell)

    def test_ten_upgrades_in_a_row_leave_one_version_folder(self):
        versions = ["1.1.%d" % n for n in range(1, 11)]
        for version in versions:
            self.publish(version)
        shell, berthwick = self.install_sondrel()
        try:
            previous = "1.0.0"
            for version in versions:
                self.ctl("POST", "/module-versions", {"document": document(sondrel(version))})
                self.wait_line("Successfully updated Sondrel from version %s to %s" % (previous, version))
                previous = version
            self.assertEqual(self.cached_installers(), [versions[-1]])
            logs = [os.path.join(d, f) for d, _, files in os.walk(self.root) for f in files if f.endswith(".log")
                    and os.path.basename(d) in versions]
            self.assertTrue(logs)
            for log in logs:
                self.assertLessEqual(os.path.getsize(log), 16 << 20, log)
        finally:
            self.stop_berthwick(berthwick)
        self.stop(shell)

    def test_a_failed_uninstall_keeps_the_module_supervised(self):
        shell, berthwick = self.install_sondrel()
        try:
            wait_for(lambda: self.service_state() == "RUNNING", limit=30, what="Sondrel's service running")
            self.wait_line("Watchdog registering " + SERVICE, limit=30)
            # The package gone from its version folder: the uninstaller cannot open it and fails.
            for folder, _, files in os.walk(self.root):
                if INSTALLER in files:
                    os.remove(os.path.join(folder, INSTALLER))
            self.ctl("POST", "/module-versions", {"document": document()})
            wait_for(lambda: "failed to uninstall module" in self.berthwick_messages(),
                     limit=60, what="the failed uninstall (berthwick: %s)" % self.berthwick_messages()[-8:])
            self.assertTrue(os.path.exists(self.platform("installer", "products", "Sondrel.json")))
            # Still installed, so still supervised: stopped behind berthwick's back, it is started
            # again by the next supervision cycle.
            subprocess.run(["platform-sc", "stop", SERVICE, "--wait", "20"], env=self.env, check=True,
                           capture_output=True)
            wait_for(lambda: self.service_state() == "RUNNING", limit=90, what="Sondrel's service started again")
        finally:
            self.stop_berthwick(berthwick)
        self.stop(shell)

    def installer_processes(self, *words):
        """The pids of the emulated msiexec runs whose arguments hold every one of `words`."""
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    args = f.read().decode(errors="replace").split("\0")
            except OSError:
                continue
            if args and os.path.basename(args[0]) == "msiexec" and all(any(w in a for a in args) for w in words):
                pids.append(int(pid))
        return pids

    def test_an_upgrade_killed_during_its_installer_run_is_finished_at_the_next_start(self):
        shell, berthwick = self.install_sondrel()
        try:
            wait_for(lambda: self.service_state() == "RUNNING", limit=30, what="Sondrel's service running")
            self.ctl("POST", "/module-versions", {"document": document(sondrel("1.1.0"))})
            wait_for(lambda: self.installer_processes("/i", "1.1.0"), limit=60, what="the upgrade's installer run")
        finally:
            berthwick.kill()
            berthwick.wait(30)
        # Whatever of the run was under way ends on its own.
        wait_for(lambda: not self.installer_processes(), limit=60, what="the installer run's end")
        mark = len(self.collection_requests())
        self.restart_log()
        berthwick = self.start_berthwick()
        try:
            self.wait_line("finishing an interrupted install", limit=60)
            self.wait_line("Successfully updated Sondrel from version 1.0.0 to 1.1.0", limit=60)
            with open(self.platform("installer", "products", "Sondrel.json")) as f:
                self.assertEqual(json.load(f)["version"], "1.1.0")
            wait_for(lambda: self.installed_patches(mark) == 1, limit=60,
                     what=lambda: "the cloud told of the upgrade (%s; berthwick: %s)" % (
                         self.sondrel_values(mark), self.berthwick_messages()[-30:]))
            self.assertNotIn(("installedVersion", "1.0.0"), self.sondrel_values(mark))
            wait_for(lambda: self.service_state() == "RUNNING", limit=30, what="Sondrel's service running")
        finally:
            self.stop_berthwick(berthwick)
        self.stop(shell)

    def test_the_service_statuses_reach_the_cloud_every_30_seconds_with_berthwick_last(self):
        shell, berthwick = self.install_sondrel()
        try:
            wait_for(lambda: [p for p in self.status_patches() if ("Sondrel", "serviceStatus", "running") in p[1]],
                     limit=45, what="a status patch with Sondrel running (%s)" % self.status_patches())
            # Sondrel's service stopped behind the supervisor's back: the next cycle starts it again
            # and reports it so.
            subprocess.run(["platform-sc", "stop", SERVICE, "--wait", "20"], env=self.env, check=True,
                           capture_output=True)
            started = wait_for(lambda: [p for p in self.status_patches() if ("Sondrel", "serviceStatus", "started") in p[1]],
                               limit=45, what="a status patch with Sondrel started (%s)" % self.status_patches())
            # Each status as its module's pair, in the supervisor's order (the core services are
            # not on this machine, so their state is unknown), then berthwick's row and "/lastSeen".
            rows = started[0][1]
            pairs = [rows[i:i + 2] for i in range(0, len(rows) - 3, 2)]
            self.assertEqual([(p[0][1], p[1]) for p in pairs],
                             [("serviceStatus", (p[0][0], "name", p[0][0])) for p in pairs])
            self.assertEqual({p[0][0]: p[0][2] for p in pairs},
                             {"Shell": "unknown", "Loomfield": "unknown", "Sondrel": "started"})
            self.assertEqual(rows[-3:-1], [("Berthwick", "serviceStatus", "running"), ("Berthwick", "name", "Berthwick")])
            self.assertEqual(rows[-1][:2], ("", "lastSeen"))
            wait_for(lambda: self.service_state() == "RUNNING", limit=30, what="Sondrel's service running again")
        finally:
            self.stop_berthwick(berthwick)
        times = [t for t, _ in self.status_patches()]
        self.assertGreaterEqual(len(times), 2)
        for gap in (b - a for a, b in zip(times, times[1:])):
            self.assertAlmostEqual(gap, 30, delta=8)  # the bus and the cloud link add their delays
        self.stop(shell)

    def test_a_failed_download_or_a_bad_signature_keeps_the_installed_version(self):
        # 1.2.0 is published nowhere; 1.1.0's signature is 1.0.0's, from a known key over other bytes.
        self.ctl("POST", "/packages", {"path": "sondrel/1.1.0/windows-amd64/%s.sig" % INSTALLER,
                                       "file": os.path.join(self.packages.name, "1.0.0.msi.sig")})
        shell, berthwick = self.install_sondrel()
        try:
            runs = len(self.installer_runs())
            for version, what in (("1.2.0", "a failed download"), ("1.1.0", "a bad signature")):
                with self.subTest(what):
                    before = self.berthwick_messages().count("failed to update module")
                    self.ctl("POST", "/module-versions", {"document": document(sondrel(version))})
                    wait_for(lambda: self.berthwick_messages().count("failed to update module") > before, limit=60,
                             what=lambda: "the failed update (berthwick: %s)" % self.berthwick_messages()[-8:])
                    self.assertEqual(len(self.installer_runs()), runs, "no installer run")
                    with open(self.platform("installer", "products", "Sondrel.json")) as f:
                        self.assertEqual(json.load(f)["version"], "1.0.0")
                    self.assertEqual(self.service_state(), "RUNNING")
            # The first failed at its download, the second after it (at the signature check).
            statuses = {v: {r["status"] for r in self.downloads() if "/%s/" % v in r["path"]} for v in ("1.1.0", "1.2.0")}
            self.assertEqual(statuses, {"1.1.0": {200}, "1.2.0": {404}})
            # The pair that failed its check is gone (once the documents prescribe the installed
            # version again, so that no poll fetches it meanwhile): once the host is mended, the
            # next document fetches it afresh and the update goes through.
            self.ctl("POST", "/module-versions", {"document": document(sondrel("1.0.0"))})
            handled = self.berthwick_messages().count("updater received an mvd to handle")
            wait_for(lambda: self.berthwick_messages().count("updater received an mvd to handle") >= handled + 2,
                     limit=60, what="two documents handled")
            self.assertNotIn("1.1.0", self.cached_installers())
            fetched = len([r for r in self.downloads() if "/1.1.0/" in r["path"]])
            self.publish("1.1.0")
            self.ctl("POST", "/module-versions", {"document": document(sondrel("1.1.0"))})
            self.wait_line("Successfully updated Sondrel from version 1.0.0 to 1.1.0")
            self.assertGreater(len([r for r in self.downloads() if "/1.1.0/" in r["path"]]), fetched)
        finally:
            self.stop_berthwick(berthwick)
        self.stop(shell)

    def test_a_berthwick_killed_during_an_installer_run_takes_its_msiexec_along_and_its_successor_waits(self):
        # Sondrel 1.0.0's service takes 40 s to end once stopped: the upgrade's reinstall pass,
        # which stops it, lasts that long.
        self.publish("1.0.0", ("slow-exit", "40"))
        shell, berthwick = self.install_sondrel()
        wait_for(lambda: self.service_state() == "RUNNING", limit=30, what="Sondrel's service running")
        self.ctl("POST", "/module-versions", {"document": document(sondrel("1.1.0"))})
        wait_for(lambda: "REINSTALL=ALL REINSTALLMODE=vomus ===" in self.upgrade_log(), limit=60,
                 what=lambda: "the reinstall pass (berthwick: %s)" % self.berthwick_messages()[-8:])
        clients = processes("msiexec", parent=berthwick.pid)
        self.assertTrue(clients, "berthwick's msiexec")
        berthwick.kill()
        berthwick.wait(10)
        killed = time.monotonic()
        # The msiexec it started ends with it; the installation it asked for goes on, as the
        # Windows Installer's own does.
        wait_for(lambda: not [p for p in clients if running(p)], limit=10,
                 what="the msiexec of the killed berthwick ended (%s)" % clients)
        self.assertLess(time.monotonic() - killed, 5)
        self.assertEqual(self.upgrade_log().count("Product: the installation operation"), 1, "the reinstall pass goes on")

        # The successor, handed the same upgrade at once (a recovery document needs no bus), waits
        # for that installation before it starts its own.
        self.ctl("POST", "/recovery", {"version": shellsim.ARGS.agent_version, "document": json.dumps(
            dict(test_agent.DOCUMENT, mvdType="recovery", modules=[sondrel("1.1.0")]))})
        self.restart_log()
        berthwick = self.start_berthwick()
        try:
            self.wait_line("waiting up to 5m0s for the Windows Installer run under way to end", limit=30)
            self.wait_line("Successfully updated Sondrel from version 1.0.0 to 1.1.0", limit=120)
            # Each run's start and outcome lines follow each other: no run began while another ran.
            marks = [line for line in self.upgrade_log().splitlines()
                     if "Logging started" in line or "Product: the installation operation" in line]
            self.assertEqual([("Logging started" in m) for m in marks], [True, False] * (len(marks) // 2), marks)
            self.assertEqual(len(marks), 8, marks)  # the killed upgrade's two passes and the successor's two
            self.assertEqual([r["exit"] for r in self.installer_runs()], [0] * 5)
        finally:
            self.stop_berthwick(berthwick)
        self.stop(shell)

    def upgrade_log(self):
        try:
            with open(self.data_dir("installers", "Sondrel", "1.1.0", "upgrade.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def data_dir(self, *parts):
        return os.path.join(self.root, "ProgramData", "Corvel", "data", "BerthwickService", *parts)

    def staged_bytes(self):
        total = 0
        for d, _, files in os.walk(self.data_dir("installers", ".staging")):
            for name in files:
                try:
                    total += os.path.getsize(os.path.join(d, name))
                except FileNotFoundError:
                    pass
        return total

    def staged_files(self):
        return [os.path.join(d, n) for d, _, files in os.walk(self.data_dir("installers", ".staging")) for n in files]

    def test_an_endless_download_stays_within_its_bound_and_leaves_nothing_after_a_stop_and_a_start(self):
        bound = 8 << 20
        tmp = os.path.join(self.root, "tmp")
        os.makedirs(tmp)
        self.ctl("POST", "/rules", {"rules": [{"match": {"path": "/endpoint/sondrel/"}, "status": 200, "endless": True,
                                                "times": -1}]})
        self.ctl("POST", "/module-versions", {"document": document(sondrel("1.0.0"))})
        shell = self.start()
        berthwick = self.start_berthwick(UPDATER_MAX_INSTALLER_SIZE=str(bound), TMPDIR=tmp)
        try:
            most = 0
            deadline = time.monotonic() + 60
            while "failed to install module" not in self.berthwick_messages():
                self.assertLess(time.monotonic(), deadline, "no failed install: %s" % self.berthwick_messages()[-8:])
                most = max(most, self.staged_bytes())
                time.sleep(0.005)
            self.assertLessEqual(most, bound)
            # Killed in the middle of the next download, which the next poll starts: well before it
            # reaches the bound (the failed one's file, at the bound, may still be there).
            deadline = time.monotonic() + 60
            while not 0 < self.staged_bytes() < bound // 2:
                self.assertLess(time.monotonic(), deadline, "no next download staged")
                time.sleep(0.005)
            berthwick.kill()
            berthwick.wait(10)
            self.assertTrue(self.staged_files(), "what the killed process staged is still there")
            self.assertEqual(os.listdir(tmp), [], "nothing in the system's temporary folder")
            # The next start, with nothing to download, leaves nothing of it behind.
            self.ctl("POST", "/module-versions", {"document": document()})
            self.restart_log()
            berthwick = self.start_berthwick(UPDATER_MAX_INSTALLER_SIZE=str(bound), TMPDIR=tmp)
            self.wait_line("application started", limit=30)
            self.assertEqual(self.staged_files(), [])
            self.assertEqual(self.cached_installers(), [])
        finally:
            self.stop_berthwick(berthwick)
        self.stop(shell)

    def test_a_dripping_download_fails_as_too_slow_and_the_next_document_is_acted_on(self):
        # The first download of Sondrel's installer drips a byte every half second: some bytes in
        # every stall time, far below the floor of 1024 bytes a second.
        installer = "/endpoint/sondrel/1.0.0/windows-amd64/%s$" % INSTALLER
        self.ctl("POST", "/rules", {"rules": [{"match": {"path": installer}, "status": 200, "body": "d" * 4096,
                                                "drip": 0.5}]})
        self.ctl("POST", "/module-versions", {"document": document(sondrel("1.0.0"))})
        shell = self.start()
        berthwick = self.start_berthwick(UPDATER_DOWNLOAD_STALL_TIMEOUT="3s")
        try:
            wait_for(lambda: "failed to install module" in self.berthwick_messages(), limit=60,
                     what=lambda: "the dripping download ended (berthwick: %s)" % self.berthwick_messages()[-8:])
            path = os.path.join(self.root, "ProgramData", "Corvel", "logs", "BerthwickService", "berthwick.log")
            with open(path) as f:
                failed = [e for e in map(shellsim.log_entry, filter(str.strip, f.read().split("\n")[:-1]))
                          if e.get("msg") == "failed to install module"]
            self.assertRegex(failed[0].get("error", ""), "failed to copy response body: the transfer was too slow: "
                             "[0-9]+ bytes in 3s, less than 1024 bytes a second")
            # The next document is handled: the download, no longer dripping, installs Sondrel.
            self.wait_line("Successfully installed Sondrel at version 1.0.0")
            self.assertEqual(self.service_state(), "RUNNING")
        finally:
            self.stop_berthwick(berthwick)
        self.stop(shell)

    def test_a_replay_that_stalls_holds_neither_the_start_nor_the_status_reports(self):
        shell, berthwick = self.install_sondrel()
        self.stop_berthwick(berthwick)
        # Sondrel's installer is gone from its folder, and its host answers nothing.
        for d, _, files in os.walk(self.data_dir("installers", "Sondrel")):
            for name in files:
                os.remove(os.path.join(d, name))
        self.ctl("POST", "/rules", {"rules": [{"match": {"path": "/endpoint/sondrel/"}, "delay": 120, "times": -1}]})
        self.restart_log()
        before = len(self.status_patches())
        started = time.monotonic()
        berthwick = self.start_berthwick()
        try:
            self.wait_line("application started", limit=30)
            wait_for(lambda: any(r.get("path", "").startswith("/endpoint/sondrel/1.0.0/") for r in self.downloads()
                                 if r["status"] is None), limit=30, what="the stalled replay download")
            self.assertNotIn("Successfully installed Sondrel at version 1.0.0", self.berthwick_messages())
            wait_for(lambda: len(self.status_patches()) > before, limit=60, what="a service-status patch")
            self.assertLess(time.monotonic() - started, 90)
        finally:
            self.stop_berthwick(berthwick)
        self.stop(shell)


if __name__ == "__main__":
    shellsim.main()
