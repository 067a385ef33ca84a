#!/usr/bin/env python3
"""The account gateway stand-in of the auth tests with the personal-snapshot routes of the same
gateway passed through to the snapshot stub (snapshot_cloud.js) named by "snapshot_upstream"
(POST /__control), so that a child signed in for real syncs its memory with that stub.
Prints its port on the first line."""
import http.client
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "auth", "testdata"))
import stub_gateway as gw  # noqa: E402

gw.CFG.update({"snapshot_upstream": ""})
ROUTE = "/api/context/personal-snapshot"


class H(gw.H):
    def handle_any(self, method):
        if not self.path.startswith(ROUTE) or not gw.CFG["snapshot_upstream"]:
            return super().handle_any(method)
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        up = urllib.parse.urlsplit(gw.CFG["snapshot_upstream"])
        conn = http.client.HTTPConnection(up.hostname, up.port, timeout=30)
        keep = ("content-type", "authorization", "x-molvek-release-channel")
        conn.request(method, self.path, body=raw, headers={k: v for k, v in self.headers.items() if k.lower() in keep})
        r = conn.getresponse()
        body = r.read()
        conn.close()
        self.reply(r.status, raw=body)


if __name__ == "__main__":
    srv = gw.Server(("127.0.0.1", 0), H)
    srv.daemon_threads = True
    print(srv.server_address[1], flush=True)
    srv.serve_forever()
