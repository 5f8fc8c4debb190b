"""The ingress: the WebSocket endpoint of the cloud link, on WSS (and, for redirects to ws, a
plain listener) at /tarnway/v2/controlsocket/{tenant}/{agent}.

An opening handshake is logged as a request of kind "ingress" and may be answered by a scripted
rule (redirects, statuses, delays; see state.Rule). Otherwise it needs a token the simulator
issued to that agent in the header the simulator is set to (x-corvel-authentication-context,
case-blind) and is answered 401 without one. On an open connection the ingress answers each
control ping with its pong (unless told to stay silent), keeps the pings it received, sends frames
when told to and drops connections abruptly, in the middle of a message or by stalling.

The frame codec (gzip around varint-length-prefixed RoutedAgentMsg records) is read and written
here by hand, apart from the agent's own implementation.
"""

import asyncio
import gzip
import http
import re
import threading
import time

import websockets
import websockets.legacy.server

from .server import Request

PATH = re.compile(r"^/tarnway/v2/controlsocket/(?P<tenant>[^/]+)/(?P<agent>[^/]+)$")


# -- the few protobuf records of the control family --------------------------------------------

def _varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _read_varint(buf, pos):
    n = shift = 0
    while True:
        b = buf[pos]
        pos += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return n, pos


def _fields(buf):
    """(number, wire type, value) of each field; values of length-delimited fields are bytes."""
    pos, out = 0, []
    while pos < len(buf):
        key, pos = _read_varint(buf, pos)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, pos = _read_varint(buf, pos)
        elif wt == 2:
            n, pos = _read_varint(buf, pos)
            v, pos = buf[pos:pos + n], pos + n
        elif wt == 1:
            v, pos = buf[pos:pos + 8], pos + 8
        elif wt == 5:
            v, pos = buf[pos:pos + 4], pos + 4
        else:
            raise ValueError("wire type %d" % wt)
        out.append((num, wt, v))
    return out


def _signed(n):
    return n - (1 << 64) if n >= 1 << 63 else n


def _sub(buf, number):
    for num, wt, v in _fields(buf):
        if num == number and wt == 2:
            return v
    return None


def records(frame):
    content = gzip.decompress(frame)
    pos, out = 0, []
    while pos < len(content):
        n, pos = _read_varint(content, pos)
        out.append(content[pos:pos + n])
        pos += n
    return out


def pings(frame):
    """[(sequence, sequence_lag)] of the control pings in a frame."""
    out = []
    for rec in records(frame):
        agent = _sub(rec, 2)
        control = _sub(agent, 24) if agent is not None else None
        ping = _sub(control, 3) if control is not None else None
        if ping is None:
            continue
        seq = lag = 0
        for num, wt, v in _fields(ping):
            if num == 1 and wt == 0:
                seq = _signed(v)
            elif num == 2 and wt == 0:
                lag = _signed(v)
        out.append((seq, lag))
    return out


def _len_field(number, payload):
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def pong_record(sequence):
    return _len_field(2, _len_field(24, _len_field(4, _varint(1 << 3) + _varint(sequence))))


def frame_of(recs):
    return gzip.compress(b"".join(_varint(len(r)) + r for r in recs), mtime=0)


# -- the server --------------------------------------------------------------------------------

