"""The vault file format, checked from the envelope layout alone with Python's cryptography.

Usage: cross_check.py PATH_TO_secrets_vault_tool

The program writes a vault that Python opens, and Python writes vaults that the program opens.
"""

import base64
import json
import os
import stat
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

TOOL = sys.argv[1]


def derive(secret, salt):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=4096).derive(secret)


def seal(plain, secret):
    salt, iv = os.urandom(8), os.urandom(16)
    pad = 16 - len(plain) % 16
    enc = Cipher(algorithms.AES(derive(secret, salt)), modes.CBC(iv)).encryptor()
    ct = enc.update(plain + bytes([pad]) * pad) + enc.finalize()
    return b"\x03" + salt + iv + ct


def open_envelope(text, secret):
    envelope = base64.b64decode(text, validate=True)
    assert envelope[0] == 3, envelope[0]
    assert len(envelope) >= 41 and (len(envelope) - 25) % 16 == 0, len(envelope)
    salt, iv, ct = envelope[1:9], envelope[9:25], envelope[25:]
    dec = Cipher(algorithms.AES(derive(secret, salt)), modes.CBC(iv)).decryptor()
    padded = dec.update(ct) + dec.finalize()
    pad = padded[-1]
    assert 1 <= pad <= 16 and padded[-pad:] == bytes([pad]) * pad, "PKCS#7 padding"
    return envelope, padded[:-pad]


def tool(*args, stdin=None):
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, timeout=30)


def check(cond, what):
    if not cond:
        print("FAIL:", what)
        sys.exit(1)
    print("ok:", what)


def main():
    secret = os.urandom(30)
    key_text = base64.b64encode(secret).decode()
    with tempfile.TemporaryDirectory() as d:
        # The program writes; Python reads.
        path = os.path.join(d, "kestle")
        values = {"TENANT_ID": "t-1", "TARNWAY_ID": "a-\u00e4\u20ac", "EMPTY": "", "QUOTE": 'x"<&>\\y'}
        r = tool("set", path, key_text, stdin=json.dumps(values).encode())
        check(r.returncode == 0, "program writes a vault: " + r.stderr.decode(errors="replace"))
        check(stat.S_IMODE(os.stat(path).st_mode) == 0o640, "vault file mode 0640")
        check(not os.path.exists(path + "-temp"), "no temporary file left")
        raw = open(path, "rb").read()
        check(b"\n" not in raw and b"\r" not in raw, "one Base64 text without line break")
        envelope, plain = open_envelope(raw, secret)
        check(json.loads(plain) == values, "Python opens the program's vault")
        keys = list(json.loads(plain).keys())
        check(keys == sorted(keys), "keys in ascending order")

        # An empty vault: "{}" is 2 bytes, so one block: 41 bytes, 56 Base64 characters.
        empty = os.path.join(d, "empty")
        r = tool("set", empty, key_text, stdin=b"{}")
        check(r.returncode == 0, "program writes an empty vault")
        raw = open(empty, "rb").read()
        envelope, plain = open_envelope(raw, secret)
        check(len(envelope) == 41 and len(raw) == 56 and plain == b"{}", "empty vault is one block")

        # Python writes; the program reads, changes, and Python reads again.
        theirs = os.path.join(d, "theirs")
        mine = {"B": "2", "A": "1", "U": "\u00fc"}
        with open(theirs, "wb") as f:
            f.write(base64.b64encode(seal(json.dumps(mine).encode(), secret)))
        r = tool("dump", theirs, key_text)
        check(r.returncode == 0 and json.loads(r.stdout) == mine, "program opens Python's vault: " + r.stderr.decode(errors="replace"))
        r = tool("set", theirs, key_text, stdin=b'{"C":"3"}')
        check(r.returncode == 0, "program changes Python's vault")
        _, plain = open_envelope(open(theirs, "rb").read(), secret)
        check(json.loads(plain) == dict(mine, C="3"), "Python reads the changed vault")

        # Line breaks (MIME-style Base64) are skipped.
        wrapped = os.path.join(d, "wrapped")
        long_values = {"K%d" % i: "v" * 40 for i in range(5)}
        with open(wrapped, "wb") as f:
            f.write(base64.encodebytes(seal(json.dumps(long_values).encode(), secret)).replace(b"\n", b"\r\n"))
        r = tool("dump", wrapped, key_text)
        check(r.returncode == 0 and json.loads(r.stdout) == long_values, "line breaks in the file are skipped")

        # A file sealed with another key does not open.
        other = os.path.join(d, "other")
        with open(other, "wb") as f:
            f.write(base64.b64encode(seal(json.dumps(mine).encode(), os.urandom(30))))
        r = tool("dump", other, key_text)
        err = r.stderr.decode(errors="replace")
        check(r.returncode == 1 and (err.startswith("failed to decrypt vault data: ")
                                     or err.startswith("failed to read json data: ")),
              "another key is refused: " + err.strip())

        # Version 2 is refused.
        v2 = bytearray(seal(b"{}", secret))
        v2[0] = 2
        with open(other, "wb") as f:
            f.write(base64.b64encode(bytes(v2)))
        r = tool("dump", other, key_text)
        check(r.returncode == 1 and r.stderr.decode(errors="replace").strip()
              == "failed to decrypt vault data: expected version 3 but found version 2", "version 2 refused")


if __name__ == "__main__":
    main()
