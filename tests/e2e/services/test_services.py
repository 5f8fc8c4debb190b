"""Both programs run as emulated Windows services, driven through platform-sc as a user would."""

import argparse
import fcntl
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None


class Program:
    def __init__(self, key, service, source, module, log_name):
        self.key, self.service, self.source, self.module, self.log_name = key, service, source, module, log_name


SHELL = Program("shell", "Corvel Wayfield", "tarnway-shell", "Wayfield", "shell")
BERTHWICK = Program("berthwick", "Corvel Berthwick Service", "berthwick", "BerthwickService", "berthwick")


def wait_for(pred, limit=20.0, what="condition"):
    end = time.monotonic() + limit
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Services(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.env = dict(os.environ)
        self.env.pop("PLATFORM_SERVICE_NAME", None)
        self.env.pop("PROGRAMFILES", None)
        for k in [k for k in self.env if k.startswith(("LOGGING_", "SETUP_", "HTTPCLIENT_", "WATCHDOG_"))]:
            del self.env[k]
        self.env["PLATFORM_ROOT"] = os.path.join(self.root, "platform")
        # An enrolled identity without the cloud: the shell neither registers nor authenticates.
        for k in [k for k in self.env if k.startswith("KESTLE_")]:
            del self.env[k]
        self.env.update(KESTLE_MOCK_TENANT_ID="tenant-e2e", KESTLE_MOCK_TARNWAY_ID="agent-e2e",
                        KESTLE_MOCK_TARNWAY_SECRET="c2VjcmV0LWUyZQ==", KESTLE_MOCK_AUTHENTICATION_JWT="jwt-e2e")
        self.env["ProgramData"] = os.path.join(self.root, "ProgramData")
        self.env["PATH"] = ARGS.bin + os.pathsep + self.env.get("PATH", "")
        self.created = []

    def tearDown(self):
        for name in self.created:
            q = self.sc("query", name, check=False)
            if q.returncode == 0 and json.loads(q.stdout)["state"] != "STOPPED":
                self.sc("stop", name, "--wait", "20", check=False)
        self.tmp.cleanup()

    # -- helpers --------------------------------------------------------------------------------

    def sc(self, *args, check=True):
        r = subprocess.run(["platform-sc", *args], env=self.env, capture_output=True, text=True, timeout=60)
        if check:
            self.assertEqual(r.returncode, 0, "platform-sc %s: %s%s" % (args, r.stdout, r.stderr))
        return r

    def create(self, name, *argv, env=()):
        extra = []
        for kv in env:
            extra += ["--env", kv]
        self.sc("create", name, *extra, "--", *argv)
        self.created.append(name)

    def status(self, name):
        return json.loads(self.sc("query", name).stdout)

    def service_dir(self, name):
        return os.path.join(self.root, "platform", "services", name)

    def events(self, name):
        with open(os.path.join(self.service_dir(name), "events.jsonl")) as f:
            return [json.loads(line) for line in f]

    def event_log(self, source):
        path = os.path.join(self.root, "platform", "eventlog", "Application.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [e for e in (json.loads(line) for line in f) if e["source"] == source]

    def messages(self, path):
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line)["msg"] for line in f if line.strip()]

    def program_log(self, prog):
        return os.path.join(self.root, "ProgramData", "Corvel", "logs", prog.module, prog.log_name + ".log")

    def process_gone(self, name):
        """True once the supervising process has let go of the service's start lock."""
        with open(os.path.join(self.service_dir(name), "supervisor.lock")) as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                return False

    def entries(self, path):
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f.read().split("\n")[:-1] if line.strip()]

    def stdout_of(self, name):
        with open(os.path.join(self.service_dir(name), "stdout.log")) as f:
            return f.read()

    # -- the scenarios --------------------------------------------------------------------------

    def run_program_as_service(self, prog):
        self.create(prog.service, getattr(ARGS, prog.key))
        self.sc("start", prog.service)
        wait_for(lambda: self.status(prog.service)["state"] == "RUNNING", what="RUNNING")
        wait_for(lambda: "application started" in self.messages(self.program_log(prog)), what="application started")
        running = self.status(prog.service)
        self.assertEqual(running["accepted"], 0x45)
        self.assertGreater(running["pid"], 0)

        self.sc("control", prog.service, "13", "99")
        wait_for(lambda: "Received SERVICE_CONTROL_POWEREVENT: unknown event (99)" in
                 self.messages(self.program_log(prog)), what="power event line")

        reply = json.loads(self.sc("control", prog.service, "4").stdout)
        after = self.status(prog.service)
        for key in ("state", "pid", "accepted", "win32_exit_code", "service_exit_code", "checkpoint", "wait_hint_ms"):
            self.assertEqual(reply[key], running[key], key)
            self.assertEqual(after[key], running[key], key)

        stopped = json.loads(self.sc("stop", prog.service, "--wait", "30").stdout)
        self.assertEqual(stopped["state"], "STOPPED")
        self.assertEqual(stopped["win32_exit_code"], 0)
        self.assertEqual([e["state"] for e in self.events(prog.service)],
                         ["START_PENDING", "RUNNING", "STOP_PENDING", "STOPPED"])

        texts = [e["message"] for e in self.event_log(prog.source)]
        self.assertEqual(texts, ["starting %s service" % prog.source, "Started %s service" % prog.source,
                                 "%s service stopped" % prog.source])
        for e in self.event_log(prog.source):
            self.assertEqual(e["id"], 1)
            self.assertEqual(e["type"], "information")
        msgs = self.messages(self.program_log(prog))
        for want in ("Got stop or shutdown signal", "stopping application", "application stopped"):
            self.assertIn(want, msgs)
        self.assertEqual(self.stdout_of(prog.service), "", "no standard output as a service")

    def test_shell_as_a_service(self):
        self.run_program_as_service(SHELL)

    def test_berthwick_as_a_service(self):
        self.run_program_as_service(BERTHWICK)

    def test_a_silent_broker_restarts_the_shell_once_and_a_stopped_berthwick_is_started_again(self):
        monitor = "agent-berthwick-shell-zmq-monitoring"
        restarting = "Worker: restarting Corvel Wayfield due to failed ZMQ connection"
        log = self.program_log(BERTHWICK)

        def monitor_lines(msg):
            return [e for e in self.entries(log) if e["msg"] == msg and e.get("worker") == monitor]

        def pid_of(prog):
            s = self.status(prog.service)
            return s["pid"] if s["state"] == "RUNNING" else None

        self.create(SHELL.service, ARGS.shell)
        # berthwick's workers hear a silent broker within a second; its downloads reach nothing.
        self.create(BERTHWICK.service, ARGS.berthwick,
                    env=["ZEROMQ_HEARTBEAT_INTERVAL=250ms", "HTTPS_PROXY=http://127.0.0.1:9", "NO_PROXY="])
        self.sc("start", SHELL.service)
        wait_for(lambda: "application started" in self.messages(self.program_log(SHELL)), what="the shell started")
        self.sc("start", BERTHWICK.service)
        wait_for(lambda: monitor_lines("Worker: Connected to the broker"), limit=30, what="the monitoring worker")
        wait_for(lambda: "Watchdog registering Corvel Wayfield" in self.messages(log), what="the shell supervised")

        # The broker falls silent while the shell's service still runs: its process frozen, and
        # kept frozen. The stop never reaches it, so the restart ends the process after the stop
        # wait (WaitToKillServiceTimeout, 20 s, plus 100 ms) and starts the service again.
        first = pid_of(SHELL)
        starts = self.messages(self.program_log(SHELL)).count("application started")
        os.kill(first, signal.SIGSTOP)
        frozen_at = time.monotonic()
        try:
            wait_for(lambda: restarting in self.messages(log), limit=30, what="the restart of the shell")
            second = wait_for(lambda: (lambda p: p if p not in (None, first) else None)(pid_of(SHELL)), limit=150,
                              what="the frozen shell revived")
            print("the frozen shell ran again %.1f s after it froze" % (time.monotonic() - frozen_at), file=sys.stderr)
        finally:
            try:
                os.kill(first, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.assertIn("Service Corvel Wayfield did not stop within 20.1s: ended its process %d" % first,
                      self.messages(log))
        wait_for(lambda: self.messages(self.program_log(SHELL)).count("application started") > starts,
                 what="the revived shell started")

        # Silent again: the monitoring worker notices it after its reconnect wait (60 s) and leaves
        # the shell alone, its last restart being less than 300 s ago.
        silences = len(monitor_lines("Worker: disconnecting from broker and reconnecting"))
        os.kill(second, signal.SIGSTOP)
        try:
            wait_for(lambda: len(monitor_lines("Worker: disconnecting from broker and reconnecting")) > silences,
                     limit=90, what="the second silence noticed")
            time.sleep(1)
        finally:
            os.kill(second, signal.SIGCONT)
        self.assertEqual(self.messages(log).count(restarting), 1)
        self.assertEqual(pid_of(SHELL), second)

        # berthwick's service stopped: the shell's supervisor starts it again.
        stopped = pid_of(BERTHWICK)
        self.sc("stop", BERTHWICK.service, "--wait", "30")
        wait_for(lambda: (lambda p: p not in (None, stopped))(pid_of(BERTHWICK)), limit=45,
                 what="berthwick started again")
        self.assertIn("Service Corvel Berthwick Service is not running. Attempting restart #1...",
                      self.messages(self.program_log(SHELL)))

    def test_net_personality(self):
        self.create(SHELL.service, ARGS.shell)
        r = subprocess.run(["net", "start", SHELL.service], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.status(SHELL.service)["state"], "RUNNING")
        r = subprocess.run(["net", "stop", SHELL.service], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.status(SHELL.service)["state"], "STOPPED")
        r = subprocess.run(["net", "stop", SHELL.service], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertIn("System error 1062 has occurred.", r.stderr)

    def test_query_of_an_absent_service(self):
        r = self.sc("query", "nothing", check=False)
        self.assertEqual(r.returncode, 1060 & 0xFF)
        self.assertIn("1060", r.stderr)

    def test_failed_start_of_the_shell(self):
        # A configuration value that does not parse fails the first start hook.
        self.create(SHELL.service, ARGS.shell, env=["HTTPCLIENT_REQUEST_TIMEOUT=abc"])
        self.sc("start", SHELL.service)
        final = wait_for(lambda: (lambda s: s if s["state"] == "STOPPED" else None)(self.status(SHELL.service)),
                         what="STOPPED")
        self.assertEqual(final["win32_exit_code"], 1)
        self.assertEqual([(e["state"], e["win32_exit_code"]) for e in self.events(SHELL.service)],
                         [("START_PENDING", 0), ("RUNNING", 0), ("STOP_PENDING", 0), ("STOPPED", 1)])
        msgs = self.messages(self.program_log(SHELL))
        failures = [m for m in msgs if m.startswith("failed to start application: ")]
        self.assertEqual(len(failures), 1, msgs)
        self.assertNotIn("stopping application", msgs)
        texts = wait_for(lambda: (lambda t: t if len(t) >= 3 else None)(
            [e["message"] for e in self.event_log(SHELL.source)]), what="the stop event")
        self.assertEqual(texts, ["starting tarnway-shell service", "Started tarnway-shell service",
                                 "tarnway-shell service stopped"])
        self.assertEqual(self.stdout_of(SHELL.service), "")

    def test_failed_start_removes_the_module_path(self):
        log = os.path.join(self.root, "frame.log")
        self.create("frame", ARGS.helper, "frame", "--log", log, "--fail-start",
                    "github.com/corvelnetworks/agent/a: dial github.com/corvelnetworks/agent/b: refused")
        self.sc("start", "frame")
        final = wait_for(lambda: (lambda s: s if s["state"] == "STOPPED" else None)(self.status("frame")),
                         what="STOPPED")
        self.assertEqual(final["win32_exit_code"], 1)
        self.assertEqual([e["state"] for e in self.events("frame")][-2:], ["STOP_PENDING", "STOPPED"])
        self.assertIn("failed to start application: /agent/a: dial /agent/b: refused", self.messages(log))
        self.assertEqual(self.stdout_of("frame"), "")

    def test_stop_during_a_long_start(self):
        log = os.path.join(self.root, "frame.log")
        self.create("frame", ARGS.helper, "frame", "--log", log, "--start-sleep", "60")
        self.sc("start", "frame")
        wait_for(lambda: self.status("frame")["state"] == "RUNNING", what="RUNNING")
        begun = time.monotonic()
        reply = json.loads(self.sc("stop", "frame").stdout)
        self.assertIn(reply["state"], ("STOP_PENDING", "STOPPED"))
        final = wait_for(lambda: (lambda s: s if s["state"] == "STOPPED" else None)(self.status("frame")),
                         what="STOPPED")
        self.assertLess(time.monotonic() - begun, 30, "the stop does not wait for the start hook")
        self.assertEqual(final["win32_exit_code"], 0)
        msgs = self.messages(log)
        self.assertIn("application stopped", msgs)
        self.assertNotIn("test hook stopped", msgs)
        self.assertNotIn("application started", msgs)
        wait_for(lambda: self.process_gone("frame"), what="the end of the process")
        with open(os.path.join(self.service_dir("frame"), "stderr.log")) as f:
            self.assertEqual(f.read(), "", "the process ends cleanly with its start still running")


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--shell", required=True)
    p.add_argument("--berthwick", required=True)
    p.add_argument("--helper", required=True)
    p.add_argument("--bin", required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
