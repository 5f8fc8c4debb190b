"""The HTTPS server of the simulated cloud and its route table."""

import http.server
import json
import os
import re
import socket
import ssl
import sys
import time
import urllib.parse

_ROUTES = []


def route(methods, pattern, kind=None):
    """Registers an endpoint: `methods` a tuple of method names, `pattern` a regex over the path
    whose named groups reach the endpoint as req.params, `kind` the word (or a function of the
    request giving it) that scripted rules match on."""
    compiled = re.compile(pattern)

    def register(fn):
        _ROUTES.append((tuple(m.upper() for m in methods), compiled, kind, fn))
        return fn

    return register


class Request:
    def __init__(self, method, host, port, path, query, headers, body):
        self.method = method
        self.host = host
        self.port = port
        self.path = path
        self.query = query
        self.headers = headers  # list of (name, value)
        self.body = body
        self.params = {}
        self.kind = "other"

    def header(self, name):
        name = name.lower()
        for n, v in self.headers:
            if n.lower() == name:
                return v
        return None


class Reply:
    """An answer: `body` bytes, or with `file` the content of that file sent in pieces, or with
    `endless` pieces of zeros until the client goes away (announcing `length`). With `drip` the
    body goes out in pieces of `drip_piece` bytes, `drip` seconds apart."""

    def __init__(self, status=200, headers=None, body=b"", length=None, body_delay=0, file=None, endless=False,
                 drip=0, drip_piece=1):
        self.status = status
        self.headers = list(headers or [])
        self.body = body.encode() if isinstance(body, str) else body
        self.file = file
        self.endless = endless
        if length is None and not endless:
            length = os.path.getsize(file) if file else len(self.body)
        self.length = None if length is None else int(length)  # the announced length
        self.body_delay = body_delay
        self.drip = drip
        self.drip_piece = drip_piece


def json_reply(obj, status=200, headers=None):
    return Reply(status, [("Content-Type", "application/json")] + list(headers or []), json.dumps(obj))


def split_host(value, default_port):
    value = value or ""
    if value.startswith("["):
        host, _, rest = value[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    else:
        host, _, port = value.partition(":")
    return host.lower(), int(port) if port.isdigit() else default_port


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "corvel-cloud-sim"

    def setup(self):
        self.request.settimeout(30)
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def log_message(self, fmt, *args):
        pass

    def _serve(self):
        st = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        url = urllib.parse.urlsplit(self.path)
        host, port = split_host(self.headers.get("Host"), self.server.server_address[1])
        req = Request(self.command, host, port, url.path, url.query, list(self.headers.items()), body)

        handler = None
        for methods, pattern, kind, fn in _ROUTES:
            m = pattern.match(url.path)
            if m and self.command in methods:
                req.params = m.groupdict()
                req.kind = kind(req) if callable(kind) else (kind or "other")
                handler = fn
                break

        entry = {
            "method": req.method, "host": req.host, "port": req.port, "path": req.path,
            "query": req.query, "kind": req.kind,
            "headers": {n.lower(): v for n, v in req.headers}, "body": body.decode("utf-8", "replace"),
            "scheme": self.server.scheme, "status": None,
        }
        # Logged on arrival, so that a reset between tests also forgets requests still being
        # answered; the status is filled in when the answer is known.
        st.record(entry)
        rule = st.take_rule(req)
        if rule is not None and rule.delay > 0:
            time.sleep(rule.delay)
        if rule is not None and rule.redirect:
            reply = self._redirect(req, rule.redirect)
        elif rule is not None and rule.status is not None:
            reply = Reply(int(rule.status), list(rule.headers.items()), rule.body, rule.body_length, rule.body_delay,
                          endless=rule.endless, drip=rule.drip, drip_piece=rule.drip_piece)
        elif handler is not None:
            reply = handler(st, req)
        else:
            reply = Reply(404, [("Content-Type", "text/plain")], "no such endpoint\n")
        entry["status"] = reply.status
        self._send(reply)

    def _redirect(self, req, target):
        location = target.get("url")
        if not location:
            scheme = target.get("scheme", self.server.scheme)
            host = target.get("host", req.host)
            port = target.get("port", req.port)
            path = target.get("path", req.path)
            query = target.get("query", req.query)
            location = "%s://%s:%d%s%s" % (scheme, host, int(port), path, "?" + query if query else "")
        return Reply(int(target.get("status", 302)), [("Location", location)], "")

    def _send(self, reply):
        try:
            self.send_response(reply.status)
            for n, v in reply.headers:
                self.send_header(n, v)
            if reply.length is not None:
                self.send_header("Content-Length", str(reply.length))
            self.end_headers()
            if reply.endless or (reply.file is None and reply.length != len(reply.body)):
                self.close_connection = True
            if reply.body_delay > 0:
                time.sleep(reply.body_delay)
            if self.command == "HEAD":
                return
            if reply.endless:
                piece = bytes(1 << 16)
                while True:
                    self.wfile.write(piece)
            elif reply.file is not None:
                with open(reply.file, "rb") as f:
                    while True:
                        piece = f.read(1 << 16)
                        if not piece:
                            break
                        self.wfile.write(piece)
            elif reply.drip > 0:
                for at in range(0, len(reply.body), reply.drip_piece):
                    if at > 0:
                        time.sleep(reply.drip)
                    self.wfile.write(reply.body[at:at + reply.drip_piece])
            else:
                self.wfile.write(reply.body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, state, scheme, handler=_Handler):
        self.state = state
        self.scheme = scheme
        super().__init__(address, handler)

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (ssl.SSLError, ConnectionError, socket.timeout, TimeoutError)):
            return
        super().handle_error(request, client_address)


def make_https(bind, port, paths, state):
    srv = Server((bind, port), state, "https")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(paths["cert"], paths["key"])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    return srv
