"""The run command as a user runs it (scripts/run.sh, on a built tree): the shell links to the
simulator, berthwick runs, the test module is installed and runs, its state reaches the cloud,
and not one line of its logs is an error; Ctrl+C ends everything; a second run with the same run
data links again as the same agent."""

import argparse
import fcntl
import json
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

ARGS = None
LINKED = re.compile(r"^shell linked to the cloud as agent (\S+)$")
LOG_AGENT = "Corvel Loomfield"


class Run:
    """One run of the script in a session of its own, as in a terminal; its output lines, each with
    the time it came."""

    def __init__(self, data, build=None):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("LOGGING_", "SETUP_", "HTTPCLIENT_", "KESTLE_", "VAULT_", "WATCHDOG_",
                                    "WSHANDLER_", "MVD_", "PLATFORM_"))}
        env.pop("ProgramData", None)
        env.update(AGENT_RUN_DATA=data, AGENT_RUN_BUILD=build or ARGS.build, AGENT_RUN_NO_BUILD="1")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(["bash", ARGS.script], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))
        self.lines.put((time.monotonic(), None))

    def wait_line(self, pred, limit):
        """The first line (and the seconds since the start it came) for which pred holds."""
        end = time.monotonic() + limit
        while True:
            try:
                at, line = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no such line within %d s; output: %s" % (limit, self.seen[-20:]))
            if line is None:
                raise AssertionError("the run ended; output: %s" % self.seen[-20:])
            self.seen.append(line)
            if pred(line):
                return line, at - self.started

    def interrupt(self, limit):
        """Ctrl+C: SIGINT to the run's process group; the seconds until the script ended."""
        begun = time.monotonic()
        os.killpg(self.proc.pid, signal.SIGINT)
        self.proc.wait(limit)
        return time.monotonic() - begun

    def end(self, data):
        """After a failure: Ctrl+C, and what it left running ended."""
        if self.proc.poll() is None:
            try:
                self.interrupt(40)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        env = dict(os.environ, PLATFORM_ROOT=os.path.join(data, "platform"))
        sc = os.path.join(ARGS.build, "bin", "platform-sc")
        listed = subprocess.run([sc, "list"], env=env, capture_output=True, text=True, timeout=30).stdout
        for line in listed.splitlines():
            name, _, state = line.partition("\t")
            if state != "STOPPED":
                subprocess.run([sc, "stop", name, "--wait", "30"], env=env, capture_output=True, timeout=60)


def wait_until(pred, limit):
    end = time.monotonic() + limit
    while not pred():
        if time.monotonic() > end:
            raise AssertionError("timed out")
        time.sleep(0.02)


