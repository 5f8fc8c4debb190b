"""The cloud simulator: a stand-in for the maker's cloud API that the end-to-end tests run on
this machine.

Layout:
  ca.py         the test CA and the server certificate, made at start
  ocra.py       an OCRA implementation of its own, to check the agent's answers
  state.py      what the cloud knows (tenants, agents, challenges, tokens) and the scripted answers
  server.py     the HTTPS server and its route table
  handshake.py  the token handshake endpoints
  echo.py       a generic endpoint that reports what it received (HTTP client tests)
  ingress.py    the WebSocket ingress of the cloud link
  relay.py      the cloud's side of the relay's collection requests and of JSON requests and
                canary pings
  control.py    the plain-HTTP control interface the tests drive

A new endpoint family goes into a module of its own that registers its routes with
`server.route` and is imported in `endpoints.py`.
"""
