#!/usr/bin/env python3
"""How long a run of a long computer-use session reads its log before the model call, through the
real `molvek stdio`.

Writes a session of 300 computer-use steps, each a tool call and its result of a 2 MiB
screenshot, after the user's message that starts the turn (a 630 MB log), and a small session of
3 such steps beside it, then runs one agent.run on each (a model of a 1,000,000-token window),
against a loopback endpoint of its own that answers one text delta. The figure is the time from
the request's line to the model request's arrival on the long session, less the same on the small
one: the window's read of the log (the goal is at most 0.5 s). The log is read once first, so that
it is in the page cache as a session a run just wrote is.

  bench/history_window_read.py MOLVEK [runs=3]
"""
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

REPLY = "".join(
    f"event: {e}\ndata: {json.dumps(d)}\n\n"
    for e, d in [
        ("message_start", {"type": "message_start", "message": {"usage": {"input_tokens": 1, "output_tokens": 1}}}),
        ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "ok"}}),
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 1}}),
        ("message_stop", {"type": "message_stop"}),
    ]).encode()

arrived = []


class Endpoint(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        arrived.append(time.monotonic())
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(REPLY)))
        self.end_headers()
        self.wfile.write(REPLY)

    def log_message(self, *args):
        pass


def computer(steps, shot_bytes):
    yield {"role": "user", "content": "the code word is QUOKKA-3; now fill in the form"}
    for i in range(steps):
        yield {"role": "assistant", "content": [{"type": "tool_use", "id": f"t{i}", "name": "computer", "input": {}}]}
        data = f"IMG{i:05d}" + "A" * shot_bytes
        yield {"role": "user", "content": [{"type": "tool_result", "tool_use_id": f"t{i}", "content": [
            {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": data}}]}]}
    yield {"role": "assistant", "content": [{"type": "text", "text": "the form is filled in"}]}


def write_log(path, messages):
    with open(path, "w") as f:
        for i, m in enumerate(messages):
            f.write(json.dumps({"record_id": f"r{i}", "ts": "t", "message": m}, separators=(",", ":")) + "\n")
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass
    return os.path.getsize(path)


def until_request(molvek, url, data, session):
    """Seconds from the request's line to the model request's arrival."""
    req = {"id": "r", "method": "agent.run", "params": {
        "session_id": session, "message": "what now?", "context_window": 1000000,
        "provider": {"base_url": url, "api_key": "k", "model": "claude-test-1", "api_protocol": "anthropic_messages"}}}
    env = dict(os.environ, MOLVEK_LOG_FILE="off")
    p = subprocess.Popen([molvek, "--data-dir", data, "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True, env=env)
    p.stdin.write('{"id":"p","method":"ping"}\n')
    p.stdin.flush()
    p.stdout.readline()  # started: the ping's answer
    before = len(arrived)
    sent = time.monotonic()
    p.stdin.write(json.dumps(req) + "\n")
    p.stdin.flush()
    completed = False
    for line in p.stdout:
        if line.startswith('{"id":"r","result"'):
            completed = '"end_reason":"completed"' in line
            break
    p.stdin.close()
    p.wait()
    return (arrived[before] - sent if len(arrived) > before else float("nan")), completed


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    molvek = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Endpoint)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/v1"
    with tempfile.TemporaryDirectory() as data:
        os.chmod(data, 0o700)
        os.makedirs(os.path.join(data, "sessions"))
        size = write_log(os.path.join(data, "sessions", "long.jsonl"), computer(300, 2 << 20))
        write_log(os.path.join(data, "sessions", "short.jsonl"), computer(3, 2 << 20))
        print(f"a log of {size / 1e6:.0f} MB (300 steps), {runs} runs")
        for i in range(runs):
            short, _ = until_request(molvek, url, data, "short")
            long, completed = until_request(molvek, url, data, "long")
            print(f"  run {i + 1}: completed {completed}; {long:.3f} s to the model request, {short:.3f} s on 3 steps:"
                  f" the window's read {long - short:.3f} s (goal at most 0.5 s)")
    server.shutdown()


if __name__ == "__main__":
    main()
