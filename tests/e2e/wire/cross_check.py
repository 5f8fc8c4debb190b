#!/usr/bin/python3
"""Cross-checks the frame codec and the schema against Python's protocol-buffer run time.

Python code is generated from the same .proto files at test time. Frames made by the C++ encoder
are read with Python's gzip and protobuf modules; frames made in Python are read by the C++ decoder.
The byte vectors below hold on both sides.
"""
import argparse
import gzip
import io
import os
import subprocess
import sys
import tempfile
import zlib

# The documented octets of single records; None where only the fields are checked.
VECTORS = {
    "empty": "",
    "ping": "1209c201061a0408031001",
    "ping_zero": "1205c201021a00",
    "control_empty": "1203c20100",
    "canary_pong": "0a061201631a01721207da010422020807",
    "json_request": None,
    "http_canary_ping": "1205ca01021a00",
    "http_exception_type3": "1207ca01042a020803",
    "http_request": None,
    "snmp_no_result": "1207d2010432021a00",
    "auth_challenge_empty": "1205b201020a00",
    "unknown_fields": "0a061201630a01781203b80105",
}

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def split_records(content):
    records, pos = [], 0
    while pos < len(content):
        n, shift = 0, 0
        while True:
            b = content[pos]
            pos += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                break
        records.append(content[pos:pos + n])
        pos += n
    return records


def frame_of(records, **kw):
    return gzip.compress(b"".join(varint(len(r)) + r for r in records), mtime=0, **kw)


def build(pb, name):
    agent_pb2, agent_control_type_pb2 = pb["agent"], pb["type"]
    m = agent_pb2.RoutedAgentMsg()
    if name == "ping":
        m.agent.control.ping.sequence = 3
        m.agent.control.ping.sequence_lag = 1
    elif name == "ping_zero":
        m.agent.control.ping.SetInParent()
    elif name == "control_empty":
        m.agent.control.SetInParent()
    elif name == "canary_pong":
        m.routing.conn_id = "c"
        m.routing.request_id = "r"
        m.agent.json.canary_pong.sequence = 7
    elif name == "json_request":
        m.routing.conn_id = "conn-1"
        m.routing.request_id = "req-1"
        m.agent.json.request.body = b'{"serviceName":"sondrel","payload":{"n":1}}'
    elif name == "http_canary_ping":
        m.agent.http.canary_ping.SetInParent()
    elif name == "http_exception_type3":
        m.agent.http.http_exception.type = 3
    elif name == "http_request":
        r = m.agent.http.request
        r.url = "https://x"
        r.method = agent_control_type_pb2.HTTP_METHOD_GET
        r.headers["a"] = "1"
        r.validate_ssl = True
    elif name == "snmp_no_result":
        m.agent.snmp.basic_snmp_response.no_result.SetInParent()
    elif name == "auth_challenge_empty":
        m.agent.auth.rfc6287_challenge.SetInParent()
    elif name == "unknown_fields":
        m.ParseFromString(bytes.fromhex("0a060a0178120163" "1203b80105"))
    return m


def check_fields(pb, name, m):
    """What the reader sees, by Python's own accessors."""
    if name == "empty":
        check(not m.HasField("routing") and not m.HasField("agent"), "empty: no routing, no agent")
    elif name in ("ping", "ping_zero"):
        check(not m.HasField("routing"), name + ": no routing")
        check(m.agent.WhichOneof("msg") == "control", name + ": control case")
        check(m.agent.control.WhichOneof("msg") == "ping", name + ": ping case")
        want = (3, 1) if name == "ping" else (0, 0)
        got = (m.agent.control.ping.sequence, m.agent.control.ping.sequence_lag)
        check(got == want, "%s: sequence and lag %r" % (name, got))
    elif name == "control_empty":
        check(m.agent.WhichOneof("msg") == "control", "control_empty: control case")
        check(m.agent.control.WhichOneof("msg") is None, "control_empty: no control case")
    elif name == "canary_pong":
        check((m.routing.conn_id, m.routing.request_id) == ("c", "r"), "canary_pong: routing")
        check(m.agent.json.WhichOneof("msg") == "canary_pong", "canary_pong: case")
        check(m.agent.json.canary_pong.sequence == 7, "canary_pong: sequence")
    elif name == "json_request":
        check(m.routing.request_id == "req-1", "json_request: request id")
        check(m.agent.json.request.body == b'{"serviceName":"sondrel","payload":{"n":1}}', "json_request: body")
    elif name == "http_canary_ping":
        check(m.agent.WhichOneof("msg") == "http", "http_canary_ping: http case")
        check(m.agent.http.WhichOneof("msg") == "canary_ping", "http_canary_ping: canary_ping case")
    elif name == "http_exception_type3":
        check(m.agent.http.http_exception.type == 3, "http_exception_type3: type kept")
    elif name == "http_request":
        r = m.agent.http.request
        check(r.url == "https://x" and r.method == 3 and dict(r.headers) == {"a": "1"} and r.validate_ssl,
              "http_request: fields")
    elif name == "snmp_no_result":
        check(m.agent.snmp.basic_snmp_response.WhichOneof("msg") == "no_result", "snmp_no_result: case")
    elif name == "auth_challenge_empty":
        check(m.agent.auth.WhichOneof("msg") == "rfc6287_challenge", "auth_challenge_empty: case")
    elif name == "unknown_fields":
        check(m.routing.conn_id == "c", "unknown_fields: conn_id")
        check(m.agent.WhichOneof("msg") is None, "unknown_fields: no case")


def tool(args, *cmd):
    out = subprocess.run([args.tool, *cmd], check=True, capture_output=True, timeout=30)
    return out.stdout.decode()


