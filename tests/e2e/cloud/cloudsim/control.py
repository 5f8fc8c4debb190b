"""The control interface: plain HTTP with JSON bodies on 127.0.0.1, for the tests only.

  GET    /health                        "ok"
  POST   /reset                         forget rules, requests, challenges and tokens
  POST   /tenants   {"id", "secret"}    a tenant and its site secret (standard Base64)
  POST   /agents    {"tenant", "id", "secret"}
  POST   /rules     {"rules": [...]}    append scripted answers (see state.Rule)
  DELETE /rules
  GET    /requests                      every request received, oldest first
  DELETE /requests
  GET    /tokens                        every token issued, with its claims
  GET    /telemetry                     the telemetry credentials handed out
  GET    /registrations                 every agent made by "endUserAgentCreate" (secret in Base64)
  POST   /settings  {"jwt_header", "token_ttl"}
  POST   /recovery  {"version", "document", ...}   publish a recovery document (recovery.py)
  DELETE /recovery
  POST   /module-versions {"status", "document", "error"}   the answer to the module-versions command
  GET    /module-versions                                   that answer and the commands received
  POST   /packages  {"path", "file"}    serve the file on disk at /endpoint/<path> of the package hosts
  GET    /ingress                       the ingress's connections (pings received, open or not)
  POST   /ingress   {"pong": bool, "drop_at_open": bool}
                                        answer control pings with pongs, or stay silent; drop
                                        every connection as soon as it is open
  POST   /ingress/drop {"mode"}         every open connection: "abrupt" (gone at once),
                                        "mid_message" (gone inside a message), "stall" (no more
                                        reading or answering)
  POST   /ingress/send {"frame", "count"}  a frame (standard Base64) sent count times on every
                                        open connection; {"pongs": [n...]} sends one frame of pongs
  POST   /ingress/json {"body", "conn_id", "request_id"}  one frame holding a JSON request (body: text)
  POST   /ingress/load {"body", "count", "in_flight", "timeout", "per_frame"}  count JSON requests
                                        (body: text), each under a request id of its own,
                                        per_frame (default 1) in each frame, at most in_flight
                                        unanswered; answers {"latencies", "lost", "elapsed",
                                        "last_answer"}
  POST   /ingress/canary {"sequences": [n...], "conn_id", "request_id"}
                                        one frame holding a JSON canary ping per sequence
  GET    /collections                   the relay's collection requests, the agent's JSON responses
                                        and canary pongs (relay.py)
  GET    /collections/count             how many of each
  POST   /collections/rules {"rules": [...]}  scripted answers to collection requests
                                        (relay.Collections.script)
"""

import base64
import http.server
import json

from . import commands, ingress, recovery, relay
from .server import Server


class _Control(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _reply(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(length) or b"{}") if length else {}

    def do_GET(self):
        st = self.server.state
        with st.lock:
            if self.path == "/health":
                return self._reply(200, "ok")
            if self.path == "/requests":
                return self._reply(200, list(st.requests))
            if self.path == "/tokens":
                return self._reply(200, list(st.tokens))
            if self.path == "/telemetry":
                return self._reply(200, dict(st.telemetry))
            if self.path == "/registrations":
                return self._reply(200, list(st.registrations))
            if self.path == "/module-versions":
                return self._reply(200, {"answer": st.module_versions,
                                         "requests": list(st.module_version_requests)})
        if self.path == "/ingress":
            return self._reply(200, st.ingress.report())
        if self.path == "/collections":
            return self._reply(200, st.collections.report())
        if self.path == "/collections/count":
            return self._reply(200, st.collections.counts())
        self._reply(404, {"error": "no such control path"})

    def do_POST(self):
        st = self.server.state
        try:
            body = self._body()
            if self.path == "/reset":
                st.reset()
                st.ingress.reset()
                st.collections.reset()
            elif self.path == "/ingress":
                with st.ingress.lock:
                    st.ingress.pong = bool(body.get("pong", st.ingress.pong))
                    st.ingress.drop_at_open = bool(body.get("drop_at_open", st.ingress.drop_at_open))
            elif self.path == "/ingress/drop":
                st.ingress.drop(body.get("mode", "abrupt"))
            elif self.path == "/ingress/send":
                if "pongs" in body:
                    frame = ingress.frame_of([ingress.pong_record(int(n)) for n in body["pongs"]])
                else:
                    frame = base64.b64decode(body["frame"], validate=True)
                st.ingress.send(frame, int(body.get("count", 1)))
            elif self.path == "/ingress/json":
                rec = relay.json_request_record(body["body"], body.get("conn_id", ""), body.get("request_id", ""))
                st.ingress.send(ingress.frame_of([rec]))
            elif self.path == "/ingress/load":
                return self._reply(200, st.ingress.load(body["body"], int(body["count"]), int(body["in_flight"]),
                                                        float(body.get("timeout", 30)),
                                                        int(body.get("per_frame", 1))))
            elif self.path == "/ingress/canary":
                recs = [relay.canary_ping_record(int(n), body.get("conn_id", ""), body.get("request_id", ""))
                        for n in body["sequences"]]
                st.ingress.send(ingress.frame_of(recs))
            elif self.path == "/collections/rules":
                for rule in body.get("rules", []):
                    st.collections.script(rule)
            elif self.path == "/tenants":
                st.add_tenant(body["id"], base64.b64decode(body["secret"], validate=True))
            elif self.path == "/agents":
                st.add_agent(body["tenant"], body["id"], base64.b64decode(body["secret"], validate=True))
            elif self.path == "/rules":
                st.add_rules(body.get("rules", []))
            elif self.path == "/recovery":
                recovery.publish(st, body)
            elif self.path == "/module-versions":
                commands.set_module_versions(st, body)
            elif self.path == "/packages":
                with st.lock:
                    st.packages[body["path"]] = body["file"]
            elif self.path == "/settings":
                with st.lock:
                    st.jwt_header = body.get("jwt_header", st.jwt_header)
                    st.token_ttl = int(body.get("token_ttl", st.token_ttl))
            else:
                return self._reply(404, {"error": "no such control path"})
        except (KeyError, ValueError) as e:
            return self._reply(400, {"error": str(e)})
        st.save()
        self._reply(200, "ok")

    def do_DELETE(self):
        st = self.server.state
        with st.lock:
            if self.path == "/rules":
                st.rules.clear()
            elif self.path == "/requests":
                st.requests.clear()
            elif self.path == "/recovery":
                st.recovery.clear()
            else:
                return self._reply(404, {"error": "no such control path"})
        self._reply(200, "ok")


def make(bind, port, state):
    return Server((bind, port), state, "http", handler=_Control)
