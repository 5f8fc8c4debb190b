"""The harness of the end-to-end tests that run the programs against the cloud simulator.

ShellAgainstTheCloud (and BothAgainstTheCloud, berthwick beside the shell): one simulator per test
class on the port of the shell's built-in API host (18443, so these tests take that port for
themselves), a fresh machine folder per test, the shell started in a console with an enrolled
identity and the ingress named by WSHANDLER_INGRESS_URL, and its log file read back. A test module
sets TENANT, AGENT, AGENT_SECRET and VAULT_KEY on its class, adds its variables in extra_env, and
ends with shellsim.main().

SimTestCase is the bare form (one simulator per class on the API port, reset before each test,
an emulated machine under self.root) for tests that make the shell's environment themselves with
shell_env; Simulator starts the simulator on any port; wait_for, ctl, start_sim, log_entry (also
parse_entry), log_entries, start_shell, stop_shell and parse_args are the pieces they share."""

import argparse
import base64
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

ARGS = None
API_PORT = 18443
INGRESS_HOST = "tarnway.prod.corvel.localhost"
HERE = os.path.dirname(os.path.abspath(__file__))


def wait_for(pred, limit=20.0, what="condition"):
    """Waits for `pred` to give a true value, and returns it; `what` names it in the failure, or, when
    callable, gives that name once the wait has failed (the state the failure found)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + (what() if callable(what) else what))


def log_entry(line):
    """One log line; the message stays under "msg" when a line also has a field of that name (the
    bus's lines name their frames so)."""
    def first_wins(pairs):
        entry = {}
        for key, value in pairs:
            entry.setdefault(key, value)
        return entry
    return json.loads(line, object_pairs_hook=first_wins)


parse_entry = log_entry


def entries_of_text(text):
    """The whole lines of a log's text as entries; a last line still being written is left out, and
    a line that does not decode keeps its text, so that a check on it still fails visibly (seen once
    under heavy load while the shell was writing and rotating)."""
    out = []
    for line in text.split("\n")[:-1]:
        if not line.strip():
            continue
        try:
            out.append(log_entry(line))
        except ValueError:
            out.append({"msg": "<undecodable log line> " + line[:200]})
    return out


def log_entries(logs_dir, name="shell.log"):
    path = os.path.join(logs_dir, name)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [log_entry(line) for line in f if line.strip()]


def berthwick_messages(root):
    """The messages of berthwick's log on the emulated machine under `root`; a last line still being
    written is left for the next call."""
    path = os.path.join(root, "ProgramData", "Corvel", "logs", "BerthwickService", "berthwick.log")
    try:
        with open(path) as f:
            return [log_entry(line)["msg"] for line in f.read().split("\n")[:-1] if line.strip()]
    except FileNotFoundError:
        return []


def start_sim(state_dir, *args, port=API_PORT, limit=300, stderr=subprocess.DEVNULL):
    """Starts the simulator on `port`; returns the process and its ready line. The port is the
    machine's: another run may hold it for a while (up to `limit` seconds)."""
    deadline = time.monotonic() + limit
    while True:
        sim = subprocess.Popen(
            ["/usr/bin/python3", "-m", "cloudsim", "--state-dir", state_dir, "--port", str(port), *args],
            cwd=HERE, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        line = sim.stdout.readline()
        if line:
            return sim, json.loads(line)
        sim.wait(10)
        if time.monotonic() > deadline:
            raise AssertionError("port %d stayed taken" % port)
        time.sleep(1)


def ctl(control, method, path, body=None, timeout=30):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(control + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read() or b"null")


def shell_env(root, ca_file, vault_key, bin_dir, drop=()):
    """The environment of a shell on the emulated machine under `root`, without the variables of
    the caller's that would change what it does (and those starting with a prefix in `drop`)."""
    prefixes = ("LOGGING_", "SETUP_", "HTTPCLIENT_", "KESTLE_", "VAULT_", "WATCHDOG_") + tuple(drop)
    env = {k: v for k, v in os.environ.items() if not k.startswith(prefixes)}
    env.pop("PLATFORM_SERVICE_NAME", None)
    env.update(PLATFORM_ROOT=os.path.join(root, "platform"), ProgramData=os.path.join(root, "ProgramData"),
               SSL_CERT_FILE=ca_file, VAULT_FILE_ENCRYPTION_KEY_BASE64=vault_key,
               PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
    return env


def start_shell(test, shell, env):
    """Starts the shell in a console (it joins test.procs) and returns it once it waits for a
    signal; the test fails when it ends first."""
    p = subprocess.Popen([shell], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    test.procs.append(p)
    for line in p.stdout:
        if log_entry(line)["msg"] == "waiting for signal":
            # The log file has every line; the console's are only drained.
            threading.Thread(target=p.stdout.read, daemon=True).start()
            threading.Thread(target=p.stderr.read, daemon=True).start()
            return p
    p.communicate(timeout=10)
    test.fail("the shell ended: %s" % test.messages()[-5:])


def stop_shell(test, p, limit=30):
    """Interrupts the shell and checks that it ends with 0 within `limit` seconds; returns how
    long it took."""
    begun = time.monotonic()
    p.send_signal(signal.SIGINT)
    p.wait(limit)
    test.assertEqual(p.returncode, 0)
    return time.monotonic() - begun


class Simulator:
    """The simulator as a process of a test: started on a given port, driven through its control
    interface, ended when the test class is done."""

    def __init__(self, port, *args):
        self._dir = tempfile.TemporaryDirectory()
        self._proc, ready = start_sim(self._dir.name, *args, port=port, limit=0, stderr=None)
        self.control = "http://127.0.0.1:%d" % ready["control_port"]
        self.ca_file = ready["ca_file"]

    def ctl(self, method, path, body=None):
        return ctl(self.control, method, path, body, timeout=10)

    def close(self):
        self._proc.stdin.close()
        self._proc.wait(10)
        self._dir.cleanup()


class SimTestCase(unittest.TestCase):
    """One simulator for the class (started with sim_args()) on the API port, reset before each
    test, and an emulated machine under self.root for each test."""

    SIM_ARGS = ()
    CTL_TIMEOUT = 30

    @classmethod
    def sim_args(cls):
        return cls.SIM_ARGS

    @classmethod
    def setUpClass(cls):
        cls.simdir = tempfile.TemporaryDirectory()
        cls.sim, cls.ready = start_sim(cls.simdir.name, *cls.sim_args())
        cls.control = "http://127.0.0.1:%d" % cls.ready["control_port"]
        cls.ca_file = cls.ready["ca_file"]

    @classmethod
    def tearDownClass(cls):
        cls.sim.stdin.close()
        cls.sim.wait(10)
        cls.simdir.cleanup()

    def setUp(self):
        self.ctl("POST", "/reset")
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.machine_root()

    def machine_root(self):
        """The emulated machine's folder: the test's own temporary one, unless the machine outlives
        the test's process (then the test names the folder)."""
        return self.tmp.name

    def ctl(self, method, path, body=None):
        return ctl(self.control, method, path, body, timeout=self.CTL_TIMEOUT)


class ShellAgainstTheCloud(SimTestCase):
    TENANT = AGENT = AGENT_SECRET = VAULT_KEY = None
    # More arguments of the simulator, e.g. the package hosts' port.
    SIM_ARGS = ()
    CTL_TIMEOUT = 60
    # Variables of the test's environment that the shell must not see.
    CLEARED = ("LOGGING_", "SETUP_", "HTTPCLIENT_", "KESTLE_", "VAULT_", "WATCHDOG_", "WSHANDLER_")

    @classmethod
    def sim_args(cls):
        return ("--agent", "%s:%s:%s" % (cls.TENANT, cls.AGENT, base64.b64encode(cls.AGENT_SECRET).decode())) \
            + tuple(cls.SIM_ARGS)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wss_port = cls.ready["ingress_port"]
        cls.ws_port = cls.ready["ingress_plain_port"]

    def extra_env(self):
        """The test class's own variables."""
        return {}

    def setUp(self):
        super().setUp()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(self.CLEARED) and k.lower() not in ("http_proxy", "https_proxy", "no_proxy")}
        env.pop("PLATFORM_SERVICE_NAME", None)
        env.update(PLATFORM_ROOT=os.path.join(self.root, "platform"), ProgramData=os.path.join(self.root, "ProgramData"),
                   SSL_CERT_FILE=self.ca_file, VAULT_FILE_ENCRYPTION_KEY_BASE64=self.VAULT_KEY,
                   LOGGING_PRODUCTION="false",
                   KESTLE_MOCK_TENANT_ID=self.TENANT, KESTLE_MOCK_TARNWAY_ID=self.AGENT,
                   KESTLE_MOCK_TARNWAY_SECRET=base64.b64encode(self.AGENT_SECRET).decode(),
                   KESTLE_MAX_OCRA_RETRY_DURATION="20s",
                   WSHANDLER_INGRESS_URL="%s:%d" % (INGRESS_HOST, self.wss_port),
                   PATH=ARGS.bin + os.pathsep + os.environ.get("PATH", ""))
        env.update(self.extra_env())
        self.env = env
        self.logs = os.path.join(self.root, "ProgramData", "Corvel", "logs", "Wayfield")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(10)
        self.stop_services()
        self.tmp.cleanup()

    def stop_services(self):
        """Every service the test left running on its emulated machine stopped (a module's service
        runs until it is stopped)."""
        if not os.path.isdir(os.path.join(self.env["PLATFORM_ROOT"], "services")):
            return
        sc = os.path.join(ARGS.bin, "platform-sc")
        listed = subprocess.run([sc, "list"], env=self.env, capture_output=True, text=True, timeout=30).stdout
        for line in listed.splitlines():
            name, _, state = line.partition("\t")
            if state != "STOPPED":
                subprocess.run([sc, "stop", name, "--wait", "30"], env=self.env, capture_output=True, timeout=60)

    def entries(self):
        """Every line of the log, the rotated files (1 MiB each) first; a last line still being
        written is left for the next call."""
        if not os.path.isdir(self.logs):
            return []
        names = sorted(n for n in os.listdir(self.logs) if n.startswith("shell-") and n.endswith(".log"))
        out = []
        for name in names + ["shell.log"]:
            try:
                with open(os.path.join(self.logs, name)) as f:
                    text = f.read()
            except FileNotFoundError:  # pruned or rotated meanwhile
                continue
            out += entries_of_text(text)
        return out

    def messages(self):
        return [e["msg"] for e in self.entries()]

    def count(self, msg):
        return sum(1 for m in self.messages() if m == msg)

    def start(self, **env):
        return start_shell(self, ARGS.shell, dict(self.env, **env))

    def stop(self, p, limit=30):
        return stop_shell(self, p, limit)


class BothAgainstTheCloud(ShellAgainstTheCloud):
    """berthwick beside the shell: started as a console program, its log file read back."""

    def berthwick_messages(self):
        return berthwick_messages(self.root)

    def berthwick_env(self, **extra):
        env = {k: v for k, v in self.env.items() if not k.startswith(("MVD_", "CONSUMER_", "BREVANT_", "ZEROMQ_"))}
        env.update(MVD_RETRYBACKOFF="100ms", BREVANT_REQUEST_TIMEOUT="2s", **extra)
        return env

    def start_berthwick(self, **extra):
        # Its standard error (a sanitizer's report, a failed start) is kept beside the machine's
        # files; berthwick_state tells it.
        self.berthwick_stderr = os.path.join(self.root, "berthwick-stderr-%d.log" % len(self.procs))
        with open(self.berthwick_stderr, "wb") as err:
            p = subprocess.Popen([ARGS.berthwick], env=self.berthwick_env(**extra), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=err)
        self.procs.append(p)
        return p

    def berthwick_state(self, p):
        """What a failed wait says of berthwick: its last messages, its exit status, its last standard
        error."""
        try:
            with open(self.berthwick_stderr, errors="replace") as f:
                err = f.read()[-2000:]
        except (AttributeError, FileNotFoundError):
            err = ""
        return "berthwick: %s; exit status %s; stderr: %r" % (self.berthwick_messages()[-5:], p.poll(), err)


def parse_args():
    """The arguments of a test program and those left for unittest."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--shell", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--berthwick", help="for tests that run both programs")
    ap.add_argument("--service", help="platform-test-service, the program of a module's service")
    ap.add_argument("--msipack", help="msipack, to build and sign installer packages")
    ap.add_argument("--agent-version", help="the version the programs were built as")
    ap.add_argument("--state", help="a folder kept between the test programs of one scenario")
    ap.add_argument("--sanitized", action="store_true",
                    help="the programs are built with sanitizers, whose allocators keep freed memory")
    args, rest = ap.parse_known_args()
    # Runs of the same tree at once (scripts/repeat-tests.sh) each give their scenarios a folder of
    # their own.
    root = os.environ.get("E2E_STATE_ROOT")
    if args.state and root:
        args.state = os.path.join(root, os.path.basename(os.path.normpath(args.state)))
    return args, rest


def main():
    global ARGS
    ARGS, rest = parse_args()
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