def decoded_by_cpp(args, tmp, frame):
    path = os.path.join(tmp, "py.frame")
    with open(path, "wb") as f:
        f.write(frame)
    lines = tool(args, "decode", path).splitlines()
    if lines and lines[0].startswith("error "):
        return lines[0][len("error "):]
    return [bytes.fromhex(l[len("record "):]) for l in lines]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--protoc", required=True)
    ap.add_argument("--proto-dir", required=True)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        py_out = os.path.join(tmp, "py")
        os.makedirs(py_out)
        files = []
        for root, _, names in os.walk(args.proto_dir):
            files += [os.path.relpath(os.path.join(root, n), args.proto_dir) for n in names if n.endswith(".proto")]
        check(len(files) == 14, "fourteen schema files, found %d" % len(files))
        subprocess.run([args.protoc, "-I" + args.proto_dir, "--python_out=" + py_out, *sorted(files)],
                       check=True, timeout=60)
        sys.path.insert(0, py_out)
        from agent.v2 import agent_pb2  # noqa: E402
        from agent_control.type.v1 import agent_control_type_pb2  # noqa: E402
        pb = {"agent": agent_pb2, "type": agent_control_type_pb2}

        # Python's own encoding agrees with the documented octets.
        for name, want in VECTORS.items():
            got = build(pb, name).SerializeToString()
            if want is not None:
                check(got.hex() == want, "python encodes %s as %s, want %s" % (name, got.hex(), want))

        # Frames of our encoder, read by Python.
        cpp_dir = os.path.join(tmp, "cpp")
        os.makedirs(cpp_dir)
        tool(args, "encode", cpp_dir)
        all_records = []
        for name, want in VECTORS.items():
            with open(os.path.join(cpp_dir, name + ".frame"), "rb") as f:
                frame = f.read()
            check(frame[:10] == bytes.fromhex("1f8b08000000000000ff"), name + ": empty gzip header")
            records = split_records(gzip.decompress(frame))
            check(len(records) == 1, name + ": one record")
            if want is not None:
                check(records[0].hex() == want, "ours encodes %s as %s, want %s" % (name, records[0].hex(), want))
            m = agent_pb2.RoutedAgentMsg.FromString(records[0])
            check_fields(pb, name, m)
            check(m.SerializeToString() == records[0] or want is None, name + ": python writes it back unchanged")
            all_records.append(records[0])
        with open(os.path.join(cpp_dir, "all.frame"), "rb") as f:
            check(split_records(gzip.decompress(f.read())) == all_records, "all vectors in one frame, in order")
        with open(os.path.join(cpp_dir, "none.frame"), "rb") as f:
            check(gzip.decompress(f.read()) == b"", "empty list: empty content")

        # Frames made in Python, read by our decoder.
        py_records = [build(pb, name).SerializeToString() for name in VECTORS]
        for name, rec in zip(VECTORS, py_records):
            got = decoded_by_cpp(args, tmp, frame_of([rec]))
            check(isinstance(got, list) and len(got) == 1, name + ": C++ reads one record, got %r" % (got,))
            if isinstance(got, list) and got:
                m = agent_pb2.RoutedAgentMsg.FromString(got[0])
                check_fields(pb, name, m)
                if VECTORS[name] is not None:
                    check(got[0].hex() == VECTORS[name], "C++ writes %s back as %s" % (name, got[0].hex()))
        check(decoded_by_cpp(args, tmp, frame_of(py_records)) == py_records, "every vector in one Python frame")
        two = frame_of(py_records[:3]) + frame_of(py_records[3:])
        check(decoded_by_cpp(args, tmp, two) == py_records, "two gzip members read as one content")
        check(decoded_by_cpp(args, tmp, gzip.compress(b"\x00")) == [b""], "content of the byte 0: one empty record")
        check(decoded_by_cpp(args, tmp, frame_of([])) == [], "empty content: no record")
        named = io.BytesIO()
        with gzip.GzipFile(filename="frame.bin", mode="wb", fileobj=named, mtime=1700000000) as g:
            g.write(varint(len(py_records[1])) + py_records[1])
        check(decoded_by_cpp(args, tmp, named.getvalue()) == [py_records[1]], "gzip header with a file name")
        raw = zlib.compressobj(6, zlib.DEFLATED, 31)
        big = b"".join(varint(len(r)) + r for r in py_records * 200)
        check(decoded_by_cpp(args, tmp, raw.compress(big) + raw.flush()) == py_records * 200, "zlib's gzip stream")

        # Bad frames and their errors.
        good = frame_of([py_records[1]])
        errors = [
            ("zero-length", b"", "failed to open gzip reader: EOF"),
            ("not gzip", b"plain text, no gzip", "failed to open gzip reader: gzip: invalid header"),
            ("cut in the deflate data", good[:12], "failed to uncompress message: unexpected EOF"),
            ("checksum", good[:-8] + bytes([good[-8] ^ 1]) + good[-7:],
             "failed to uncompress message: gzip: invalid checksum"),
            ("garbage after the member", good + b"0123456789", "failed to uncompress message: gzip: invalid header"),
            ("length past the end", gzip.compress(varint(len(py_records[1])) + py_records[1] + b"\x05\x0a"),
             "unexpected EOF"),
            ("length prefix overflow", gzip.compress(b"\xff" * 10 + b"\x01"), "variable length integer overflow"),
            ("record not a message", gzip.compress(b"\x02\xff\xff"),
             "failed to decode message: proto: cannot parse invalid wire-format data"),
        ]
        for what, frame, want in errors:
            got = decoded_by_cpp(args, tmp, frame)
            check(got == want, "%s: got %r, want %r" % (what, got, want))

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
