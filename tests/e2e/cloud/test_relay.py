"""The request router, the collection relay, the agent-info reporter and the BIOS report, the shell
really started against the simulator's ingress, with modules played by Python peers on the shell's
bus (python3-zmq, tests/e2e/bus/mdp.py).

The simulator listens on the port of the shell's built-in API host (18443), so these tests take
that port for themselves; the ingress port is a free one, named to the shell by
WSHANDLER_INGRESS_URL."""

import base64
import gzip
import json
import os
import sys
import threading
import time

import zmq

import shellsim
from cloudsim.ingress import frame_of
from cloudsim.relay import json_request_record
from shellsim import wait_for

sys.path.insert(0, os.path.join(shellsim.HERE, "..", "bus"))
import mdp  # noqa: E402

TENANT = "tenant-relay-1"
AGENT = "agent-relay-1"
AGENT_SECRET = b"agent secret of the relay tests!"
VAULT_KEY = base64.b64encode(b"vault key of the relay host!!!").decode()  # 30 bytes
FACTS = {"host_name": "relay-host", "os_version": "10.0.20348", "os_edition": "Microsoft Windows Server 2022 Standard",
         "serial_number": "BIOS-SERIAL-7", "cpu_architecture": "AMD64"}
ACK = '["worker received the message"]'


def memory_kib(pid, key):
    """VmRSS (now) or VmHWM (the peak so far) of the process, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


def reset_peak(pid):
    """Starts the process's peak (VmHWM) again from its RSS now."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    return bytes(out) + bytes([v])


