# A loopback web server for the page retrieval tests: saved pages under web/, bodies in the
# encodings and sizes the retrieval must accept or refuse, redirects and a slow drip.
# Prints its port on the first line of standard output; exits when standard input closes.
import gzip, http.server, os, sys, threading, time, urllib.parse, zlib

WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web")
ARTICLE = open(os.path.join(WEB, "article.html"), "rb").read()

def bomb(size):
    c = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    chunk = b"\0" * (1 << 20)
    out = [c.compress(chunk) for _ in range(size >> 20)]
    out.append(c.flush())
    return b"".join(out)

BOMB = bomb(256 << 20)           # 256 MiB of zeros in a few hundred KiB
OVER_GZIP = gzip.compress(b"a" * 5000000)
RAW_DEFLATE = zlib.compress(ARTICLE)[2:-4]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # bodies without a length end with the connection

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", ctype="text/html; charset=utf-8", headers=(), length=True):
        self.send_response(status)
        if ctype is not None:
            self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        p = u.path
        if p == "/echo":  # what the client sent, as the body
            lines = [self.requestline] + ["%s: %s" % kv for kv in self.headers.items()]
            return self.send(200, "\n".join(lines).encode(), "text/plain")
        if p == "/text":  # n bytes of "a" (or of the byte fill, in hex) and a tail, in hex
            body = bytes.fromhex(q.get("fill", "61")) * int(q.get("n", "0")) + bytes.fromhex(q.get("tail", ""))
            return self.send(200, body, "text/plain; charset=utf-8")
        if p.startswith("/saved/"):  # a saved page under the content type t (none: no header)
            name = os.path.basename(p[len("/saved/"):])
            return self.send(200, open(os.path.join(WEB, name), "rb").read(), q.get("t") or None)
        if p == "/article.html":
            return self.send(200, ARTICLE)
        if p == "/cp1252.html":
            return self.send(200, open(os.path.join(WEB, "cp1252.html"), "rb").read(), "text/html; charset=windows-1252")
        if p == "/utf16.html":
            return self.send(200, open(os.path.join(WEB, "utf16.html"), "rb").read(), "text/html; charset=utf-16")
        if p == "/data.json":
            return self.send(200, b'{"ok":true}', "application/json")
        if p == "/type":
            return self.send(200, b"x", q.get("t") or None)
        if p == "/gzip":
            return self.send(200, gzip.compress(ARTICLE), headers=[("Content-Encoding", q.get("as", "gzip"))])
        if p == "/deflate":
            return self.send(200, zlib.compress(ARTICLE), headers=[("Content-Encoding", "Deflate")])
        if p == "/rawdeflate":
            return self.send(200, RAW_DEFLATE, headers=[("Content-Encoding", "deflate")])
        if p == "/badgzip":
            return self.send(200, b"this is not gzip", headers=[("Content-Encoding", "gzip")])
        if p == "/br":
            return self.send(200, b"x", headers=[("Content-Encoding", "br")])
        if p == "/bomb":
            return self.send(200, BOMB, headers=[("Content-Encoding", "gzip")])
        if p == "/overgzip":
            return self.send(200, OVER_GZIP, headers=[("Content-Encoding", "gzip")])
        if p == "/declared":  # the head only: a client that reads the body waits forever
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", q["n"])
            self.end_headers()
            self.wfile.flush()
            time.sleep(60)
            return
        if p == "/undeclared":
            return self.send(200, b"a" * int(q["n"]), length=False)
        if p == "/drip":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            try:
                for _ in range(600):
                    self.wfile.write(b"<p>")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            return
        if p.startswith("/status/"):
            return self.send(int(p[len("/status/"):]), b"status page")
        if p == "/redirect":
            return self.send(int(q.get("code", "302")), b"", headers=[("Location", q["to"])] if "to" in q else [])
        if p.startswith("/chain/"):
            n = int(p[len("/chain/"):])
            if n == 0:
                return self.send(200, b"<p>end of chain</p>")
            return self.send(301, b"", headers=[("Location", "/chain/%d" % (n - 1))])
        self.send(404, b"not found")

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
os._exit(0)
