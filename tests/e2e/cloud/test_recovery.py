"""berthwick's recovery path against the cloud simulator, the program really started: a recovery
document published with a matching integrity file is taken at the first poll and the cloud is not
asked; a wrong or missing integrity file leaves berthwick asking the cloud (through the shell's
broker, absent here, so its command attempts fail and are retried).

The simulator listens on the port of berthwick's built-in recovery host (18445), so these tests
take that port for themselves."""

import argparse
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import shellsim  # noqa: E402
from shellsim import Simulator  # noqa: E402

ARGS = None
DOWNLOAD_PORT = 18445
DOCUMENT = json.dumps({"modules": [{"name": "Sondrel", "version": "2.0.0", "ociRegistry": "registry.corvel.localhost"}],
                       "archType": "amd64", "osType": "windows", "tenantId": "tenant-7", "mvdType": "recovery"})


def wait_for(pred, limit=30.0, what="condition"):
    return shellsim.wait_for(pred, limit, what)


class Recovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(DOWNLOAD_PORT)
        cls.ca_file = cls.sim.ca_file

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def ctl(self, method, path, body=None):
        return self.sim.ctl(method, path, body)

    def setUp(self):
        self.ctl("POST", "/reset")
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("LOGGING_", "SETUP_", "MVD_", "CONSUMER_", "BREVANT_", "VAULT_", "ZEROMQ_"))}
        env.pop("PLATFORM_SERVICE_NAME", None)
        for name in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
            env.pop(name, None)
        env.update(PLATFORM_ROOT=os.path.join(root, "platform"), ProgramData=os.path.join(root, "ProgramData"),
                   SSL_CERT_FILE=self.ca_file, LOGGING_PRODUCTION="false", MVD_RETRYBACKOFF="100ms",
                   MVD_REQUESTRETRIES="2", BREVANT_REQUEST_TIMEOUT="10s")
        self.env = env
        self.log = os.path.join(root, "ProgramData", "Corvel", "logs", "BerthwickService", "berthwick.log")
        self.proc = None

    def tearDown(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.tmp.cleanup()

    def lines(self):
        try:
            with open(self.log) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def messages(self):
        return [l["msg"] for l in self.lines()]

    def start(self):
        self.proc = subprocess.Popen([ARGS.berthwick], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def recovery_paths(self):
        return [r["path"] for r in self.ctl("GET", "/requests") if r["kind"] == "recovery"]

    def test_a_verified_document_is_taken_and_the_cloud_is_not_asked(self):
        self.ctl("POST", "/recovery", {"version": "0.9.0", "document": DOCUMENT})
        self.start()
        wait_for(lambda: "Brevant received and in progress" in self.messages(), what="the recovery flag")
        self.assertIn("found brevant document to process", self.messages())
        self.assertNotIn("polling for new mvd document", self.messages())
        base = "/endpoint/recovery/0.9.0/windows-amd64/"
        self.assertEqual(self.recovery_paths(), [base + "brevant.json", base + "integrity"])

    def check_refused(self, integrity, line):
        self.ctl("POST", "/recovery", {"version": "0.9.0", "document": DOCUMENT, "integrity": integrity})
        self.start()
        wait_for(lambda: "polling for new mvd document" in self.messages(), what="the command phase")
        self.assertIn(line, self.messages())
        self.assertNotIn("Brevant received and in progress", self.messages())

    def test_a_hash_in_capitals_is_refused(self):
        digest = hashlib.sha256(DOCUMENT.encode()).hexdigest()
        self.check_refused(digest.upper() + "\n", "failed to handle poll: recovery validation failed")

    def test_a_missing_integrity_file_is_refused(self):
        self.check_refused(None, "failed to handle poll: no integrity found for existing recovery document for "
                                 "version 0.9.0")

if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--berthwick", required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