def field(number, payload):
    """A length-delimited protocol-buffer field."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def group(number, payload):
    """A protocol-buffer group (wire types 3 and 4) around payload."""
    return varint(number << 3 | 3) + payload + varint(number << 3 | 4)


def threads_and_descriptors(pid):
    with open("/proc/%d/status" % pid) as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    return threads, len(os.listdir("/proc/%d/fd" % pid))


class Relay(shellsim.ShellAgainstTheCloud):
    TENANT, AGENT, AGENT_SECRET, VAULT_KEY = TENANT, AGENT, AGENT_SECRET, VAULT_KEY
    CLEARED = shellsim.ShellAgainstTheCloud.CLEARED + ("ZEROMQ_", "AGENTINFO_", "COLLECTIONHANDLER_", "PLATFORM_")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.zctx = zmq.Context()

    @classmethod
    def tearDownClass(cls):
        cls.zctx.term()
        super().tearDownClass()

    def extra_env(self):
        facts = os.path.join(self.root, "facts.json")
        with open(facts, "w") as f:
            json.dump(FACTS, f)
        return {"PLATFORM_FACTS_FILE": facts, "ZEROMQ_CLIENT_RECV_TIMEOUT": "1s"}

    def setUp(self):
        super().setUp()
        self.workers = []
        self.clients = []

    def tearDown(self):
        for w in self.workers:
            w.close()
        for c in self.clients:
            c.close()
        super().tearDown()

    # -- helpers ------------------------------------------------------------------------------

    def logged(self, text):
        return any(text in m for m in self.messages())

    def start(self, **env):
        p = super().start(**env)
        self.address = next(x["endpoint"] for x in self.entries() if x["msg"] == "Broker: is active at")
        # A connection of this shell: the list starts empty at every reset.
        wait_for(lambda: any(c["open"] for c in self.ctl("GET", "/ingress")["connections"]), 20, "the cloud link")
        return p

    def worker(self, service, reply=(b"worker received the message",)):
        w = mdp.Worker(self.zctx, self.address, service.encode(), b"peer-" + service.encode(), lambda body: list(reply))
        w.start()
        w.ready.wait(5)
        self.workers.append(w)
        return w

    def module(self, service, *frames):
        """Sends one bus request as a module does; returns the acknowledgement frames."""
        c = mdp.Client(self.zctx, self.address)
        self.clients.append(c)
        got = c.request(service.encode(), *[f.encode() if isinstance(f, str) else f for f in frames])
        self.assertIsNotNone(got, "no acknowledgement from %s" % service)
        return got[2]

    def collections(self):
        return self.ctl("GET", "/collections")

    def cloud_requests(self, kind=None, collection=None):
        out = []
        for r in self.collections()["requests"]:
            if kind and r["messageType"] != kind:
                continue
            if collection and r["payload"]["collectionID"] != collection:
                continue
            out.append(r)
        return out

    def send_json(self, body, conn_id="c-1", request_id="r-1"):
        self.ctl("POST", "/ingress/json", {"body": body if isinstance(body, str) else json.dumps(body),
                                           "conn_id": conn_id, "request_id": request_id})

    def handshakes(self):
        return [r for r in self.ctl("GET", "/requests") if r["kind"] == "answer"]

    # -- the scenarios ------------------------------------------------------------------------

    def test_cloud_requests_reach_module_workers_and_acknowledgements_return(self):
        p = self.start()
        mod = self.worker("mod-svc")
        # Re-encoded: sorted keys, no white space, <, > and & escaped, big integers exact.
        self.send_json('{"serviceName": "mod-svc", "payload": {"b": 1, "a": "x<y&z", "n": 9007199254740993}}',
                       "conn-7", "req-7")
        wait_for(lambda: mod.requests, 10, "the module's request")
        self.assertEqual(mod.requests[0], [b'{"a":"x\\u003cy\\u0026z","b":1,"n":9007199254740993}'])
        got = wait_for(lambda: self.collections()["responses"], 10, "the acknowledgement")
        self.assertEqual(got[0], {"routing": {"conn_id": "conn-7", "request_id": "req-7"}, "body": ACK})
        # "response": delivered, never answered; a service without a worker: no answer either.
        self.send_json({"serviceName": "mod-svc", "payload": 2, "messageType": "response"})
        self.send_json({"serviceName": "nobody", "payload": 3})
        wait_for(lambda: len(mod.requests) == 2, 10, "the second request")
        wait_for(lambda: self.logged("Didn't receive any message on the ack channel"), 10, "the end of the wait")
        self.assertEqual(len(self.collections()["responses"]), 1)
        # Two canary pings in one frame: two answers, each its own pong and routing.
        self.ctl("POST", "/ingress/canary", {"sequences": [7, 8], "conn_id": "cc", "request_id": "cr"})
        pongs = wait_for(lambda: len(self.collections()["pongs"]) == 2 and self.collections()["pongs"], 10, "pongs")
        self.assertEqual([x["sequence"] for x in pongs], [7, 8])
        self.assertEqual(pongs[0]["routing"], {"conn_id": "cc", "request_id": "cr"})
        self.stop(p)

    def test_writes_reads_and_commands_through_the_relay(self):
        p = self.start()
        reply = self.worker("mod-reply")
        remote = self.worker("remoteSession")
        self.assertEqual(self.module("agent-shell-collections", "coll.a", '{"k":"<v>"}'), [b"worker received the message"])
        write = wait_for(lambda: self.cloud_requests("COLLECTION_WRITE_REQUEST", "coll.a"), 10, "the write")[0]
        self.assertEqual(write["serviceName"], "agent-shell-collections-responder")
        self.assertEqual(write["payload"], {"collectionID": "coll.a", "document": '{"k":"<v>"}', "queryParams": ""})
        self.assertRegex(write["requestID"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

        # A read of the written collection, answered to the module with its request id.
        self.module("agent-shell-read-collections", "coll.a", "q=1", "mod-reply", "rid-read")
        wait_for(lambda: reply.requests, 10, "the read's answer")
        self.assertEqual(reply.requests[0], [b'{"body":{"k":"\\u003cv\\u003e"},"error":"","statusCode":200}', b"rid-read"])

        # A command of two frames goes to remoteSession under the generated id.
        self.module("agent-shell-command-requests", "cmd.x", '{"z":1,"a":[true]}')
        wait_for(lambda: remote.requests, 10, "the command's answer")
        cmd = [r for r in self.cloud_requests("COMMAND_REQUEST") if "cmd.x" in r["payload"]["document"]][0]
        self.assertEqual(json.loads(cmd["payload"]["document"]), {"id": "cmd.x", "name": "cmd.x", "body": {"a": [True], "z": 1}})
        self.assertEqual(remote.requests[0], [b'{"body":{"command":"cmd.x"},"error":"","statusCode":200}',
                                              cmd["requestID"].encode()])

        # Failures: the cloud's error, a failed status, and a non-JSON command body (nothing sent).
        self.ctl("POST", "/collections/rules", {"rules": [
            {"match": {"collectionID": "coll.err"}, "status": 500, "error": "backend down"},
            {"match": {"collectionID": "coll.bad"}, "api_status": "failure"}]})
        self.module("agent-shell-read-collections", "coll.err", "", "mod-reply", "rid-err")
        self.module("agent-shell-read-collections", "coll.bad", "", "mod-reply", "rid-bad")
        self.module("agent-shell-command-requests", "cmd.y", "not json", "mod-reply", "rid-json")
        wait_for(lambda: len(reply.requests) == 4, 10, "three failure replies")
        by_id = {r[1]: json.loads(r[0]) for r in reply.requests[1:]}
        self.assertEqual(by_id[b"rid-err"], {"body": None, "error": "backend down", "statusCode": 500})
        self.assertEqual(by_id[b"rid-bad"], {"body": None, "error": "api response status is not success: failure",
                                             "statusCode": 200})
        self.assertEqual(by_id[b"rid-json"]["statusCode"], 0)
        self.assertIsNone(by_id[b"rid-json"]["body"])
        self.assertNotEqual(by_id[b"rid-json"]["error"], "")
        self.assertFalse([r for r in self.cloud_requests("COMMAND_REQUEST") if "cmd.y" in r["payload"]["document"]])
        self.stop(p)

    def test_a_401_authenticates_once_and_resends_once(self):
        p = self.start()
        reply = self.worker("mod-reply")
        before = len(self.handshakes())
        self.ctl("POST", "/collections/rules", {"rules": [
            {"match": {"collectionID": "coll.auth"}, "status": 401, "times": 2}]})
        self.module("agent-shell-read-collections", "coll.auth", "", "mod-reply", "rid-401")
        wait_for(lambda: reply.requests, 60, "the answer after the retry")
        sent = self.cloud_requests("COLLECTION_READ_REQUEST", "coll.auth")
        self.assertEqual([r["requestID"] for r in sent], ["rid-401", "rid-401"])
        self.assertEqual(len(self.handshakes()) - before, 1)
        self.assertEqual(reply.requests[0], [b'{"body":null,"error":"got 401 response - status code invalid",'
                                             b'"statusCode":401}', b"rid-401"])
        time.sleep(1)
        self.assertEqual(len(reply.requests), 1)
        self.assertEqual(len(self.cloud_requests("COLLECTION_READ_REQUEST", "coll.auth")), 2)
        self.stop(p)

    def test_401s_to_many_requests_share_one_slow_handshake(self):
        p = self.start()
        reply = self.worker("mod-reply")
        before = len(self.handshakes())
        self.ctl("POST", "/rules", {"rules": [{"match": {"kind": "challenge"}, "delay": 3, "times": -1}]})
        self.ctl("POST", "/collections/rules", {"rules": [
            {"match": {"collectionID": "coll.auth"}, "status": 401, "times": -1}]})
        for i in range(10):
            self.module("agent-shell-collections", "coll.auth", "doc-%d" % i)
            self.module("agent-shell-read-collections", "coll.auth", "", "mod-reply", "rid-%d" % i)

        def sends():
            ids = {}
            for r in self.cloud_requests(collection="coll.auth"):
                ids[r["requestID"]] = ids.get(r["requestID"], 0) + 1
            return ids
        # Every request is sent again once, within a few of the handshake's 3 s.
        wait_for(lambda: len(sends()) == 20 and all(n == 2 for n in sends().values()), 10,
                 lambda: "every request sent twice: %s" % sorted(sends().values()))
        self.assertLessEqual(len(self.handshakes()) - before, 2)
        # The second 401 reaches each reader.
        wait_for(lambda: len(reply.requests) == 10, 10, "the readers' answers")
        self.assertEqual(sorted(r[1] for r in reply.requests), sorted(b"rid-%d" % i for i in range(10)))
        time.sleep(1)
        self.assertEqual(sorted(sends().values()), [2] * 20)
        self.stop(p)

    def test_agent_info_every_period_and_the_bios_report_once(self):
        p = self.start(AGENTINFO_SEND_PERIOD="1s")
        patches = wait_for(lambda: len(self.cloud_requests("COLLECTION_WRITE_REQUEST", "corvel.tarnway.infoPatch")) >= 3
                           and self.cloud_requests("COLLECTION_WRITE_REQUEST", "corvel.tarnway.infoPatch"), 20,
                           "three agent-info patches")
        doc = json.loads(patches[-1]["payload"]["document"])["data"]
        self.assertEqual((doc["schemaVersion"], doc["scopeID"], doc["subjectID"]),
                         ("1.6.0", "CORVEL_TENANT_ID", "CORVEL_TARNWAY_ID"))
        values = {e["path"]: e["value"] for e in doc["patches"]}
        self.assertEqual(values["/systemInfo/machineName"], "relay-host")
        self.assertEqual(values["/systemInfo/osVersion"], "10.0.20348")
        self.assertEqual(values["/systemInfo/machineType"], "Server")
        self.assertEqual(values["/systemInfo/osEdition"], FACTS["os_edition"])
        self.assertEqual(values["/systemInfo/cpuArchitecture"], "AMD64")
        self.assertEqual(values["/systemInfo/osType"], "windows")
        self.assertRegex(values["/lastSeen"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertIs(values["/hidden"], False)
        bios = self.cloud_requests("COMMAND_REQUEST")
        self.assertEqual(len(bios), 1)
        self.assertEqual(json.loads(bios[0]["payload"]["document"]),
                         {"id": "corvel.tarnway.persist.bios", "name": "corvel.tarnway.persist.bios",
                          "body": {"biosSerial": "BIOS-SERIAL-7", "endpointId": "CORVEL_TARNWAY_ID",
                                   "tenantId": "CORVEL_TENANT_ID"}})
        # "no-reply": the answer goes to no module.
        self.assertFalse(self.logged("ZMQ client has failed"))
        self.stop(p)

    def test_ten_thousand_writes_in_order_and_a_flood_survived(self):
        p = self.start(AGENTINFO_ENABLED="false")
        sock = self.zctx.socket(zmq.DEALER)
        sock.linger = 0
        sock.connect(self.address)
        self.clients.append(sock)
        # Room in every queue: a batch smaller than the cloud link's outgoing queue (8 frames, one
        # of them perhaps a heartbeat ping) waits for the frames before the next goes.
        total, batch = 10000, 6
        for start in range(0, total, batch):
            n = min(batch, total - start)
            for i in range(start, start + n):
                sock.send_multipart([b"", mdp.CLIENT, b"agent-shell-collections", b"load", b"doc-%05d" % i])
            for _ in range(n):
                self.assertIsNotNone(mdp.recv_within(sock, 10))
            wait_for(lambda: self.ctl("GET", "/collections/count")["requests"] >= start + n, 30,
                     "writes up to %d" % (start + n))
        # The count above also holds the shell's own requests (the BIOS report): wait for the writes.
        wait_for(lambda: len(self.cloud_requests("COLLECTION_WRITE_REQUEST", "load")) >= total, 30, "every write")
        docs = [r["payload"]["document"] for r in self.cloud_requests("COLLECTION_WRITE_REQUEST", "load")]
        want = ["doc-%05d" % i for i in range(total)]
        if docs != want:
            missing = sorted(set(want) - set(docs))
            self.fail("%d of %d arrived; missing %s; reconnections %d; %s" % (
                len(docs), total, missing[:10], len(self.ctl("GET", "/ingress")["connections"]) - 1,
                [m for m in self.messages() if "failed" in m][:5]))
        self.assertFalse(self.logged("failed to process collection write request"))
        # Beyond the queues' room: the excess is dropped with its log line, the relay goes on.
        for i in range(3000):
            sock.send_multipart([b"", mdp.CLIENT, b"agent-shell-collections", b"flood", b"f-%d" % i])
        # Once the flood has drained, the relay takes writes again.
        counts = []
        wait_for(lambda: counts.append(self.ctl("GET", "/collections/count")["requests"]) or
                 (len(counts) > 20 and counts[-1] == counts[-20]), 60, "the flood to drain")
        self.module("agent-shell-collections", "after", "x")
        wait_for(lambda: self.cloud_requests("COLLECTION_WRITE_REQUEST", "after"), 30, "a write after the flood")
        flood = [r["payload"]["document"] for r in self.cloud_requests("COLLECTION_WRITE_REQUEST", "flood")]
        # While the link is up the relay waits for room on the link's queue, so a flood may arrive
        # whole; whatever was dropped is logged where it happened: at the broker (older than its
        # senders wait), at the bus worker's queue (not acknowledged), or among the relay's held
        # writes.
        self.assertLessEqual(len(flood), 3000)
        drops = ("failed to write to the message channel",
                 "Broker: Dropping",
                 "collection writes lost while the cloud link did not take them",
                 "failed to process collection write request: failed to send message to ingress")
        messages = self.messages()
        if len(flood) < 3000:
            self.assertTrue(any(d in m for m in messages for d in drops))
        self.assertEqual(flood, sorted(flood, key=lambda d: int(d[2:])))
        self.stop(p)

    def test_a_burst_of_forwarded_requests_keeps_threads_and_descriptors_bounded(self):
        p = self.start(AGENTINFO_ENABLED="false")
        threads0, fds0 = threads_and_descriptors(p.pid)
        peak = [threads0, fds0]
        done = threading.Event()

        def sample():
            while not done.is_set():
                try:
                    t, d = threads_and_descriptors(p.pid)
                except (OSError, StopIteration):
                    return
                peak[0], peak[1] = max(peak[0], t), max(peak[1], d)
                time.sleep(0.005)
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            # 10,000 requests for a service nobody serves, so that each waits its whole second for
            # an acknowledgement: 100 frames of 100 requests, sent back to back.
            rec = json_request_record(json.dumps({"serviceName": "nobody", "payload": 1}), "c-burst", "r-burst")
            started = time.time()
            self.ctl("POST", "/ingress/send", {"frame": base64.b64encode(frame_of([rec] * 100)).decode(), "count": 100})
            sent_in = time.time() - started
            wait_for(lambda: self.logged("refused in all"), 20, "the refusals")
            # The requests taken wait their second each, and then end.
            wait_for(lambda: self.count("Didn't receive any message on the ack channel, and zmq client recv timer "
                                        "expired") >= 64, 20, "the end of the waits")
        finally:
            done.set()
            sampler.join()
        self.assertIsNone(p.poll(), "the shell ended")
        # The excess was refused and the rest waited: once the waits have ended the road is free,
        # and the refusals not yet reported are counted in a line of their own.
        # (On a loaded machine the router may still be working through the burst's last frames,
        # refusing what finds the road full: the request is sent again until one is answered.)
        mod = self.worker("mod-svc")
        sent = []

        def answered():
            if len(sent) < 6 and (not sent or time.monotonic() - sent[-1][1] > 5):
                rid = "r-after-%d" % len(sent)
                self.send_json({"serviceName": "mod-svc", "payload": "after"}, "c-after", rid)
                sent.append((rid, time.monotonic()))
            ids = {rid for rid, _ in sent}
            return [r for r in self.collections()["responses"] if r["routing"] and r["routing"]["request_id"] in ids]
        got = wait_for(answered, 40, "the answer after the burst")
        self.assertEqual(got[0]["body"], ACK)
        self.assertEqual(mod.requests[-1], [b'"after"'])
        wait_for(lambda: self.logged("more requests to module services"), 10, "the count of the refusals")
        refused = [m for m in self.messages() if m.startswith("refused to forward")]
        self.assertTrue(refused[0].startswith("refused to forward a request to the nobody service: too many bus "
                                              "requests wait for their reply; 1 refused in all"), refused[0])
        total_refused = int(refused[-1].split("; ")[-1].split()[0])
        self.assertGreater(total_refused, 0)
        # A few dozen threads and a bounded number of descriptors, whatever the burst.
        # (The frames' own tasks count here too.)
        self.assertLessEqual(peak[0], threads0 + 60, "threads: %d at start, %d at the peak" % (threads0, peak[0]))
        self.assertLessEqual(peak[1], fds0 + 300, "descriptors: %d at start, %d at the peak" % (fds0, peak[1]))
        self.assertFalse(self.logged("Too many open files"))
        print("burst sent in %.2f s; threads %d -> %d; descriptors %d -> %d; refused %d in %d lines" % (
            sent_in, threads0, peak[0], fds0, peak[1], total_refused, len(refused)), file=sys.stderr)
        self.stop(p)

    def test_writes_kept_in_flight_by_a_module_are_never_lost_at_the_links_queue(self):
        p = self.start(AGENTINFO_ENABLED="false")
        in_flight, total = 16, 400
        socks = []
        poller = zmq.Poller()
        for _ in range(in_flight):
            s = self.zctx.socket(zmq.DEALER)
            s.linger = 0
            s.connect(self.address)
            self.clients.append(s)
            poller.register(s, zmq.POLLIN)
            socks.append(s)
        docs = iter(range(total))

        def send(sock):
            d = next(docs, None)
            if d is not None:
                sock.send_multipart([b"", mdp.CLIENT, b"agent-shell-collections", b"inflight", b"w-%04d" % d])
        for s in socks:
            send(s)
        acks, deadline = 0, time.time() + 60
        while acks < total and time.time() < deadline:
            for s, _ in poller.poll(1000):
                s.recv_multipart()
                acks += 1
                send(s)
        self.assertEqual(acks, total)
        # Every write the worker acknowledged reaches the cloud: none is dropped at the worker's
        # queue, at the relay's, or at the cloud link's.
        counts = []
        wait_for(lambda: counts.append(len(self.cloud_requests("COLLECTION_WRITE_REQUEST", "inflight"))) or
                 (len(counts) > 20 and counts[-1] == counts[-20]) or counts[-1] >= total, 60, "the writes to settle")
        got = [r["payload"]["document"] for r in self.cloud_requests("COLLECTION_WRITE_REQUEST", "inflight")]
        dropped_by_worker = self.count("failed to write to the message channel")
        print("writes kept in flight: %d of %d reached the cloud, %d dropped at the worker's queue" % (
            len(got), total, dropped_by_worker), file=sys.stderr)
        self.assertFalse(self.logged("failed to process collection write request"), "a write lost at the link's queue")
        self.assertFalse(self.logged("request for processing:"), "a write lost at the relay's queue")
        self.assertEqual(dropped_by_worker, 0, "acknowledged writes dropped at the worker's queue")
        self.assertEqual(sorted(got), sorted("w-%04d" % d for d in range(total)))
        self.stop(p)

    def test_bad_input_from_the_cloud_and_from_modules_is_survived(self):
        p = self.start(AGENTINFO_ENABLED="false")
        reply = self.worker("mod-reply")
        mod = self.worker("mod-svc")
        for body in ['[1,2]', 'not json', '{"serviceName": 5, "payload": 1}', '{"payload": 1}',
                     '{"serviceName": "mod-svc"}', '{"serviceName": "agent-shell-collections-responder"}',
                     '{"serviceName": "agent-shell-read-collections-responder", "requestID": 7}',
                     '{"serviceName": "agent-shell-read-collections-responder", "requestID": "unknown", '
                     '"payload": {"statusCode": 200}}',
                     '{"serviceName": "agent-shell-command-handlers-responder", "requestID": "x", '
                     '"payload": {"statusCode": "200", "data": "***"}}',
                     '{"serviceName": "agent-shell-command-handlers-responder", "requestID": "x", '
                     '"payload": {"statusCode": 200, "data": "***"}}',
                     '{"serviceName": "mod-svc", "payload": ' + "[" * 5000 + "]" * 5000 + "}",
                     '{"serviceName": "mod-svc", "payload": "' + "x" * (4 << 20) + '"}']:
            self.send_json(body)
        # Short frame lists and empty collection ids from modules.
        self.module("agent-shell-collections", "only-one")
        self.module("agent-shell-collections", "", "doc")
        self.module("agent-shell-read-collections", "coll")
        self.module("agent-shell-command-requests", "", "{}", "mod-reply", "rid-empty")
        wait_for(lambda: self.logged("failed to find request in cache"), 20, "the unknown request id")
        wait_for(lambda: self.logged("illegal base64 data"), 20, "the non-Base64 data")
        wait_for(lambda: self.logged("failed to process command handler request: collection id is empty"), 20,
                 "the empty command name")
        wait_for(lambda: mod.requests, 20, "the huge payload")
        self.assertEqual(len(mod.requests[0][0]), (4 << 20) + 2)
        # Still serving: a request and its answer.
        self.module("agent-shell-read-collections", "coll.ok", "", "mod-reply", "rid-ok")
        wait_for(lambda: [r for r in reply.requests if r[1] == b"rid-ok"], 20, "a read after the bad input")
        self.assertEqual(self.cloud_requests("COLLECTION_WRITE_REQUEST"), [])
        self.stop(p)

    def test_requests_to_unserved_names_hold_little_memory(self):
        """600 requests of 1 MiB, each for a name nobody serves: the broker keeps a bounded part
        of them while their senders wait, and once the waits are over the shell is less than
        100 MiB above where it was."""
        # A sanitizer's allocator keeps freed memory in quarantine, so the figure means nothing there,
        # and 600 MiB through its slower link holds the simulator's sends past their own limit.
        if shellsim.ARGS.sanitized:
            self.skipTest("memory figures need a tree without sanitizers")
        p = self.start(AGENTINFO_ENABLED="false", ZEROMQ_CLIENT_RECV_TIMEOUT="5s")
        timed_out = "Didn't receive any message on the ack channel, and zmq client recv timer expired"
        # Settled: the shell's own start-up requests are over.
        time.sleep(2)
        idle = memory_kib(p.pid, "VmRSS")
        count = 600
        payload = "x" * (1 << 20)
        for i in range(count):
            rec = json_request_record(json.dumps({"serviceName": "absent-%d" % i, "payload": payload}),
                                      "c-absent", "r-%d" % i)
            self.ctl("POST", "/ingress/send", {"frame": base64.b64encode(frame_of([rec])).decode()})
        wait_for(lambda: self.count(timed_out) >= count, 60, "the end of the waits")
        time.sleep(1)
        settled = memory_kib(p.pid, "VmRSS")
        print("600 requests of 1 MiB to unserved names: RSS %d KiB idle, %d KiB after (%+d KiB)" % (
            idle, settled, settled - idle), file=sys.stderr)
        self.assertLess(settled - idle, 100 << 10)
        self.assertIsNone(p.poll())
        self.stop(p)

    def test_a_small_frame_costs_little_memory_whatever_undeclared_fields_it_holds(self):
        """A frame of about 61 KB whose record carries fields the schema does not declare, flat or
        nested 11 deep, inflating to nearly the 64 MiB bound: the router logs the record and the
        shell's peak RSS grows by less than 50 MiB."""
        if shellsim.ARGS.sanitized:
            self.skipTest("memory figures need a tree without sanitizers")
        p = self.start(AGENTINFO_ENABLED="false")
        inner = (63 << 20) - 4096

        def nested(wrap, depth):
            out = field(99, bytes(inner))
            for _ in range(depth - 1):
                out = wrap(98, out)
            return out
        undeclared = {"flat": field(99, bytes(inner)), "nested 11 deep": nested(field, 11),
                      "groups nested 11 deep": nested(group, 11)}
        # Each record names itself in its declared field, which its log line shows.
        families = {"HTTP request": lambda u, mark: field(25, field(1, field(1, mark) + u)),
                    "JSON response": lambda u, mark: field(27, field(2, field(1, mark) + u))}
        time.sleep(2)
        for fname, family in families.items():
            for uname, u in undeclared.items():
                mark = ("%s, %s" % (fname, uname)).encode()
                frame = frame_of([field(2, family(u, mark))])
                self.assertLess(len(frame), 64 << 10)
                idle = memory_kib(p.pid, "VmRSS")
                reset_peak(p.pid)
                started = time.monotonic()
                self.ctl("POST", "/ingress/send", {"frame": base64.b64encode(frame).decode()})
                wait_for(lambda: [m for m in self.messages()
                                  if m.startswith("Unexpected message type msg:") and mark.decode() in m], 60,
                         "the record's log line")
                took = time.monotonic() - started
                grown = memory_kib(p.pid, "VmHWM") - idle
                print("%s record, undeclared fields %s, frame of %d bytes: peak RSS %+d KiB, logged after %.2f s" % (
                    fname, uname, len(frame), grown, took), file=sys.stderr)
                self.assertLess(grown, 50 << 10, "%s record, undeclared fields %s" % (fname, uname))
        self.assertIsNone(p.poll())
        self.stop(p)

    def test_a_large_read_answer_reaches_the_module_soon_and_lightly(self):
        """A read answered with 40 MiB of data: the module has it within 5 s of the answer's frame,
        the shell's peak RSS grows by at most three times the answer, and the memory is given back."""
        if shellsim.ARGS.sanitized:
            self.skipTest("memory figures need a tree without sanitizers")
        p = self.start(AGENTINFO_ENABLED="false", ZEROMQ_CLIENT_RECV_TIMEOUT="30s")
        got = []
        w = mdp.Worker(self.zctx, self.address, b"mod-reply", b"peer-mod-reply",
                       lambda body: got.append(time.time()) or [b"ok"])
        w.start()
        w.ready.wait(5)
        self.workers.append(w)
        size = 40 << 20
        self.ctl("POST", "/collections/rules", {"rules": [
            {"match": {"collectionID": "coll.large"}, "data_size": size}]})
        time.sleep(2)
        idle = memory_kib(p.pid, "VmRSS")
        reset_peak(p.pid)
        self.module("agent-shell-read-collections", "coll.large", "", "mod-reply", "rid-large")
        wait_for(lambda: w.requests, 120, "the read's answer")
        peak = memory_kib(p.pid, "VmHWM")
        answered = self.collections()["answered"]["rid-large"]
        took = got[0] - answered
        reply = json.loads(w.requests[0][0])
        self.assertEqual((len(reply["body"]), reply["error"], reply["statusCode"]), (size, "", 200))
        self.assertEqual(w.requests[0][1], b"rid-large")
        time.sleep(3)
        after = memory_kib(p.pid, "VmRSS")
        print("read answer of %d MiB: at the module %.2f s after its frame; RSS %d KiB idle, peak %+d KiB "
              "(%.1fx the answer), %+d KiB after" % (size >> 20, took, idle, peak - idle,
                                                     (peak - idle) * 1024.0 / size, after - idle), file=sys.stderr)
        self.assertLess(took, 5)
        self.assertLessEqual(peak - idle, 3 * (size >> 10))
        self.assertLess(after - idle, 20 << 10)
        self.assertIsNone(p.poll())
        self.stop(p)

    def test_huge_cloud_values_are_logged_cut(self):
        """Values of the cloud far larger than a log file: each event is still logged, the value
        cut to a few hundred bytes and its length, and no line of the log is over 64 KiB."""
        p = self.start()
        reply = self.worker("mod-reply")
        big = 3 << 20

        # An HTTP-family record (the router serves none) whose request body is 3 MiB, in a frame.
        record = field(2, field(25, field(1, field(5, b"h" * big))))
        frame = gzip.compress(varint(len(record)) + record)
        self.ctl("POST", "/ingress/send", {"frame": base64.b64encode(frame).decode()})
        # A JSON request that is no JSON: the parser's error quotes the token where it stopped.
        self.send_json('"' + "t" * big)
        # A read whose answer carries an error of 3 MiB.
        self.ctl("POST", "/collections/rules", {"rules": [
            {"match": {"collectionID": "coll.big"}, "status": 500, "error": "e" * big}]})
        self.module("agent-shell-read-collections", "coll.big", "", "mod-reply", "rid-big")
        wait_for(lambda: reply.requests, 30, "the read's answer")

        def logged(start):
            return [m for m in self.messages() if m.startswith(start)]
        http = wait_for(lambda: logged("Unexpected message type msg: request {"), 20, "the HTTP record")[0]
        self.assertIn('body: "hhhh', http)
        parse = wait_for(lambda: [m for m in self.messages() if "parse error" in m], 20, "the parser's error")[0]
        self.assertIn("ttttt", parse)
        self.assertIn("bytes)", parse)
        error = wait_for(lambda: logged("received error response: "), 20, "the read's error")[0]
        self.assertEqual(error, "received error response: " + "e" * 256 + "... (%d bytes)" % big)
        for m in (http, parse, error):
            self.assertLess(len(m), 1024)
        self.stop(p)
        lines = []
        for name in os.listdir(self.logs):
            with open(os.path.join(self.logs, name), "rb") as f:
                lines += f.read().split(b"\n")
        self.assertEqual([len(x) for x in lines if len(x) > 64 << 10], [])
        self.assertEqual([x[:200] for x in lines if b"write error" in x], [])


if __name__ == "__main__":
    shellsim.main()
