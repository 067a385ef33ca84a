#!/usr/bin/env python3
"""A loopback stand-in for the account cloud's connector API (a vendor service with no peer
here), served beside the account gateway stand-in of the auth tests so that a real sign-in
precedes it. Replies are set through POST /__control with the keys below; GET /__log lists
every request. Prints its port on the first line."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "auth", "testdata"))
import stub_gateway as gw  # noqa: E402

gw.CFG.update({
    # each reply: [status, raw body]
    "connectors_reply": [200, json.dumps({"ok": True, "data": {"space": None, "connectors": []}})],
    "catalog_reply": [200, json.dumps({"ok": True, "data": {"items": []}})],
    "manage_reply": [200, json.dumps({"ok": True, "data": {"done": True}})],
    "connectors_401_left": 0,
    "connectors_delay_ms": 0,
})
gw.COUNTS.update({"connectors": 0})


class H(gw.H):
    def handle_any(self, method):
        if not self.path.startswith("/v1/connectors"):
            return super().handle_any(method)
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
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

    def do_PATCH(self):
        self.handle_any("PATCH")

    def do_DELETE(self):
        self.handle_any("DELETE")


if __name__ == "__main__":
    srv = gw.Server(("127.0.0.1", 0), H)
    srv.daemon_threads = True
    print(srv.server_address[1], flush=True)
    srv.serve_forever()
