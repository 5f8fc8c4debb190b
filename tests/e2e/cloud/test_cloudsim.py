"""Checks of the simulator's own parts: its OCRA against RFC 6287 appendix C (the alphanumeric
vectors without time stamp, which the cloud's reading of the question reproduces), its envelope,
its answer to the module-versions command and its recovery files."""

import base64
import hashlib
import json
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cloudsim import commands, envelope, ocra, recovery, relay, server, state  # noqa: E402

KEY32 = b"12345678901234567890123456789012"
KEY64 = b"1234567890123456789012345678901234567890123456789012345678901234"


class Rfc6287(unittest.TestCase):
    def test_alphanumeric_vectors(self):
        pin = hashlib.sha1(b"1234").digest()
        cases = [
            ("OCRA-1:HOTP-SHA256-8:QA08", KEY32, b"CLI22220SRV11110", b"", "28247970"),
            ("OCRA-1:HOTP-SHA256-8:QA08", KEY32, b"SRV11114CLI22224", b"", "28934924"),
            ("OCRA-1:HOTP-SHA512-8:QA08", KEY64, b"CLI22222SRV11112", b"", "12250499"),
            ("OCRA-1:HOTP-SHA512-8:QA08-PSHA1", KEY64, b"SRV11112CLI22222", pin, "01600026"),
            ("OCRA-1:HOTP-SHA256-8:QA08", KEY32, b"SIG13000", b"", "76028668"),
        ]
        for suite, key, q, p, want in cases:
            self.assertEqual(ocra.compute(suite, key, q, password_hash=p), want, (suite, q))

    def test_shell_suite_pads_to_eight_digits(self):
        got = ocra.compute("OCRA-1:HOTP-SHA256-8:QN08", b"k", b"00000000")
        self.assertEqual(len(got), 8)
        self.assertTrue(got.isdigit())


class Envelope(unittest.TestCase):
    def test_layout_and_round_trip(self):
        sealed = envelope.seal(b"agent secret", b"site secret")
        raw = base64.b64decode(sealed)
        self.assertEqual(raw[0], 3)
        self.assertEqual(len(raw), 1 + 8 + 16 + 16)
        self.assertEqual(envelope.open_(sealed, b"site secret"), b"agent secret")
        self.assertNotEqual(envelope.seal(b"agent secret", b"site secret"), sealed, "fresh salt and IV each time")
        with self.assertRaises(ValueError):
            envelope.open_(sealed, b"other secret")



def command_request(name, body, request_id="7b0c2f7e-1d2a-4c3b-9a8e-0f1e2d3c4b5a"):
    """A command request as the shell's relay writes it."""
    document = json.dumps({"id": name, "name": name, "body": body}, separators=(",", ":"))
    return {"serviceName": "agent-shell-command-handlers-responder", "messageType": "COMMAND_REQUEST",
            "requestID": request_id, "payload": {"collectionID": "", "document": document, "queryParams": ""}}


def answered_data(response):
    return json.loads(base64.b64decode(response["payload"]["data"]))


