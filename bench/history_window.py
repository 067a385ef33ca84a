#!/usr/bin/env python3
"""What a run keeps of a long screenshot session, through the real `molvek stdio`.

Writes two sessions past 64 MiB of log and runs one agent.run on each (a model of a
200,000-token window, the endpoint bench/fake_model_server answering one delta):
  - computer: a computer-use turn of 60 steps, each a tool call and its result of a 2 MiB
    screenshot, after the user's message that names a code word (126 MB);
  - turns: 40 turns of a user's screenshot of 1.6 MiB and a reply, after the code word (66 MB);
and a small session of the same shape for the process's peak beside. For each: the log's size,
whether the run completed, the history_window event it told if any (a cut: what it kept and left
out) and the process's peak resident memory beside the same run on the small session. What the
request holds (the code word, the newest screenshots, the older ones as a note) is the test
MolvekAgentRunTest.TheHistoryWindowCountsWhatTheModelCounts.

  bench/history_window.py MOLVEK FAKE_MODEL_SERVER [runs=3]
"""
import json
import os
import resource
import subprocess
import sys
import tempfile

B64 = "A"


def computer(steps, shot_bytes):
    yield {"role": "user", "content": "the code word is QUOKKA-3; now fill in the form"}
    for i in range(steps):
        yield {"role": "assistant", "content": [{"type": "tool_use", "id": f"t{i}", "name": "computer", "input": {}}]}
        data = f"IMG{i:05d}" + B64 * shot_bytes
        yield {"role": "user", "content": [{"type": "tool_result", "tool_use_id": f"t{i}", "content": [
            {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": data}}]}]}
    yield {"role": "assistant", "content": [{"type": "text", "text": "the form is filled in"}]}


def turns(count, shot_bytes):
    yield {"role": "user", "content": "remember the code word OKAPI-5"}
    yield {"role": "assistant", "content": [{"type": "text", "text": "ok"}]}
    for i in range(count):
        data = f"TURN{i:04d}" + B64 * shot_bytes
        yield {"role": "user", "content": [{"type": "text", "text": "look"},
                                           {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": data}}]}
        yield {"role": "assistant", "content": [{"type": "text", "text": "seen"}]}


def write_log(path, messages):
    with open(path, "w") as f:
        for i, m in enumerate(messages):
            f.write(json.dumps({"record_id": f"r{i}", "ts": "t", "message": m}, separators=(",", ":")) + "\n")
    return os.path.getsize(path)


def start_endpoint(server):
    p = subprocess.Popen([server, "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    word, url = p.stdout.readline().split()
    assert word == "listening", word
    return p, url


def run(molvek, url, data, session):
    req = {"id": "r", "method": "agent.run", "params": {
        "session_id": session, "message": "what now?", "context_window": 200000,
        "provider": {"base_url": url, "api_key": "k", "model": "claude-test-1", "api_protocol": "anthropic_messages"}}}
    wrapper = ("import resource, subprocess, sys\n"
               "p = subprocess.run(sys.argv[1:], stdin=sys.stdin, stdout=sys.stdout)\n"
               "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr)\n")
    env = dict(os.environ, MOLVEK_LOG_FILE="off")
    p = subprocess.run([sys.executable, "-c", wrapper, molvek, "--data-dir", data, "stdio"],
                       input=json.dumps(req) + "\n", capture_output=True, text=True, env=env)
    peak_kib = int(p.stderr.strip().splitlines()[-1])
    window = None
    completed = False
    for line in p.stdout.splitlines():
        o = json.loads(line)
        if o.get("event") == "history_window":
            window = o.get("data")
        if o.get("id") == "r" and "result" in o:
            completed = '"end_reason":"completed"' in line
    return peak_kib, window, completed


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    molvek, server = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    endpoint, url = start_endpoint(server)
    shapes = [("computer", lambda: computer(60, 2 << 20), lambda: computer(3, 2 << 20)),
              ("turns", lambda: turns(40, 1600 << 10), lambda: turns(2, 1600 << 10))]
    try:
        for name, big, small in shapes:
            with tempfile.TemporaryDirectory() as data:
                os.makedirs(os.path.join(data, "sessions"))
                size = write_log(os.path.join(data, "sessions", "big.jsonl"), big())
                write_log(os.path.join(data, "sessions", "small.jsonl"), small())
                print(f"{name}: a log of {size / 1e6:.1f} MB, {runs} runs")
                for i in range(runs):
                    small_kib, _, _ = run(molvek, url, data, "small")
                    peak_kib, window, completed = run(molvek, url, data, "big")
                    told = "no history_window event" if window is None else f"history_window {json.dumps(window)}"
                    print(f"  run {i + 1}: completed {completed}; {told}; peak RSS {peak_kib / 1024:.1f} MiB"
                          f" ({(peak_kib - small_kib) / 1024:.1f} MiB above the same on a small session)")
    finally:
        endpoint.stdin.close()
        endpoint.wait()


if __name__ == "__main__":
    main()
