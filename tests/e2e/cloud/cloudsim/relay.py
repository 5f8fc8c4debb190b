"""The cloud's side of the shell's collection relay and of the JSON family on the ingress.

The relay sends module requests as JSON requests {"serviceName" (the relay's responder queue),
"messageType" (COLLECTION_WRITE_REQUEST, COLLECTION_READ_REQUEST or COMMAND_REQUEST),
"requestID", "payload" {"collectionID", "document", "queryParams"}}. The simulator keeps each one
and answers with a JSON request naming that responder queue: {"serviceName", "messageType",
"requestID", "payload" {"error", "statusCode", "data"}}, "data" the standard Base64 of
{"status", "data"}. By default a write is stored and answered 200 with null data, a read is
answered with the last document written to its collection (null when none) and a command with
{"command": its name}. Scripted rules change the answer (status, error, data, raw data text,
silence), for a number of requests.

It also keeps the JSON responses (the acknowledgements of the router) and the canary pongs the
agent sends, and builds the JSON requests and canary pings a test sends to the agent.
"""

import base64
import json
import random
import threading
import time

from .ingress import _fields, _len_field, _sub, _varint, frame_of, records

KINDS = ("COLLECTION_WRITE_REQUEST", "COLLECTION_READ_REQUEST", "COMMAND_REQUEST")


def _routing(conn_id, request_id):
    out = b""
    if conn_id:
        out += _len_field(2, conn_id.encode())
    if request_id:
        out += _len_field(3, request_id.encode())
    return out


def _routing_of(rec):
    r = _sub(rec, 1)
    if r is None:
        return None
    got = {"conn_id": "", "request_id": ""}
    for num, wt, v in _fields(r):
        if wt == 2 and num == 2:
            got["conn_id"] = v.decode("utf-8", "replace")
        elif wt == 2 and num == 3:
            got["request_id"] = v.decode("utf-8", "replace")
    return got


def json_request_record(body, conn_id="", request_id=""):
    """A RoutedAgentMsg holding one JSON request (body: bytes or text)."""
    if isinstance(body, str):
        body = body.encode()
    routing = _routing(conn_id, request_id)
    rec = _len_field(1, routing) if routing else b""
    return rec + _len_field(2, _len_field(27, _len_field(1, _len_field(1, body))))


def canary_ping_record(sequence, conn_id="", request_id=""):
    routing = _routing(conn_id, request_id)
    rec = _len_field(1, routing) if routing else b""
    return rec + _len_field(2, _len_field(27, _len_field(3, _varint(1 << 3) + _varint(sequence))))


