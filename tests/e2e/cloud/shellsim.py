"""The harness of the end-to-end tests that run the shell against the cloud simulator: one
simulator per test class on the port of the shell's built-in API host (18443, so these tests take
that port for themselves), a fresh machine folder per test, the shell started in a console with
an enrolled identity and the ingress named by WSHANDLER_INGRESS_URL, and its log file read back.

A test module sets TENANT, AGENT, AGENT_SECRET and VAULT_KEY on its class, adds its variables in
extra_env, and ends with shellsim.main()."""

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

from shellrun import wait_for  # noqa: F401 - the tests take it from here

ARGS = None
API_PORT = 18443
INGRESS_HOST = "tarnway.prod.corvel.localhost"
HERE = os.path.dirname(os.path.abspath(__file__))


def log_entry(line):
    """One log line; the message stays under "msg" when a line also has a field of that name (the
    bus's lines name their frames so)."""
    def first_wins(pairs):
        entry = {}
        for key, value in pairs:
            entry.setdefault(key, value)
        return entry
    return json.loads(line, object_pairs_hook=first_wins)




class ShellAgainstTheCloud(unittest.TestCase):
    TENANT = AGENT = AGENT_SECRET = VAULT_KEY = None
    # More arguments of the simulator, e.g. the package hosts' port.
    SIM_ARGS = ()
    # Variables of the test's environment that the shell must not see.
    CLEARED = ("LOGGING_", "SETUP_", "HTTPCLIENT_", "KESTLE_", "VAULT_", "WATCHDOG_", "WSHANDLER_")

    @classmethod
    def setUpClass(cls):
        cls.simdir = tempfile.TemporaryDirectory()
        # The API port is the machine's: another run may hold it for a while.
        deadline = time.monotonic() + 300
        while True:
            cls.sim = subprocess.Popen(
                ["/usr/bin/python3", "-m", "cloudsim", "--state-dir", cls.simdir.name, "--port", str(API_PORT),
                 "--agent", "%s:%s:%s" % (cls.TENANT, cls.AGENT, base64.b64encode(cls.AGENT_SECRET).decode())]
                + list(cls.SIM_ARGS),
                cwd=HERE, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
            line = cls.sim.stdout.readline()
            if line:
                break
            cls.sim.wait(10)
            if time.monotonic() > deadline:
                raise AssertionError("port %d stayed taken" % API_PORT)
            time.sleep(1)
        ready = json.loads(line)
        cls.control = "http://127.0.0.1:%d" % ready["control_port"]
        cls.ca_file = ready["ca_file"]
        cls.wss_port = ready["ingress_port"]
        cls.ws_port = ready["ingress_plain_port"]

    @classmethod
    def tearDownClass(cls):
        cls.sim.stdin.close()
        cls.sim.wait(10)
        cls.simdir.cleanup()

    def extra_env(self):
        """The test class's own variables."""
        return {}

    def setUp(self):
        self.ctl("POST", "/reset")
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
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
        self.tmp.cleanup()

    def ctl(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.control + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read() or b"null")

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
            lines = text.split("\n")
            for line in lines[:-1]:
                if not line.strip():
                    continue
                try:
                    out.append(log_entry(line))
                except ValueError:
                    # Seen once under heavy load while the shell was writing and rotating: keep
                    # the line's text so that a check on it still fails visibly.
                    out.append({"msg": "<undecodable log line> " + line[:200]})
        return out

    def messages(self):
        return [e["msg"] for e in self.entries()]

    def count(self, msg):
        return sum(1 for m in self.messages() if m == msg)

    def start(self, **env):
        e = dict(self.env, **env)
        p = subprocess.Popen([ARGS.shell], env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        for line in p.stdout:
            if log_entry(line)["msg"] == "waiting for signal":
                # The log file has every line; the console's are only drained.
                threading.Thread(target=p.stdout.read, daemon=True).start()
                threading.Thread(target=p.stderr.read, daemon=True).start()
                return p
        p.communicate(timeout=10)
        self.fail("the shell ended: %s" % self.messages()[-5:])

    def stop(self, p, limit=30):
        begun = time.monotonic()
        p.send_signal(signal.SIGINT)
        p.wait(limit)
        self.assertEqual(p.returncode, 0)
        return time.monotonic() - begun


class BothAgainstTheCloud(ShellAgainstTheCloud):
    """berthwick beside the shell: started as a console program, its log file read back."""

    def berthwick_messages(self):
        path = os.path.join(self.root, "ProgramData", "Corvel", "logs", "BerthwickService", "berthwick.log")
        try:
            with open(path) as f:
                return [log_entry(line)["msg"] for line in f.read().split("\n")[:-1] if line.strip()]
        except FileNotFoundError:
            return []

    def start_berthwick(self, **extra):
        env = {k: v for k, v in self.env.items() if not k.startswith(("MVD_", "CONSUMER_", "BREVANT_", "ZEROMQ_"))}
        env.update(MVD_RETRYBACKOFF="100ms", BREVANT_REQUEST_TIMEOUT="2s", **extra)
        p = subprocess.Popen([ARGS.berthwick], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--shell", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--berthwick", help="for tests that run both programs")
    ap.add_argument("--service", help="platform-test-service, the program of a module's service")
    ap.add_argument("--msipack", help="msipack, to build and sign installer packages")
    ap.add_argument("--agent-version", help="the version the programs were built as")
    ARGS, rest = ap.parse_known_args()
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
