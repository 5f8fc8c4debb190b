"""The token endpoints: a request without an answer gets a challenge, a request with the right
answer gets a token in the response header the simulator is set to (x-corvel-authentication-
context unless a test changes it).

  /v2/end-user/tenants/{tenant}/jwt                          keyed by the tenant's site secret
  /v2/end-user/tenants/{tenant}/end-user-agents/{agent}/jwt  keyed by the agent secret

GET is served as well as POST: a 301, 302 or 303 turns the agent's POST into a GET.
"""

import hmac

from . import ocra
from .server import Reply, route

SUITE = "OCRA-1:HOTP-SHA256-8:QN08"
CHALLENGE_HEADER = "X-Corvel-Ocra-Challenge"  # mixed case on purpose: names are case-blind
RESPONSE_HEADER = "x-corvel-ocra-response"


def kind(req):
    return "answer" if req.header(RESPONSE_HEADER) is not None else "challenge"


def cluster_of(host):
    labels = host.split(".")
    return labels[1] if len(labels) == 5 else ""


def _handshake(st, req, key, secret, claims):
    if secret is None:
        return Reply(404, [("Content-Type", "text/plain")], "unknown identity\n")
    answer = req.header(RESPONSE_HEADER)
    if answer is None:
        return Reply(200, [(CHALLENGE_HEADER, st.new_challenge(key))])

    def is_answer(challenge):
        return hmac.compare_digest(ocra.compute(SUITE, secret, challenge.encode("ascii")), answer)

    if st.take_challenge(key, is_answer) is None:
        return Reply(401, [("Content-Type", "text/plain")], "wrong answer\n")
    token = st.mint_token(dict(claims, cluster=cluster_of(req.host)))
    return Reply(200, [(st.jwt_header, token)])


@route(("GET", "POST"), r"^/v2/end-user/tenants/(?P<tenant>[^/]+)/jwt$", kind=kind)
def registration_token(st, req):
    tenant = req.params["tenant"]
    return _handshake(st, req, ("tenant", tenant), st.tenants.get(tenant),
                      {"sub": tenant, "tenant": tenant, "use": "registration"})


@route(("GET", "POST"), r"^/v2/end-user/tenants/(?P<tenant>[^/]+)/end-user-agents/(?P<agent>[^/]+)/jwt$",
       kind=kind)
def agent_token(st, req):
    tenant, agent = req.params["tenant"], req.params["agent"]
    return _handshake(st, req, ("agent", tenant, agent), st.agents.get((tenant, agent)),
                      {"sub": agent, "tenant": tenant, "use": "agent"})
