"""Runs the simulator: /usr/bin/python3 -m cloudsim --state-dir DIR [--port N] [--control-port N] [--ingress-port N]
  [--ingress-plain-port N] [--package-port N] [--keep-state]

Prints one JSON line when ready: {"port", "control_port", "ca_file", "ingress_port",
"ingress_plain_port"}; serves until its standard
input closes or it is terminated."""

import argparse
import base64
import json
import os
import signal
import sys
import threading

import ssl

from . import ca, commands, control, endpoints, ingress, relay, server, state  # noqa: F401


def main():
    p = argparse.ArgumentParser(prog="cloudsim")
    p.add_argument("--state-dir", required=True)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--package-port", type=int, default=None,
                   help="also serve HTTPS on this port (the package hosts' port of the build settings)")
    p.add_argument("--ingress-port", type=int, default=0)
    p.add_argument("--ingress-plain-port", type=int, default=0)
    p.add_argument("--clusters", default="c1,c2,c3")
    p.add_argument("--tenant", action="append", default=[], help="ID:SECRET_BASE64")
    p.add_argument("--agent", action="append", default=[], help="TENANT:ID:SECRET_BASE64")
    p.add_argument("--keep-state", action="store_true",
                   help="keep the tenants, agents, module version document and packages in the state folder "
                        "(state.json), for a later run with the same folder")
    args = p.parse_args()

    os.makedirs(args.state_dir, exist_ok=True)
    paths = ca.make(args.state_dir, [c for c in args.clusters.split(",") if c])
    st = state.State()
    if args.keep_state:
        st.keep_in(os.path.join(args.state_dir, "state.json"))
    for t in args.tenant:
        tid, secret = t.split(":", 1)
        st.add_tenant(tid, base64.b64decode(secret, validate=True))
    for a in args.agent:
        tid, aid, secret = a.split(":", 2)
        st.add_agent(tid, aid, base64.b64decode(secret, validate=True))

    api = server.make_https(args.bind, args.port, paths, st)
    ctl = control.make(args.bind, args.control_port, st)
    servers = [api, ctl]
    if args.package_port is not None:
        servers.append(server.make_https(args.bind, args.package_port, paths, st))
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(paths["cert"], paths["key"])
    st.collections = relay.Collections({commands.MODULE_VERSIONS: lambda req: commands.answer(st, req)})
    st.ingress, ingress_port, ingress_plain_port = ingress.start(
        args.bind, args.ingress_port, args.ingress_plain_port, tls, st)
    # A short poll interval: shutdown() waits for the serving loop's next poll, and every test
    # ends with one.
    for srv in servers:
        threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    print(json.dumps({"port": api.server_address[1], "control_port": ctl.server_address[1],
                      "ca_file": paths["ca"], "ingress_port": ingress_port,
                      "ingress_plain_port": ingress_plain_port}), flush=True)

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    try:
        sys.stdin.buffer.read()
    except (KeyboardInterrupt, SystemExit):
        pass
    for srv in servers:
        srv.shutdown()


if __name__ == "__main__":
    main()
