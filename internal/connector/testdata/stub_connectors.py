#!/usr/bin/env python3
"""A loopback stand-in for the account cloud's connector API (a vendor service with no peer
here), served beside the account gateway stand-in of the auth tests so that a real sign-in
precedes it. Replies are set through POST /__control with the keys below; GET /__log lists
every request. Prints its port on the first line. With "mcp_upstream" set, the MCP path of a
connector (/v1/connectors/<id>/mcp) passes through to that MCP server, and "mcp_auth" lists the
Authorization header of every such request."""
import http.client
import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "auth", "testdata"))
import stub_gateway as gw  # noqa: E402

gw.CFG.update({
    # each reply: [status, raw body]
    "connectors_reply": [200, json.dumps({"ok": True, "data": {"space": None, "connectors": []}})],
    "catalog_reply": [200, json.dumps({"ok": True, "data": {"items": []}})],
    "manage_reply": [200, json.dumps({"ok": True, "data": {"done": True}})],
    "connectors_401_left": 0,
    "connectors_delay_ms": 0,
    "mcp_upstream": "",
})
MCP_AUTH = []
gw.COUNTS.update({"connectors": 0})


class H(gw.H):
    def handle_any(self, method):
        if not self.path.startswith("/v1/connectors"):
            return super().handle_any(method)
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        if self.path.endswith("/mcp") and gw.CFG["mcp_upstream"]:
            return self.pass_through(method, raw)
        with gw.LOCK:
            gw.LOG.append({"method": method, "path": self.path, "auth": self.headers.get("Authorization", ""),
                           "channel": self.headers.get("X-Molvek-Release-Channel", ""),
                           "contentType": self.headers.get("Content-Type", ""), "body": raw.decode("utf-8", "replace")})
            if self.path == "/v1/connectors":
                gw.COUNTS["connectors"] += 1
                if gw.CFG["connectors_401_left"] > 0:
                    gw.CFG["connectors_401_left"] -= 1
                    reply = [401, json.dumps({"ok": False, "error": "token expired"})]
                else:
                    reply = gw.CFG["connectors_reply"]
            elif self.path == "/v1/connectors/catalog":
                reply = gw.CFG["catalog_reply"]
            else:
                reply = gw.CFG["manage_reply"]
        return self.reply(reply[0], raw=reply[1].encode())

    def pass_through(self, method, raw):
        with gw.LOCK:
            MCP_AUTH.append(self.headers.get("Authorization", ""))
        if method == "GET":  # no server-initiated stream
            return self.reply(405)
        up = urllib.parse.urlsplit(gw.CFG["mcp_upstream"])
        conn = http.client.HTTPConnection(up.hostname, up.port, timeout=30)
        keep = ("content-type", "accept", "mcp-session-id", "mcp-protocol-version")
        headers = {k: v for k, v in self.headers.items() if k.lower() in keep}
        conn.request(method, up.path, body=raw, headers=headers)
        r = conn.getresponse()
        body = r.read()
        self.send_response(r.status)
        for k, v in r.getheaders():
            if k.lower() in ("content-type", "mcp-session-id"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        conn.close()

    def do_GET(self):
        if self.path == "/__mcp_auth":
            with gw.LOCK:
                return self.reply(200, MCP_AUTH)
        return super().do_GET()

    def do_PATCH(self):
        self.handle_any("PATCH")

    def do_DELETE(self):
        self.handle_any("DELETE")


if __name__ == "__main__":
    srv = gw.Server(("127.0.0.1", 0), H)
    srv.daemon_threads = True
    print(srv.server_address[1], flush=True)
    srv.serve_forever()
