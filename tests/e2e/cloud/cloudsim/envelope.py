"""The version-3 envelope, written apart from the agent's own code: version byte 3, 8-byte salt,
16-byte IV, then AES-256-CBC of the PKCS#7-padded text under PBKDF2-HMAC-SHA-256 (4096 rounds,
32 bytes) of the secret and the salt; carried as standard Base64."""

import base64
import os

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

VERSION = 3
ITERATIONS = 4096


def _key(secret, salt):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=ITERATIONS).derive(secret)


def seal(plain, secret):
    salt, iv = os.urandom(8), os.urandom(16)
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(_key(secret, salt)), modes.CBC(iv)).encryptor()
    return base64.b64encode(bytes([VERSION]) + salt + iv + enc.update(data) + enc.finalize()).decode("ascii")


def open_(text, secret):
    raw = base64.b64decode(text, validate=True)
    if len(raw) < 41 or raw[0] != VERSION or (len(raw) - 25) % 16:
        raise ValueError("not a version-3 envelope")
    salt, iv, body = raw[1:9], raw[9:25], raw[25:]
    dec = Cipher(algorithms.AES(_key(secret, salt)), modes.CBC(iv)).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(dec.update(body) + dec.finalize()) + unpadder.finalize()
