"""/endpoint/...: the package host (release, daily and staging hosts alike): installers and their
signatures, published by the tests (control POST /packages) as files on disk and sent in pieces.
A request's path is percent-decoded, as a file server does, before it names a package."""

from urllib.parse import unquote

from .server import Reply, route


@route(("GET", "HEAD"), r"^/endpoint/(?P<path>.+)$", kind="package")
def package(st, req):
    with st.lock:
        source = st.packages.get(unquote(req.params["path"]))
    if source is None:
        return Reply(404, [("Content-Type", "text/plain")], "no such package\n")
    return Reply(200, [("Content-Type", "application/octet-stream")], file=source)