class Collections:
    def __init__(self, commands=None):
        self.lock = threading.Lock()
        # Command name -> the function answering such a request (a parsed collection request)
        # unless a scripted rule matches it.
        self.commands = dict(commands or {})
        # Request id -> the future a load run (Ingress.load) waits on for the agent's response.
        self.waiters = None
        self.reset()

    def reset(self):
        with self.lock:
            self.requests = []   # the relay's collection requests, as received (parsed), in order
            self.unreadable = 0  # JSON requests that were not JSON objects
            self.responses = []  # {"routing", "body"} of the agent's JSON responses
            self.pongs = []      # {"routing", "sequence"} of the agent's canary pongs
            self.rules = []
            self.documents = {}  # collection id -> last document written
            self.answered = {}   # request id -> when its answer's frame was made, just before it is sent

    def script(self, definition):
        """A rule: {"match": {"messageType", "collectionID", "command"}, "times" (default 1, -1 for
        every one), "status" (default 200), "error", "api_status" (default "success"), "data" (the
        apiResponse's data), "data_size" (the apiResponse's data: a text of that many Base64
        characters of pseudo-random bytes, the same for a given size), "raw_data" (the Base64 text itself, any text), "no_data" (no "data"
        member), "silent" (no answer)}."""
        rule = dict(definition)
        rule.setdefault("times", 1)
        with self.lock:
            self.rules.append(rule)

    def report(self):
        with self.lock:
            return {"requests": list(self.requests), "unreadable": self.unreadable, "responses": list(self.responses),
                    "pongs": list(self.pongs), "rules": len(self.rules), "answered": dict(self.answered)}

    def counts(self):
        with self.lock:
            return {"requests": len(self.requests), "responses": len(self.responses), "pongs": len(self.pongs)}

    def _take_rule(self, req, command):
        for rule in self.rules:
            m = rule.get("match", {})
            payload = req.get("payload") or {}
            if "messageType" in m and m["messageType"] != req.get("messageType"):
                continue
            if "collectionID" in m and m["collectionID"] != payload.get("collectionID"):
                continue
            if "command" in m and m["command"] != command:
                continue
            if rule["times"] > 0:
                rule["times"] -= 1
                if rule["times"] == 0:
                    self.rules.remove(rule)
            return rule
        return None

    def _answer(self, req):
        kind = req.get("messageType")
        payload = req.get("payload") if isinstance(req.get("payload"), dict) else {}
        collection = payload.get("collectionID")
        command = None
        if kind == "COMMAND_REQUEST":
            try:
                command = json.loads(payload.get("document") or "").get("name")
            except (ValueError, AttributeError):
                command = None
        with self.lock:
            self.requests.append(dict(req, received=time.time()))
            rule = self._take_rule(req, command) or {}
            if kind == "COLLECTION_WRITE_REQUEST" and rule.get("status", 200) < 300:
                self.documents[collection] = payload.get("document")
            stored = self.documents.get(collection)
        if rule.get("silent"):
            return None
        if not rule and command in self.commands:
            answer = self.commands[command](req)
            return json_request_record(json.dumps(answer), "sim-conn", req.get("requestID") or "")
        if "data" in rule:
            data = rule["data"]
        elif "data_size" in rule:
            size = int(rule["data_size"])
            data = base64.b64encode(random.Random(size).randbytes(size // 4 * 3 + 3)).decode()[:size]
        elif kind == "COLLECTION_READ_REQUEST":
            data = stored
            if isinstance(stored, str):
                try:
                    data = json.loads(stored)
                except ValueError:
                    pass
        elif kind == "COMMAND_REQUEST":
            data = {"command": command}
        else:
            data = None
        answer_payload = {"error": rule.get("error", ""), "statusCode": rule.get("status", 200)}
        if "raw_data" in rule:
            answer_payload["data"] = rule["raw_data"]
        elif not rule.get("no_data"):
            api = json.dumps({"status": rule.get("api_status", "success"), "data": data}).encode()
            answer_payload["data"] = base64.b64encode(api).decode()
        answer = {"serviceName": req.get("serviceName"), "messageType": kind, "requestID": req.get("requestID"),
                  "payload": answer_payload}
        return json_request_record(json.dumps(answer), "sim-conn", req.get("requestID") or "")

    def on_frame(self, frame):
        """The frames to send back for one frame the agent sent."""
        try:
            recs = records(frame)
        except Exception:  # noqa: BLE001 - frames this peer cannot read are the ingress's concern
            return []
        answers = []
        for rec in recs:
            try:
                agent = _sub(rec, 2)
                js = _sub(agent, 27) if agent is not None else None
                if js is None:
                    continue
                routing = _routing_of(rec)
                request = _sub(js, 1)
                response = _sub(js, 2)
                pong = _sub(js, 4)
                if request is not None:
                    body = _sub(request, 1) or b""
                    try:
                        req = json.loads(body)
                    except ValueError:
                        req = None
                    if not isinstance(req, dict):
                        with self.lock:
                            self.unreadable += 1
                        continue
                    if req.get("messageType") in KINDS:
                        out = self._answer(req)
                        if out is not None:
                            answers.append(frame_of([out]))
                            with self.lock:
                                self.answered[req.get("requestID")] = time.time()
                elif response is not None:
                    body = _sub(response, 1) or b""
                    with self.lock:
                        self.responses.append({"routing": routing, "body": body.decode("utf-8", "replace")})
                    waiters = self.waiters
                    fut = waiters.get(routing["request_id"]) if waiters is not None and routing else None
                    if fut is not None and not fut.done():
                        fut.set_result(None)
                elif pong is not None:
                    seq = 0
                    for num, wt, v in _fields(pong):
                        if num == 1 and wt == 0:
                            seq = v - (1 << 64) if v >= 1 << 63 else v
                    with self.lock:
                        self.pongs.append({"routing": routing, "sequence": seq})
            except (IndexError, ValueError):
                continue
        return answers