def port_free(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def supervisors_gone(data):
    services = os.path.join(data, "platform", "services")
    for name in os.listdir(services) if os.path.isdir(services) else []:
        lock = os.path.join(services, name, "supervisor.lock")
        if not os.path.exists(lock):
            continue
        with open(lock) as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return False
    return True


def machine_processes(data):
    """The processes still alive that run on the emulated machine under `data` (services, their
    supervisors, installer runs)."""
    want = ("PLATFORM_ROOT=" + os.path.join(data, "platform")).encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if want not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                found.append(f.read().replace(b"\0", b" ").decode(errors="replace").strip())
        except OSError:
            pass
    return [p for p in found if p]


def error_lines(data):
    """The error-level lines of every program log on the emulated machine under `data`."""
    found = []
    logs = os.path.join(data, "ProgramData", "Corvel", "logs")
    for folder, _, names in os.walk(logs):
        for name in names:
            with open(os.path.join(folder, name), errors="replace") as f:
                for line in f:
                    try:
                        entry = json.loads(line)
                    except ValueError:
                        continue
                    if isinstance(entry, dict) and entry.get("level") == "error":
                        found.append("%s: %s" % (name, line.strip()[:300]))
    return found


def log_agent_restarted(data):
    """Whether the log agent's service, once running, was stopped and runs again (the shell's
    restart after handing it the new agent's credentials and labels)."""
    try:
        with open(os.path.join(data, "platform", "services", LOG_AGENT, "events.jsonl")) as f:
            states = [json.loads(line)["state"] for line in f if line.strip()]
    except OSError:
        return False
    seen = []
    for state in states:
        if state in ("RUNNING", "STOPPED") and (not seen or seen[-1] != state):
            seen.append(state)
    return seen[:3] == ["RUNNING", "STOPPED", "RUNNING"]


def cloud_text(data, path):
    """The simulator's answer to GET `path` on its control port, as text."""
    with open(os.path.join(data, "cloud", "ready")) as f:
        port = json.load(f)["control_port"]
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
        return r.read().decode()


def installer_running(data):
    return any(os.path.basename(p.split(" ")[0]) == "msiexec" for p in machine_processes(data))


class RunCommand(unittest.TestCase):
    def test_a_stop_at_any_moment_leaves_nothing_behind(self):
        # Ctrl+C once linked, once berthwick runs, and at moments of the module's installer run (a
        # run on fresh data: the install comes some seconds after berthwick's start), whose end
        # creates and starts the module's service.
        def installing(delay):
            def moment(run, data):
                wait_until(lambda: installer_running(data), 120)
                time.sleep(delay)
            return ("%.1f s into the module's installer run" % delay, moment)

        moments = (("linked", lambda run, data: run.wait_line(LINKED.match, limit=60)),
                   ("berthwick running", lambda run, data: run.wait_line(lambda l: l == "berthwick running", limit=90)),
                   installing(0), installing(1))
        for name, moment in moments:
            with tempfile.TemporaryDirectory() as data:
                run = Run(data)
                try:
                    moment(run, data)
                    took = run.interrupt(150)
                    # What an installer run still going would have started shows in a moment.
                    time.sleep(5)
                    supervisors, left = supervisors_gone(data), machine_processes(data)
                finally:
                    run.end(data)
                print("stopped at %s in %.1f s" % (name, took), file=sys.stderr)
                self.assertEqual(run.proc.returncode, 0, (name, run.seen[-10:]))
                self.assertTrue(supervisors, "a supervisor still runs after a stop at " + name)
                self.assertEqual(left, [], "left running after a stop at " + name)

    def test_a_service_that_cannot_start_is_named_and_ends_the_run(self):
        with tempfile.TemporaryDirectory() as tree, tempfile.TemporaryDirectory() as data:
            # The built tree, but a shell that ends at once.
            for part in ("bin", "tests"):
                os.symlink(os.path.join(ARGS.build, part), os.path.join(tree, part))
            os.makedirs(os.path.join(tree, "cmd", "shell"))
            os.symlink(os.path.join(ARGS.build, "cmd", "berthwick"), os.path.join(tree, "cmd", "berthwick"))
            shell = os.path.join(tree, "cmd", "shell", "shell")
            with open(shell, "w") as f:
                f.write("#!/bin/sh\nexit 1\n")
            os.chmod(shell, 0o755)
            run = Run(data, build=tree)
            try:
                line, after = run.wait_line(lambda l: "stopped and did not start again" in l, limit=90)
                run.proc.wait(150)
                left = machine_processes(data)
            finally:
                run.end(data)
            self.assertIn('service "Corvel Wayfield"', line)
            self.assertNotEqual(run.proc.returncode, 0)
            self.assertEqual(left, [])

    def test_two_runs_with_the_same_run_data(self):
        with tempfile.TemporaryDirectory() as data:
            agents = []
            for first in (True, False):
                run = Run(data)
                try:
                    line, after = run.wait_line(LINKED.match, limit=60)
                    agents.append(LINKED.match(line).group(1))
                    if first:
                        run.wait_line(lambda l: l == "berthwick running", limit=60)
                        run.wait_line(lambda l: l.startswith("module Sondrel 1.0.0 installed and running"), limit=180)
                        run.wait_line(lambda l: l == "module state patches reached the cloud", limit=120)
                        # A healthy run, on a machine that has what a real one has (the log agent,
                        # a BIOS serial number): the log agent restarted with the agent's
                        # credentials and labels, a round of berthwick's supervisor (which checks
                        # the log agent's service too) has reached the cloud, and not one error line
                        # in any log.
                        wait_until(lambda: log_agent_restarted(data), 120)
                        wait_until(lambda: "serviceStatus" in cloud_text(data, "/collections"), 120)
                        errors = error_lines(data)
                        self.assertEqual(errors, [], "error lines in a healthy run:\n" + "\n".join(errors))
                    else:
                        self.assertLess(after, 60, "the second run linked %.1f s after its start" % after)
                        run.wait_line(lambda l: l == "berthwick running", limit=60)
                    took = run.interrupt(30)
                finally:
                    run.end(data)
                print("%s run: linked %.1f s after its start, Ctrl+C ended it in %.1f s"
                      % ("first" if first else "second", after, took), file=sys.stderr)
                self.assertEqual(run.proc.returncode, 0, run.seen[-10:])
                self.assertLess(took, 30)
                self.assertTrue(supervisors_gone(data), "a service still runs")
                for port in (18443, 18444, 18445):
                    self.assertTrue(port_free(port), "port %d still served" % port)
            self.assertNotEqual(agents[0], "?")
            self.assertEqual(agents[0], agents[1])


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--build", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
