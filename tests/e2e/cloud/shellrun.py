"""What the end-to-end tests of the shell share: the simulator started on the shell's built-in API
port, its control interface, the shell's environment on an emulated machine, and waiting."""

import argparse
import json
import os
import subprocess
import tempfile
import time
import unittest
import urllib.request

API_PORT = 18443
HERE = os.path.dirname(os.path.abspath(__file__))


def wait_for(pred, limit=20.0, what="condition"):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def start_sim(state_dir, *args, limit=300):
    """Starts the simulator on the API port; returns the process and its ready line. The port is
    the machine's: another run may hold it for a while."""
    deadline = time.monotonic() + limit
    while True:
        sim = subprocess.Popen(
            ["/usr/bin/python3", "-m", "cloudsim", "--state-dir", state_dir, "--port", str(API_PORT), *args],
            cwd=HERE, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        line = sim.stdout.readline()
        if line:
            return sim, json.loads(line)
        sim.wait(10)
        if time.monotonic() > deadline:
            raise AssertionError("port %d stayed taken" % API_PORT)
        time.sleep(1)


def ctl(control, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(control + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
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


def _first_wins(pairs):
    # A log line may repeat a key (a bus line carries its own "msg" field); the logger's own
    # value comes first.
    out = {}
    for k, v in pairs:
        out.setdefault(k, v)
    return out


def parse_entry(line):
    return json.loads(line, object_pairs_hook=_first_wins)


def log_entries(logs_dir, name="shell.log"):
    path = os.path.join(logs_dir, name)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [parse_entry(line) for line in f if line.strip()]


class SimTestCase(unittest.TestCase):
    """One simulator for the class (started with SIM_ARGS), reset before each test, and an emulated
    machine under self.root for each test."""

    SIM_ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.simdir = tempfile.TemporaryDirectory()
        cls.sim, cls.ready = start_sim(cls.simdir.name, *cls.SIM_ARGS)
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
        self.root = self.tmp.name

    def ctl(self, method, path, body=None):
        return ctl(self.control, method, path, body)


def parse_args():
    """The arguments of a test program (--shell, --bin, --service) and those left for unittest."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--shell", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--service", help="platform-test-service, a stand-in for a neighbouring service")
    return ap.parse_known_args()