class ModuleVersions(unittest.TestCase):
    QUERY = {"tenantID": "CORVEL_TENANT_ID", "osType": "windows", "archType": "amd64", "osVersion": "Windows 11 Pro"}

    def test_the_held_document_answers_the_command(self):
        st = state.State()
        doc = {"modules": [], "archType": "amd64", "osType": "windows", "tenantId": "tenant-7", "mvdType": "full"}
        commands.set_module_versions(st, {"document": doc})
        r = commands.answer(st, command_request(commands.MODULE_VERSIONS, self.QUERY))
        self.assertEqual(r["serviceName"], "agent-shell-command-handlers-responder")
        self.assertEqual(r["requestID"], "7b0c2f7e-1d2a-4c3b-9a8e-0f1e2d3c4b5a")
        self.assertEqual(r["payload"]["statusCode"], 200)
        self.assertEqual(r["payload"]["error"], "")
        self.assertEqual(answered_data(r), {"status": "success", "data": doc})
        self.assertEqual(st.module_version_requests[0]["body"], self.QUERY)

    def test_statuses(self):
        st = state.State()
        cases = [
            (None, 404, "no module version document"),
            ({"status": 403, "error": "forbidden"}, 403, "forbidden"),
            ({"status": 500, "error": "boom"}, 500, "boom"),
        ]
        for spec, status, error in cases:
            st.reset()
            if spec is not None:
                commands.set_module_versions(st, spec)
            r = commands.answer(st, command_request(commands.MODULE_VERSIONS, self.QUERY))
            self.assertEqual((r["payload"]["statusCode"], r["payload"]["error"], r["payload"]["data"]),
                             (status, error, ""), spec)
        r = commands.answer(st, command_request("corvel.other.command", {}))
        self.assertEqual(r["payload"]["statusCode"], 404)
        bad = command_request(commands.MODULE_VERSIONS, {})
        bad["payload"]["document"] = "not json"
        self.assertEqual(commands.answer(st, bad)["payload"]["statusCode"], 400)


    def test_the_ingress_hands_the_command_to_its_answer_unless_a_rule_matches(self):
        st = state.State()
        commands.set_module_versions(st, {"document": {"modules": [], "tenantId": "tenant-7"}})
        c = relay.Collections({commands.MODULE_VERSIONS: lambda req: commands.answer(st, req)})
        record = c._answer(command_request(commands.MODULE_VERSIONS, self.QUERY))
        self.assertIn(b"agent-shell-command-handlers-responder", record)
        self.assertEqual(len(st.module_version_requests), 1, "answered from the held document")
        c.script({"match": {"command": commands.MODULE_VERSIONS}, "status": 503})
        c._answer(command_request(commands.MODULE_VERSIONS, self.QUERY))
        self.assertEqual(len(st.module_version_requests), 1, "a scripted rule answers instead")


class Recovery(unittest.TestCase):
    def serve(self, st, path):
        req = server.Request("GET", "downloads.corvel.localhost", 18445, path, "", [], b"")
        req.params = recovery_route_params(path)
        return recovery.recovery(st, req)

    def test_publish_and_serve(self):
        st = state.State()
        recovery.publish(st, {"version": "0.9.0", "document": "{}"})
        base = "/endpoint/recovery/0.9.0/windows-amd64/"
        self.assertEqual(self.serve(st, base + "brevant.json").body, b"{}")
        self.assertEqual(self.serve(st, base + "integrity").body, (hashlib.sha256(b"{}").hexdigest() + "\n").encode())
        self.assertEqual(self.serve(st, "/endpoint/recovery/0.9.1/windows-amd64/brevant.json").status, 404)
        recovery.publish(st, {"version": "0.9.0", "document": "{}", "integrity": None})
        self.assertEqual(self.serve(st, base + "integrity").status, 404)


class KeptState(unittest.TestCase):
    def test_a_later_run_finds_tenants_agents_packages_and_the_document(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "state.json")
            st = state.State()
            st.keep_in(path)
            st.add_tenant("t1", b"site")
            st.add_agent("t1", "a1", b"agent secret")
            with st.lock:
                st.packages["sondrel/1.0.0/windows-amd64/x.msi"] = "/tmp/x.msi"
                st.module_versions = {"status": 200, "document": {"modules": []}, "error": ""}
            st.save()
            later = state.State()
            later.keep_in(path)
            self.assertEqual(later.tenants, {"t1": b"site"})
            self.assertEqual(later.agents, {("t1", "a1"): b"agent secret"})
            self.assertEqual(later.packages, {"sondrel/1.0.0/windows-amd64/x.msi": "/tmp/x.msi"})
            self.assertEqual(later.module_versions["document"], {"modules": []})
            # Without keep_in nothing is written.
            state.State().add_tenant("t2", b"x")
            self.assertNotIn("t2", json.load(open(path))["tenants"])


def recovery_route_params(path):
    m = re.match(r"^/endpoint/recovery/(?P<version>[^/]+)/(?P<platform>[^/]+)/(?P<name>[^/]+)$", path)
    return m.groupdict()


if __name__ == "__main__":
    unittest.main()
