"""/v2/tarnway/credentials/telemetry: the log agent's telemetry credentials, handed out for any
token the simulator issued (registration or agent); 401 otherwise. GET /telemetry on the control
port shows them.

  {"accessKeyId": "...", "secretAccessKey": "..."}"""

from .server import Reply, json_reply, route


@route(("GET",), r"^/v2/tarnway/credentials/telemetry$", kind="credentials")
def telemetry(st, req):
    token = req.header(st.jwt_header)
    with st.lock:
        known = any(t["token"] == token for t in st.tokens)
        creds = dict(st.telemetry)
    if not known:
        return Reply(401, [("Content-Type", "text/plain")], "no valid token\n")
    return json_reply(creds)
