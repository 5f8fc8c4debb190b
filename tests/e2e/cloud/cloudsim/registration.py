"""/v2/command: the command "endUserAgentCreate", sent with a registration token that the
simulator issued for the tenant (in the handshake's JWT header). The reply holds a new agent ID
and a new agent secret sealed in the version-3 envelope under the tenant's site secret; the new
agent can then take agent tokens with that secret.

  {"id": "<agent id>", "secret": "<envelope Base64>", "status": "created"}

Scripted rules match it with the kind "command"."""

import base64
import json
import secrets
import uuid

from . import envelope
from .server import Reply, json_reply, route


def _text(status, text):
    return Reply(status, [("Content-Type", "text/plain")], text + "\n")


@route(("POST",), r"^/v2/command$", kind="command")
def command(st, req):
    try:
        cmd = json.loads(req.body or b"null")
    except ValueError:
        return _text(400, "body is not JSON")
    if not isinstance(cmd, dict) or cmd.get("name") != "endUserAgentCreate" or not isinstance(cmd.get("body"), dict):
        return _text(400, "unknown command")
    tenant = cmd["body"].get("tenantId", "")
    token = req.header(st.jwt_header)
    with st.lock:
        issued = [t for t in st.tokens if t["token"] == token]
        site_secret = st.tenants.get(tenant)
    if not issued or issued[0].get("use") != "registration" or issued[0].get("tenant") != tenant:
        return _text(401, "no registration token for this tenant")
    if site_secret is None:
        return _text(404, "unknown tenant")
    agent = str(uuid.uuid4())
    agent_secret = secrets.token_bytes(32)
    st.add_agent(tenant, agent, agent_secret)
    with st.lock:
        st.registrations.append({"tenant": tenant, "id": agent, "secret": base64.b64encode(agent_secret).decode(),
                                 "bios_serial": cmd["body"].get("biosSerial", ""), "request_id": cmd.get("id")})
    return json_reply({"id": agent, "secret": envelope.seal(agent_secret, site_secret), "status": "created"})
