"""The cloud's side of the shell's collection relay for command requests: what the ingress answers
to a JSON request whose message type is "COMMAND_REQUEST".

A request (`collectionRequest`) is {"serviceName": the relay's responder queue, "messageType",
"requestID", "payload": {"collectionID", "document", "queryParams"}}, where "document" is a JSON
string holding {"id", "name", "body"}: the command's name and its body. The answer
(`collectionResponse`) names the same responder queue and request id; its "payload" is {"error",
"statusCode", "data"}, "data" the standard Base64 text of {"status": "success", "data": value}.

Commands answered:
  "corvel.endpointCommandHandlers.moduleVersions.get": the module version document the simulator
      holds (POST /module-versions on the control port: {"status" (default 200), "document",
      "error"}); 404 while it holds none. The request bodies are kept (GET /module-versions shows
      them under "requests").
Any other command: 404 with the error "unknown command"."""

import base64
import json

MODULE_VERSIONS = "corvel.endpointCommandHandlers.moduleVersions.get"


def set_module_versions(st, spec):
    with st.lock:
        st.module_versions = {"status": int(spec.get("status", 200)), "document": spec.get("document"),
                              "error": spec.get("error", "")}


def _response(request, status, data=None, error=""):
    payload = {"error": error, "statusCode": status, "data": ""}
    if data is not None:
        payload["data"] = base64.b64encode(json.dumps({"status": "success", "data": data}).encode()).decode()
    return {"serviceName": request.get("serviceName", ""), "messageType": request.get("messageType", ""),
            "requestID": request.get("requestID", ""), "payload": payload}


def answer(st, request):
    """The answer to one command request (a parsed `collectionRequest`)."""
    try:
        command = json.loads(request["payload"]["document"])
        name, body = command["name"], command.get("body")
    except (KeyError, TypeError, ValueError) as e:
        return _response(request, 400, error="malformed command request: %s" % e)
    with st.lock:
        st.module_version_requests.append({"name": name, "body": body, "requestID": request.get("requestID")})
        held = dict(st.module_versions) if st.module_versions else None
    if name != MODULE_VERSIONS:
        return _response(request, 404, error="unknown command")
    if held is None or (held["document"] is None and held["status"] == 200):
        return _response(request, 404, error="no module version document")
    if held["status"] != 200:
        return _response(request, held["status"], error=held["error"])
    return _response(request, 200, data=held["document"])
