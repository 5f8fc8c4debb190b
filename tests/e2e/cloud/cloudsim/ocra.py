"""OCRA one-time passwords as the cloud computes them (RFC 6287, with the cloud's reading of the
question: its bytes as given, whatever the format letter; and the time stamp as the number
given, not derived from a clock)."""

import hashlib
import hmac
import re
import struct

SUITE = re.compile(r"^OCRA-1:HOTP-(SHA1|SHA256|SHA512)-([0-9]{1,2}):((?:C-)?Q[ANH][0-9]{1,2}"
                   r"(?:-P(?:SHA1|SHA256|SHA512))?(?:-S[0-9]{3})?(?:-T[0-9]{1,2}[SMH])?)$")
_HASHES = {"SHA1": hashlib.sha1, "SHA256": hashlib.sha256, "SHA512": hashlib.sha512}


def compute(suite, key, question, counter=0, password_hash=b"", session=b"", time_stamp=0):
    """The password text for one challenge. `question` and `session` are bytes."""
    m = SUITE.match(suite)
    if not m:
        raise ValueError("unsupported suite %r" % suite)
    digest_name, digits, data_input = m.group(1), int(m.group(2)), m.group(3)
    fields = data_input.split("-")
    if not 4 <= len(question) <= 128:
        raise ValueError("question of %d bytes" % len(question))

    message = suite.encode("ascii") + b"\x00"
    if "C" in fields:
        message += struct.pack(">Q", counter)
    message += question.ljust(128, b"\x00")
    if any(f.startswith("P") for f in fields):
        message += password_hash
    if any(f.startswith("S") for f in fields):
        message += session
    if any(f.startswith("T") for f in fields):
        message += struct.pack(">Q", time_stamp)

    mac = hmac.new(key, message, _HASHES[digest_name]).digest()
    offset = mac[-1] & 0x0F
    number = struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF
    if digits == 0:
        return str(number)
    return str(number % (10 ** digits)).zfill(digits)
