"""/endpoint/recovery/<version>/<os>-<arch>/<file>: the recovery service of the package host. It
serves the files published for a build (a recovery document and its integrity file); any other
file is 404. The files are published through the control interface:

  POST   /recovery  {"version", "platform" (default "windows-amd64"), "document" (text),
                     "integrity" (text; absent: the document's SHA-256 in lower-case hexadecimal
                     and a line feed; null: no integrity file), "document_name" (default
                     "brevant.json"), "integrity_name" (default "integrity")}
  DELETE /recovery  forget every published file

Scripted rules match these requests with the kind "recovery"."""

import hashlib

from .server import Reply, route


def publish(st, spec):
    version = spec["version"]
    platform = spec.get("platform", "windows-amd64")
    document = spec["document"].encode()
    files = {spec.get("document_name", "brevant.json"): document}
    integrity = spec.get("integrity", hashlib.sha256(document).hexdigest() + "\n")
    integrity_name = spec.get("integrity_name", "integrity")
    with st.lock:
        if integrity is None:
            st.recovery.pop((version, platform, integrity_name), None)
        else:
            files[integrity_name] = integrity.encode()
        for name, body in files.items():
            st.recovery[(version, platform, name)] = body


@route(("GET",), r"^/endpoint/recovery/(?P<version>[^/]+)/(?P<platform>[^/]+)/(?P<name>[^/]+)$", kind="recovery")
def recovery(st, req):
    key = (req.params["version"], req.params["platform"], req.params["name"])
    with st.lock:
        body = st.recovery.get(key)
    if body is None:
        return Reply(404, [("Content-Type", "text/plain")], "no such file\n")
    return Reply(200, [("Content-Type", "application/octet-stream")], body)
