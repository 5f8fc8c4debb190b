"""A Majordomo 0.1 peer set written from the bus's frame layouts alone: a client, a worker and a
minimal broker. Command codes travel as the ASCII digits "1" to "5"."""

import threading
import time

import zmq

CLIENT = b"MDPC01"
WORKER = b"MDPW01"
READY, REQUEST, REPLY, HEARTBEAT, DISCONNECT = b"1", b"2", b"3", b"4", b"5"


def recv_within(sock, timeout_s):
    """One multipart message, or None when nothing came within the time."""
    if sock.poll(int(timeout_s * 1000), zmq.POLLIN):
        return sock.recv_multipart(zmq.NOBLOCK)
    return None


class Client:
    def __init__(self, ctx, address):
        self.sock = ctx.socket(zmq.DEALER)
        self.sock.linger = 0
        self.sock.connect(address)

    def request(self, service, *body, timeout_s=5.0):
        """Sends one request; returns (header, service, reply frames) or None."""
        self.sock.send_multipart([b"", CLIENT, service, *body])
        msg = recv_within(self.sock, timeout_s)
        if msg is None:
            return None
        assert msg[0] == b"", msg
        return msg[1], msg[2], msg[3:]

    def close(self):
        self.sock.close()


class Worker(threading.Thread):
    """Serves one service: every request is answered by handler(body) -> reply frames."""

    def __init__(self, ctx, address, service, identity, handler, heartbeat_s=0.5):
        super().__init__(daemon=True)
        self.ctx, self.address, self.service, self.identity = ctx, address, service, identity
        self.handler, self.heartbeat_s = handler, heartbeat_s
        self.stop = threading.Event()
        self.ready = threading.Event()
        self.requests = []
        self.disconnects = 0

    def _connect(self):
        sock = self.ctx.socket(zmq.DEALER)
        sock.linger = 0
        sock.setsockopt(zmq.IDENTITY, self.identity)
        sock.connect(self.address)
        sock.send_multipart([b"", WORKER, READY, self.service])
        return sock

    def run(self):
        sock = self._connect()
        self.ready.set()
        next_beat = time.monotonic() + self.heartbeat_s
        while not self.stop.is_set():
            msg = recv_within(sock, 0.05)
            if time.monotonic() >= next_beat:
                sock.send_multipart([b"", WORKER, HEARTBEAT])
                next_beat = time.monotonic() + self.heartbeat_s
            if msg is None:
                continue
            if len(msg) < 3 or msg[0] != b"" or msg[1] != WORKER:
                continue
            if msg[2] == REQUEST:
                client, body = msg[3], msg[5:] if len(msg) > 4 and msg[4] == b"" else msg[4:]
                self.requests.append(body)
                sock.send_multipart([b"", WORKER, REPLY, client, b"", *self.handler(body)])
            elif msg[2] == DISCONNECT:
                self.disconnects += 1
                sock.close()
                sock = self._connect()
        sock.close()

    def close(self):
        self.stop.set()
        self.join(5)


class Broker(threading.Thread):
    """The smallest broker that serves the protocol: services with request queues and idle
    workers, replies forwarded to the client named in them, heartbeats to idle workers."""

    def __init__(self, ctx, heartbeat_s=0.5):
        super().__init__(daemon=True)
        self.sock = ctx.socket(zmq.ROUTER)
        self.sock.linger = 0
        self.sock.bind("tcp://127.0.0.1:0")
        self.address = self.sock.getsockopt_string(zmq.LAST_ENDPOINT)
        self.port = self.address.rsplit(":", 1)[1]
        self.heartbeat_s = heartbeat_s
        self.stop = threading.Event()
        self.queues = {}    # service -> [request frames]
        self.idle = {}      # service -> [worker identity]
        self.service_of = {}
        self.readies = []   # (identity, service) in arrival order
        self.replies = []   # reply frames seen from workers

    def _dispatch(self, service):
        q, idle = self.queues.setdefault(service, []), self.idle.setdefault(service, [])
        while q and idle:
            worker = idle.pop(0)
            client, body = q.pop(0)
            self.sock.send_multipart([worker, b"", WORKER, REQUEST, client, b"", *body])

    def run(self):
        next_beat = time.monotonic() + self.heartbeat_s
        while not self.stop.is_set():
            if time.monotonic() >= next_beat:
                for workers in self.idle.values():
                    for w in workers:
                        self.sock.send_multipart([w, b"", WORKER, HEARTBEAT])
                next_beat = time.monotonic() + self.heartbeat_s
            msg = recv_within(self.sock, 0.05)
            if msg is None or len(msg) < 3:
                continue
            sender, header, rest = msg[0], msg[2], msg[3:]
            if header == CLIENT and len(rest) >= 2:
                self.queues.setdefault(rest[0], []).append((sender, rest[1:]))
                self._dispatch(rest[0])
            elif header == WORKER and rest:
                cmd = rest[0]
                if cmd == READY and len(rest) >= 2:
                    self.service_of[sender] = rest[1]
                    self.readies.append((sender, rest[1]))
                    self.idle.setdefault(rest[1], []).append(sender)
                    self._dispatch(rest[1])
                elif cmd == REPLY and sender in self.service_of and len(rest) >= 3:
                    client, reply = rest[1], rest[3:] if rest[2] == b"" else rest[2:]
                    self.replies.append(reply)
                    service = self.service_of[sender]
                    self.sock.send_multipart([client, b"", CLIENT, service, *reply])
                    self.idle.setdefault(service, []).append(sender)
                    self._dispatch(service)
        self.sock.close()

    def close(self):
        self.stop.set()
        self.join(5)
