"""The shell's identity against an odd or hostile cloud, the programs really started: telemetry
credentials that would write lines of their own into the log agent's file, agent IDs outside the
form the cloud issues, registration tokens whose expiry lies past the clock's range, and a token
endpoint that redirects to itself.

Like the enrolment tests, these take the port of the shell's built-in API host (18443)."""

import base64
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cloudsim import envelope  # noqa: E402
import shellsim  # noqa: E402
from shellsim import wait_for  # noqa: E402
import test_enrolment  # noqa: E402
from test_enrolment import SITE_SECRET, TENANT, EnrolmentCase  # noqa: E402

INSTALL_FILE = "TENANT_ID=%s\nSITE_SECRET=%s\n" % (TENANT, base64.b64encode(SITE_SECRET).decode())


class Identity(EnrolmentCase):

    def loomfield(self, *parts):
        path = os.path.join(self.root, "ProgramData", "Corvel", "data", "Loomfield", *parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return path

    def log_texts(self):
        texts = {}
        for name in os.listdir(self.logs):
            with open(os.path.join(self.logs, name), errors="replace") as f:
                texts[name] = f.read()
        return texts

    def test_credentials_outside_the_key_alphabets_are_refused(self):
        creds = self.loomfield("data", "aws_creds")
        before = "[default]\naws_access_key_id = old\naws_secret_access_key = old\n"
        with open(creds, "w") as f:
            f.write(before)
        injected = {"accessKeyId": "AKIAEXAMPLE",
                    "secretAccessKey": "s3cr3t\n[injected]\ncredential_process = /bin/sh -c id"}
        self.ctl("POST", "/rules", {"rules": [{"match": {"kind": "credentials"}, "status": 200,
                                               "body": json.dumps(injected), "times": -1}]})
        self.write_install_file(INSTALL_FILE)
        p = self.start()
        self.assertIsNone(p.returncode, self.messages())
        try:
            # The first poll (with the registration token) is refused, so the next comes 10 s later.
            wait_for(lambda: any(m.startswith("failed to upate aws credentials for log agent: refused")
                                 for m in self.messages()), limit=40, what="the second poll refused")
        finally:
            self.stop(p)
        with open(creds, newline="") as f:
            self.assertEqual(f.read(), before, "the credentials file is untouched")
        msgs = self.messages()
        self.assertIn("failed to update aws credentials for log agent: refused the secret access key of %d bytes: "
                      "not a secret access key" % len(injected["secretAccessKey"]), msgs)
        self.assertNotIn("Updated new credentials and going to notify log agent", msgs, "no restart")
        for name, text in self.log_texts().items():
            for value in ("credential_process", "[injected]", "s3cr3t"):
                self.assertNotIn(value, text, "the refused value in " + name)

    def test_agent_ids_outside_the_cloud_form_are_refused(self):
        cfg = self.loomfield("config", "config.yaml")
        with open(cfg, "w") as f:
            f.write("tenant: TENANT_ID_LABEL\nendpoint: ENDPOINT_ID_LABEL\n")
        sealed = envelope.seal(os.urandom(32), SITE_SECRET)
        bad = ["g-agent?x=1#frag", "{injected:[1,2]}", "agent\nid", "a" * (1 << 20)]
        # One odd reply each: the assembly's attempt takes the first, the start hook's retries the
        # others, then the simulator's own reply with a UUID.
        self.ctl("POST", "/rules", {"rules": [
            {"match": {"kind": "command"}, "status": 200, "times": 1,
             "body": json.dumps({"id": agent, "secret": sealed, "status": "created"})} for agent in bad]})
        reg = self.enrol()
        self.assertEqual(len([r for r in self.ctl("GET", "/requests") if r["kind"] == "command"]), len(bad) + 1)
        self.assertEqual(self.vault()["TARNWAY_ID"], reg["id"])
        self.assertEqual(self.registry()["TARNWAY_ID"], reg["id"])
        with open(cfg) as f:
            self.assertEqual(f.read(), "tenant: %s\nendpoint: %s\n" % (TENANT, reg["id"]))
        tokens = self.ctl("GET", "/tokens")
        self.assertEqual(tokens[-1]["use"], "agent")
        self.assertEqual(tokens[-1]["sub"], reg["id"])
        msgs = self.messages()
        refused = [m for m in msgs if "is not in the form the cloud issues" in m]
        self.assertGreaterEqual(len(refused), len(bad), msgs[-20:])
        self.assertTrue(any(m.startswith("failed to register: error creating end user: ") for m in refused))
        for name, text in self.log_texts().items():
            self.assertNotIn("a" * 1000, text, "the long ID in " + name)
            for agent in bad[:3]:
                self.assertNotIn(json.dumps(agent)[1:-1], text, "a refused ID in " + name)

    def test_a_challenge_that_redirects_to_itself_costs_a_few_requests_a_try(self):
        # The agent's token endpoint sends every challenge back to itself. With an overall limit
        # below the first wait, each handshake is one try and the start fails at its end.
        self.ctl("POST", "/rules", {"rules": [{"match": {"kind": "challenge", "path": "/end-user-agents/"},
                                               "times": -1, "redirect": {"status": 307}}]})
        self.env["KESTLE_MAX_OCRA_RETRY_DURATION"] = "1s"
        self.write_install_file(INSTALL_FILE)
        p = self.start()
        self.assertEqual(p.returncode, 1, self.messages()[-20:])
        with open(os.path.join(self.logs, "shell.log")) as f:
            entries = [shellsim.parse_entry(line) for line in f if line.strip()]
        tries = [e for e in entries if e["msg"] == "1: Request Ocra Challenge" and "/end-user-agents/" in e["url"]]
        self.assertGreaterEqual(len(tries), 1)
        looped = [r for r in self.ctl("GET", "/requests")
                  if r["kind"] == "challenge" and "/end-user-agents/" in r["path"]]
        # The first request and at most ten redirects of it, in every try.
        self.assertLessEqual(len(looped), 11 * len(tries), "%d requests in %d tries" % (len(looped), len(tries)))
        self.assertTrue(any("stopped after 10 redirects" in e["msg"] for e in entries), self.messages()[-20:])

    def far_expiry_enrols(self, exp):
        self.ctl("POST", "/settings", {"token_ttl": exp - int(time.time())})
        # A failure of the assembly's attempt and of the start hook's first try: the budget must
        # allow the retry.
        self.ctl("POST", "/rules", {"rules": [{"match": {"kind": "command"}, "status": 503, "times": 2}]})
        reg = self.enrol()
        statuses = [r["status"] for r in self.ctl("GET", "/requests") if r["kind"] == "command"]
        self.assertEqual(statuses, [503, 503, 200])
        self.assertEqual(self.vault()["TARNWAY_ID"], reg["id"])
        budgets = [m for m in self.messages() if m.startswith("setting max retry duration for endUserAgentCreate")]
        self.assertEqual(len(budgets), 2, budgets)
        for m in budgets:
            self.assertNotIn(": -", m)

    def test_registration_token_expiring_in_the_year_9999(self):
        self.far_expiry_enrols(253402300799)  # 9999-12-31T23:59:59Z

    def test_registration_token_expiring_at_2_to_the_64(self):
        self.far_expiry_enrols(2 ** 64 - 1)


def main():
    test_enrolment.ARGS, rest = shellsim.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
