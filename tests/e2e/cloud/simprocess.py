"""The cloud simulator as a process of a Python end-to-end test: started on a given port, driven
through its control interface, ended when the test class is done."""

import json
import os
import subprocess
import tempfile
import urllib.request


class Simulator:
    def __init__(self, port, *args):
        self._dir = tempfile.TemporaryDirectory()
        self._proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", "cloudsim", "--state-dir", self._dir.name, "--port", str(port)] + list(args),
            cwd=os.path.dirname(os.path.abspath(__file__)), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        ready = json.loads(self._proc.stdout.readline())
        self.control = "http://127.0.0.1:%d" % ready["control_port"]
        self.ca_file = ready["ca_file"]

    def ctl(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.control + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def close(self):
        self._proc.stdin.close()
        self._proc.wait(10)
        self._dir.cleanup()
