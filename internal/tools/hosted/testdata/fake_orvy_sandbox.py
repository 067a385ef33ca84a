# A stand-in for the remote sandbox service (it has no public peer): it checks each execute
# request's bearer token or HMAC signature and answers by the scenario named in the input's
# "command" (or "path"). Prints its port, then serves until killed.
import hashlib, hmac, json, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SECRET = sys.argv[1].encode()
BEARER = sys.argv[2]


def result(eid, status="exited", code=0, stdout="", **extra):
    doc = {"version": 1, "executionId": eid, "status": status, "exitCode": code,
           "stdout": stdout, "stderr": "", "truncated": False}
    doc.update(extra)
    return json.dumps(doc, separators=(",", ":")).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def authorised(self, body):
        auth = self.headers.get("Authorization")
        sig = self.headers.get("X-Sandbox-Signature")
        if auth is not None:
            return sig is None and hmac.compare_digest(auth, "Bearer " + BEARER)
        if sig is None or "." not in sig:
            return False
        expiry, digest = sig.split(".", 1)
        want = hmac.new(SECRET, expiry.encode() + b"\n" + body, hashlib.sha256).hexdigest()
        if not hmac.compare_digest(digest, want) or int(expiry) < time.time() * 1000:
            return False
        binding = json.loads(body).get("binding", {})
        return isinstance(binding.get("deadline"), int) and binding["deadline"] >= int(expiry)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path != "/execute" or not self.authorised(body):
            return self.send(401, b'{"error":"unauthorised"}')
        req = json.loads(body)
        inp = req.get("input") or {}
        what = inp.get("command") or inp.get("path") or "ok"
        eid = req.get("executionId", "")
        if what == "ok":
            return self.send(200, result(eid, stdout="hi"))
        if what == "echo":
            return self.send(200, result(eid, stdout=body.decode()))
        if what == "exit2":
            return self.send(200, result(eid, code=2))
        if what in ("timeout", "unknown"):
            return self.send(200, result(eid, status=what, code=None))
        if what.startswith("s") and what[1:].isdigit():
            return self.send(int(what[1:]), b"{}", [("Location", "/execute")])
        if what in ("big", "exact"):
            base = len(result(eid, stdout=""))
            return self.send(200, result(eid, stdout="x" * (65536 - base + (what == "big"))))
        if what == "notjson":
            return self.send(200, b"not json")
        if what == "otherid":
            return self.send(200, result("exec-other"))
        if what == "nullexit":
            return self.send(200, result(eid, code=None))
        if what == "frac":
            return self.send(200, result(eid, code=1.5))
        if what == "longreason":
            return self.send(200, result(eid, reason="r" * 129))
        if what == "hang":
            time.sleep(30)
            return self.send(200, result(eid))
        if what == "drop":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        return self.send(200, result(eid))


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