class Ingress:
    def __init__(self, st):
        self.st = st
        self.lock = threading.Lock()
        self.pong = True
        self.drop_at_open = False
        self.connections = []  # dicts, oldest first
        self.live = {}         # id -> protocol
        self.loop = None
        self.next_id = 1

    def reset(self):
        with self.lock:
            self.pong = True
            self.drop_at_open = False
            self.connections = []
        self.drop("abrupt")

    # Called from the control interface's threads.
    def report(self):
        with self.lock:
            return {"connections": [dict(c, pings=list(c["pings"])) for c in self.connections],
                    "open": len(self.live), "pong": self.pong, "drop_at_open": self.drop_at_open}

    def _each_live(self, fn):
        async def run():
            for proto in list(self.live.values()):
                fn(proto)
        return asyncio.run_coroutine_threadsafe(run(), self.loop).result(10)

    def drop(self, mode):
        def one(proto):
            if mode == "mid_message":
                # A binary frame of 1000 bytes announced, 10 sent, then the connection is gone.
                proto.transport.write(b"\x82\x7e\x03\xe8" + b"\x00" * 10)
                proto.transport.abort()
            elif mode == "stall":
                proto.transport.pause_reading()
                proto.stalled = True
            else:
                proto.transport.abort()
        if self.loop is not None:
            self._each_live(one)

    def send(self, frame, count=1):
        async def run():
            for proto in list(self.live.values()):
                for _ in range(count):
                    await proto.send(frame)
        return asyncio.run_coroutine_threadsafe(run(), self.loop).result(120)

    def load(self, body, count, in_flight, timeout=30.0, per_frame=1):
        """Sends `count` JSON requests (body: text), each under a request id of its own, on the
        first open connection, `per_frame` of them in each frame, keeping at most `in_flight` of
        them unanswered (a frame goes once there is room for all of its requests), and times each
        from its frame's send to the agent's JSON response under its request id. Returns
        {"latencies": seconds of each answered one, "lost": those unanswered within `timeout`,
        "elapsed": seconds of the whole run, "last_answer": seconds from the start to the last
        answer}."""
        from .relay import json_request_record
        col = self.st.collections
        per_frame = max(1, per_frame)
        in_flight = max(in_flight, per_frame)

        async def run():
            proto = next(iter(self.live.values()))
            loop = asyncio.get_running_loop()
            waiting = {}
            col.waiters = waiting
            sem = asyncio.Semaphore(in_flight)
            latencies = []
            last = [0.0]

            async def one(rid, fut, t0):
                try:
                    await asyncio.wait_for(fut, timeout)
                    now = time.perf_counter()
                    latencies.append(now - t0)
                    last[0] = max(last[0], now - started)
                except asyncio.TimeoutError:
                    pass
                finally:
                    waiting.pop(rid, None)
                    sem.release()
            tasks = []
            started = time.perf_counter()
            for first in range(0, count, per_frame):
                rids = ["load-%d" % i for i in range(first, min(count, first + per_frame))]
                for rid in rids:
                    await sem.acquire()
                    waiting[rid] = loop.create_future()
                t0 = time.perf_counter()
                await proto.send(frame_of([json_request_record(body, "load", rid) for rid in rids]))
                tasks.extend(asyncio.ensure_future(one(rid, waiting[rid], t0)) for rid in rids)
            await asyncio.gather(*tasks)
            col.waiters = None
            return {"latencies": latencies, "lost": count - len(latencies), "elapsed": time.perf_counter() - started,
                    "last_answer": last[0]}
        return asyncio.run_coroutine_threadsafe(run(), self.loop).result(timeout + 600)

    # The asyncio side.
    async def process_request(self, scheme, path, headers):
        host = headers.get("Host", "")
        hostname, _, port = host.partition(":")
        req = Request("GET", hostname.lower(), int(port) if port.isdigit() else 0, path, "",
                      list(headers.raw_items()), b"")
        req.kind = "ingress"
        entry = {"method": "GET", "host": req.host, "port": req.port, "path": path, "query": "", "kind": "ingress",
                 "headers": {n.lower(): v for n, v in req.headers}, "header_names": [n for n, _ in req.headers],
                 "body": "", "scheme": scheme, "status": None, "time": time.time()}
        self.st.record(entry)
        rule = self.st.take_rule(req)
        if rule is not None and rule.delay > 0:
            await asyncio.sleep(rule.delay)
        if rule is not None and rule.redirect:
            target = rule.redirect
            location = target.get("url") or "%s://%s:%d%s" % (
                target.get("scheme", scheme), target.get("host", req.host), int(target.get("port", req.port)),
                target.get("path", path))
            entry["status"] = int(target.get("status", 302))
            return http.HTTPStatus(entry["status"]), [("Location", location)], b""
        if rule is not None and rule.status is not None:
            entry["status"] = int(rule.status)
            return http.HTTPStatus(entry["status"]), list(rule.headers.items()), (rule.body or "").encode()
        m = PATH.match(path)
        if not m:
            entry["status"] = 404
            return http.HTTPStatus.NOT_FOUND, [], b"no such endpoint\n"
        with self.st.lock:
            header = self.st.jwt_header
            tokens = {t["token"]: t for t in self.st.tokens}
        token = headers.get(header)
        claims = tokens.get(token or "")
        if claims is None or claims.get("use") != "agent" or claims.get("sub") != m["agent"] \
                or claims.get("tenant") != m["tenant"]:
            entry["status"] = 401
            return http.HTTPStatus.UNAUTHORIZED, [], b"unauthorized\n"
        entry["status"] = 101
        return None

    async def handler(self, proto, path):
        m = PATH.match(path)
        with self.lock:
            cid = self.next_id
            self.next_id += 1
            conn = {"id": cid, "tenant": m["tenant"], "agent": m["agent"], "pings": [], "open": True,
                    "opened": time.time(), "closed": None, "frames": 0}
            self.connections.append(conn)
            self.live[cid] = proto
        proto.stalled = False
        with self.lock:
            drop = self.drop_at_open
        if drop:
            proto.transport.abort()
        try:
            async for message in proto:
                if isinstance(message, str):
                    continue
                with self.lock:
                    conn["frames"] += 1
                try:
                    got = pings(message)
                except Exception:  # noqa: BLE001 - a frame this peer cannot read is only counted
                    got = []
                with self.lock:
                    conn["pings"].extend(got)
                    answer = self.pong
                if answer and got:
                    await proto.send(frame_of([pong_record(seq) for seq, _ in got]))
                # The JSON family: the relay's collection requests are answered, the rest kept.
                for out in self.st.collections.on_frame(message):
                    await proto.send(out)
        except websockets.ConnectionClosed:
            pass
        finally:
            with self.lock:
                conn["open"] = False
                conn["closed"] = time.time()
                self.live.pop(cid, None)


def start(bind, tls_port, plain_port, tls_context, st):
    """Runs the listeners on an event loop of their own; returns the Ingress and the two ports."""
    ingress = Ingress(st)
    ready = threading.Event()
    ports = {}

    def run():
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        ingress.loop = loop

        def serve(port, ctx, scheme):
            async def process(path, headers):
                return await ingress.process_request(scheme, path, headers)
            return websockets.legacy.server.serve(
                ingress.handler, bind, port, ssl=ctx, process_request=process, compression=None,
                max_size=None, max_queue=None, ping_interval=0.5, ping_timeout=5, close_timeout=1)

        tls = loop.run_until_complete(serve(tls_port, tls_context, "wss"))
        plain = loop.run_until_complete(serve(plain_port, None, "ws"))
        ports["tls"] = tls.sockets[0].getsockname()[1]
        ports["plain"] = plain.sockets[0].getsockname()[1]
        ready.set()
        loop.run_forever()

    threading.Thread(target=run, daemon=True).start()
    ready.wait(10)
    return ingress, ports["tls"], ports["plain"]
