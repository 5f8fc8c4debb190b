"""Checks of the simulator's own OCRA against RFC 6287 appendix C (the alphanumeric vectors
without time stamp, which the cloud's reading of the question reproduces)."""

import base64
import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cloudsim import envelope, ocra  # noqa: E402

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


if __name__ == "__main__":
    unittest.main()
