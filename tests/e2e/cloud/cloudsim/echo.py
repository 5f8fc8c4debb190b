"""/echo...: answers 200 with what it received, for tests of the HTTP client itself."""

import json

from .server import Reply, route


@route(("GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"), r"^/echo(/.*)?$", kind="echo")
def echo(st, req):
    body = json.dumps({
        "method": req.method, "host": req.host, "path": req.path, "query": req.query,
        "headers": {n.lower(): v for n, v in req.headers}, "body": req.body.decode("utf-8", "replace"),
    })
    return Reply(200, [("Content-Type", "application/json"), ("X-Echo-Method", req.method)], body)
