#!/usr/bin/env python3
"""A loopback stand-in for the account gateway (a vendor cloud with no peer here) and for a
running server's /v1/auth routes. Tokens are unsigned JWTs. Behaviour is set through
POST /__control; GET /__log lists the requests received. Prints its port on the first line."""
import base64
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
LOG = []
CFG = {
    "token_ttl": 3600,
    "refresh_status": 200,
    "refresh_delay_ms": 0,
    "refresh_body": None,
    "switch_401_left": 0,
    "tenants_401_left": 0,
    # the knowledge routes of the same gateway
    "knowledge_401_left": 0,
    "knowledge_reply": {"ok": True, "data": {"items": []}},
    "tenants": [
        {"id": "ten_acme", "name": "Acme Corp", "kind": "team", "role": "admin", "status": "active"},
        {"id": "ten_labs", "name": "ACME Labs", "kind": "team", "role": "member", "status": "active"},
    ],
    "tenant": None,
    "realm": None,
    "codes": ["good-code"],
    "user": {"id": "user-1", "email": "Ada@Example.COM", "displayName": "Ada", "role": "owner", "status": "active"},
    # the /v1/auth routes of a server
    "http_token": "srv-token",
    "server_session": None,
}
COUNTS = {"refresh": 0, "sess": 0}


def b64(obj):
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()


def jwt(ttl):
    return b64({"alg": "none", "typ": "JWT"}) + "." + b64({"sub": "user-1", "exp": time.time() + ttl}) + "."


def payload():
    with LOCK:
        COUNTS["sess"] += 1
        n = COUNTS["sess"]
        ctx = {"user": CFG["user"], "currentTenant": CFG["tenant"]}
        if CFG["realm"] is not None:
            ctx["deploymentRealm"] = CFG["realm"]
        return {"accessToken": jwt(CFG["token_ttl"]), "sessionToken": "sess-%d" % n, "user": CFG["user"],
                "sessionContext": ctx}


class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, obj=None, raw=None):
        body = raw if raw is not None else (b"" if obj is None else json.dumps(obj).encode())
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def ok(self, data):
        self.reply(200, {"ok": True, "data": data})

    def fail(self, status, text):
        self.reply(status, {"ok": False, "error": text})

    def handle_any(self, method):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        path = self.path
        if path == "/__control":
            with LOCK:
                CFG.update(body or {})
            return self.reply(200, {"ok": True})
        if path == "/__log":
            with LOCK:
                return self.reply(200, {"log": LOG, "counts": COUNTS})
        with LOCK:
            LOG.append({"method": method, "path": path, "auth": self.headers.get("Authorization", ""),
                        "channel": self.headers.get("X-Molvek-Release-Channel", ""),
                        "contentType": self.headers.get("Content-Type", ""), "body": raw.decode("utf-8", "replace")})
        if path.startswith("/v1/auth/"):
            return self.server_routes(method, path, body)
        if path == "/api/auth/refresh" and method == "POST":
            with LOCK:
                COUNTS["refresh"] += 1
                delay, status, canned = CFG["refresh_delay_ms"], CFG["refresh_status"], CFG["refresh_body"]
            time.sleep(delay / 1000.0)
            if canned is not None:
                return self.reply(status, raw=canned.encode())
            if status != 200:
                return self.fail(status, "refresh refused")
            return self.ok(payload())
        if path == "/api/auth/session-context" and method == "GET":
            ctx = {"user": CFG["user"], "currentTenant": CFG["tenant"]}
            return self.ok(ctx)
        if path == "/api/auth/switch-tenant" and method == "POST":
            with LOCK:
                if CFG["switch_401_left"] > 0:
                    CFG["switch_401_left"] -= 1
                    return self.fail(401, "token expired")
                tid = (body or {}).get("tenantId")
                CFG["tenant"] = next((t for t in CFG["tenants"] if t["id"] == tid), None)
            return self.ok(payload())
        if path == "/api/tenants" and method == "GET":
            with LOCK:
                if CFG["tenants_401_left"] > 0:
                    CFG["tenants_401_left"] -= 1
                    return self.fail(401, "token expired")
                return self.ok({"items": CFG["tenants"]})
        if path.startswith("/api/knowledge/context/") and method == "GET":
            with LOCK:
                if CFG["knowledge_401_left"] > 0:
                    CFG["knowledge_401_left"] -= 1
                    return self.fail(401, "token expired")
                return self.reply(200, CFG["knowledge_reply"])
        if path == "/api/auth/logout" and method == "POST":
            return self.ok(None)
        if path == "/api/auth/handoffs/redeem" and method == "POST":
            code = (body or {}).get("code")
            with LOCK:
                if code not in CFG["codes"]:
                    return self.fail(401, "invalid hand-off code")
                CFG["codes"].remove(code)
            return self.ok(payload())
        return self.reply(404)

    def server_routes(self, method, path, body):
        if self.headers.get("Authorization", "") != "Bearer " + CFG["http_token"]:
            return self.reply(401, {"error": {"code": "unauthorized", "message": "missing or invalid token"}})
        with LOCK:
            sess = CFG["server_session"]
        if path == "/v1/auth/session" and method == "GET":
            return self.reply(200, {"session": sess, "scope_id": "abc", "personal_memory_scope_id": "def",
                                    "account_root": "/srv/accounts/abc", "vault_backend": "keyfile"})
        if path == "/v1/auth/tenants" and method == "GET":
            return self.reply(200, {"items": CFG["tenants"]})
        if path == "/v1/auth/switch-tenant" and method == "POST":
            tid = (body or {}).get("tenant_id")
            with LOCK:
                tenant = next((t for t in CFG["tenants"] if t["id"] == tid), None)
                if sess is not None:
                    sess = dict(sess, currentTenant=tenant)
                    CFG["server_session"] = sess
            return self.reply(200, {"session": sess})
        if path == "/v1/auth/logout" and method == "POST":
            with LOCK:
                CFG["server_session"] = None
            return self.reply(200, {"ok": True})
        if path == "/v1/auth/browser-login/start" and method == "POST":
            return self.reply(200, {"login_url": "https://molvek.example.test/en/login?state=s1", "state": "s1",
                                    "callback_url": "http://127.0.0.1:45678"})
        if path == "/v1/auth/browser-login/redeem" and method == "POST":
            b = body or {}
            if b.get("code") == "bad" or "bad" in (b.get("callback_url") or ""):
                return self.reply(400, {"error": {"code": "AUTH_GATEWAY_ERROR", "message": "invalid hand-off code"}})
            sess = {"status": "authenticated", "baseUrl": "https://gateway.example.test",
                    "user": CFG["user"], "currentTenant": None}
            with LOCK:
                CFG["server_session"] = sess
            return self.reply(200, {"session": sess})
        return self.reply(404)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client killed mid-request (the kill test) is expected


def main():
    srv = Server(("127.0.0.1", 0), H)
    srv.daemon_threads = True
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
