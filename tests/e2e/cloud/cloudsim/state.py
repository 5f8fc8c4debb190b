"""What the simulated cloud knows, and the answers a test has scripted."""

import base64
import hashlib
import hmac
import json
import os
import re
import secrets
import threading
import time

DEFAULT_JWT_HEADER = "x-corvel-authentication-context"
MAX_PENDING_CHALLENGES = 100


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


class Rule:
    """One scripted answer.

    match:    {"kind": "challenge"|"answer"|..., "host": name, "method": "POST", "path": regex}
              (every given member must match; kind is the route's word for the request)
    times:    how many requests it answers; -1 for every one (default 1)
    delay:    seconds to wait before answering
    status:   answer with this status, "headers" and "body" (a 200 without the handshake's
              header is how a missing header is scripted)
    body_length: the Content-Length announced with a scripted status when it is not the body's
              own; the connection closes after the body, so a longer one is a body cut short
    body_delay: seconds to wait between the header fields and the body of a scripted status
    endless:  with a status, a body that never ends (pieces of zeros until the client goes away)
    drip:     with a status, seconds to wait between pieces of the body, a slow sender's pace
    drip_piece: the bytes of each such piece (default 1); the first goes out at once
    redirect: {"status": 302, "url": full address} or {"status": 302, "host": name, and optional
              "scheme", "port", "path"}; parts not given are the request's own
    Without status or redirect the request goes on to its endpoint after the delay.
    """

    def __init__(self, definition):
        self.match = dict(definition.get("match", {}))
        self.times = int(definition.get("times", 1))
        self.delay = float(definition.get("delay", 0))
        self.status = definition.get("status")
        self.headers = dict(definition.get("headers", {}))
        self.body = definition.get("body", "")
        self.body_length = definition.get("body_length")
        self.body_delay = float(definition.get("body_delay", 0))
        self.endless = bool(definition.get("endless", False))
        self.drip = float(definition.get("drip", 0))
        self.drip_piece = max(1, int(definition.get("drip_piece", 1)))
        self.redirect = definition.get("redirect")
        self._path = re.compile(self.match["path"]) if "path" in self.match else None

    def matches(self, req):
        m = self.match
        if "kind" in m and m["kind"] != req.kind:
            return False
        if "host" in m and m["host"].lower() != req.host.lower():
            return False
        if "method" in m and m["method"].upper() != req.method:
            return False
        if self._path is not None and not self._path.search(req.path):
            return False
        return True


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.signing_key = secrets.token_bytes(32)
        self.jwt_header = DEFAULT_JWT_HEADER
        self.token_ttl = 3600
        self.tenants = {}     # tenant id -> site secret (bytes)
        self.agents = {}      # (tenant id, agent id) -> agent secret (bytes)
        self.challenges = {}  # handshake key -> pending challenge texts
        self.rules = []
        self.requests = []
        self.tokens = []
        self.telemetry = {"accessKeyId": "AKIA" + secrets.token_hex(8).upper(),
                          "secretAccessKey": secrets.token_urlsafe(30)}
        self.registrations = []  # agents made by "endUserAgentCreate", their secrets in Base64
        self.recovery = {}  # (version, "<os>-<arch>", file name) -> bytes of a published recovery file
        self.module_versions = None  # {"status", "document", "error"} answered to the module-versions command
        self.module_version_requests = []  # the commands received, {"name", "body", "requestID"}
        self.packages = {}       # package host path below /endpoint/ -> file on disk
        self.keep_path = None    # where save() keeps what a later run must find (keep_in)

    # What a later run finds: the tenants, the agents (those registered among them), the module
    # version document and the published packages, kept in one JSON file.
    def keep_in(self, path):
        """Loads the kept state from `path` (when it exists) and keeps every later change there."""
        self.keep_path = path
        try:
            with open(path) as f:
                kept = json.load(f)
        except FileNotFoundError:
            return
        with self.lock:
            self.tenants.update({t: base64.b64decode(s) for t, s in kept.get("tenants", {}).items()})
            self.agents.update({(a["tenant"], a["id"]): base64.b64decode(a["secret"]) for a in kept.get("agents", [])})
            self.packages.update(kept.get("packages", {}))
            self.module_versions = kept.get("module_versions", self.module_versions)

    def save(self):
        if self.keep_path is None:
            return
        with self.lock:
            kept = {"tenants": {t: base64.b64encode(s).decode() for t, s in self.tenants.items()},
                    "agents": [{"tenant": t, "id": a, "secret": base64.b64encode(s).decode()}
                               for (t, a), s in self.agents.items()],
                    "packages": dict(self.packages), "module_versions": self.module_versions}
            tmp = self.keep_path + ".tmp"
            with open(tmp, "w") as f:
                json.dump(kept, f, indent=1)
            os.replace(tmp, self.keep_path)

    # Identities.
    def add_tenant(self, tenant, secret):
        with self.lock:
            self.tenants[tenant] = secret
        self.save()

    def add_agent(self, tenant, agent, secret):
        with self.lock:
            self.agents[(tenant, agent)] = secret
        self.save()

    # Scripted answers and the request log.
    def add_rules(self, definitions):
        with self.lock:
            self.rules.extend(Rule(s) for s in definitions)

    def take_rule(self, req):
        with self.lock:
            for rule in self.rules:
                if rule.times != 0 and rule.matches(req):
                    if rule.times > 0:
                        rule.times -= 1
                    return rule
        return None

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def reset(self):
        with self.lock:
            self.rules.clear()
            self.requests.clear()
            self.challenges.clear()
            self.tokens.clear()
            self.registrations.clear()
            self.recovery.clear()
            self.module_versions = None
            self.module_version_requests.clear()
            self.packages.clear()
            self.jwt_header = DEFAULT_JWT_HEADER
            self.token_ttl = 3600

    # The token handshake.
    def new_challenge(self, key):
        text = "%08d" % secrets.randbelow(10 ** 8)
        with self.lock:
            pending = self.challenges.setdefault(key, [])
            pending.append(text)
            del pending[:-MAX_PENDING_CHALLENGES]
        return text

    def take_challenge(self, key, is_answer):
        """Removes and returns the first pending challenge for which is_answer(challenge) holds."""
        with self.lock:
            pending = self.challenges.get(key, [])
            for i, c in enumerate(pending):
                if is_answer(c):
                    del pending[i]
                    return c
        return None

    def mint_token(self, claims):
        now = int(time.time())
        body = dict(claims, iat=now, exp=now + self.token_ttl, jti=secrets.token_hex(8))
        head = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        payload = _b64url(json.dumps(body, sort_keys=True).encode())
        signed = (head + "." + payload).encode("ascii")
        token = head + "." + payload + "." + _b64url(hmac.new(self.signing_key, signed, hashlib.sha256).digest())
        with self.lock:
            self.tokens.append(dict(body, token=token))
        return token
