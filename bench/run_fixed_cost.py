#!/usr/bin/env python3
"""What a model request costs a `molvek stdio` process before any reply streams: a `ping`, then
a one-delta `agent.run` against the fake endpoint (bench/fake_model_server), then a second one,
through one process. After each it reads the process's resident memory from /proc/<pid>/smaps,
split by where the pages lie (molvek's binary, the libraries it started with, the libraries
loaded for the request, the heap, thread stacks and other anonymous maps), and its peak
(VmHWM). The first run's rise over the ping is the request's fixed cost (the goal: under
3 MiB); the second run's rise over the first is what a later request adds.

  bench/run_fixed_cost.py MOLVEK FAKE_MODEL_SERVER [runs=3]
"""
import os
import re
import subprocess
import sys
import tempfile

KIB = 1024


def smaps(pid):
    """Resident kB by mapping name, and thread stacks apart."""
    out, name = {}, None
    stacks = set()
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            stacks.add(int(fields[25]))  # startstack: an address inside the thread's stack
        except OSError:
            pass
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                parts = line.split()
                lo, hi = (int(x, 16) for x in parts[0].split("-"))
                name = parts[5] if len(parts) > 5 else ""
                if not name and any(lo <= s < hi for s in stacks):
                    name = "[thread stack]"
                elif not name:
                    name = "[anon]"
            elif line.startswith("Rss:"):
                out[name] = out.get(name, 0) + int(line.split()[1])
    with open(f"/proc/{pid}/status") as f:
        status = f.read()
    hwm = int(re.search(r"VmHWM:\s+(\d+)", status).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    return out, hwm, threads


def split(rss, binary, first_libs):
    parts = {"molvek binary": 0, "libraries at start": 0, "libraries loaded since": 0, "heap": 0,
             "thread stacks": 0, "other anonymous": 0}
    loaded = {}
    for name, kb in rss.items():
        if name == binary:
            parts["molvek binary"] += kb
        elif name == "[heap]":
            parts["heap"] += kb
        elif name in ("[thread stack]", "[stack]"):
            parts["thread stacks"] += kb
        elif name.startswith("/"):
            if name in first_libs:
                parts["libraries at start"] += kb
            else:
                parts["libraries loaded since"] += kb
                loaded[os.path.basename(name)] = kb
        else:
            parts["other anonymous"] += kb
    return parts, loaded


def main():
    molvek, server = os.path.realpath(sys.argv[1]), sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    srv = subprocess.Popen([server, "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    word, url = srv.stdout.readline().split()
    assert word == "listening", word
    run = ('{"id":"r%d","method":"agent.run","params":{"session_id":"s%d","message":"go","provider":'
           '{"base_url":"' + url + '","api_key":"k","model":"claude-test-1","api_protocol":"anthropic_messages"}}}\n')
    rises, seconds = [], []
    for i in range(runs):
        with tempfile.TemporaryDirectory() as data:
            env = dict(os.environ, MOLVEK_LOG_FILE="off")
            p = subprocess.Popen([molvek, "--data-dir", data, "stdio"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)

            def ask(line, rid):
                p.stdin.write(line)
                p.stdin.flush()
                for reply in p.stdout:
                    if reply.startswith('{"id":"%s","result"' % rid) or reply.startswith('{"id":"%s","error"' % rid):
                        assert '"error"' not in reply[:40], reply[:300]
                        return
                raise SystemExit("no reply to " + rid)

            ask('{"id":"p","method":"ping"}\n', "p")
            base, base_hwm, base_threads = smaps(p.pid)
            first_libs = {n for n in base if n.startswith("/")}
            ask(run % (1, 1), "r1")
            one, one_hwm, one_threads = smaps(p.pid)
            ask(run % (2, 2), "r2")
            two, two_hwm, two_threads = smaps(p.pid)
            p.stdin.close()
            p.wait()
        b, _ = split(base, molvek, first_libs)
        o, loaded = split(one, molvek, first_libs)
        t, _ = split(two, molvek, first_libs)
        rise = (one_hwm - base_hwm) / KIB
        rises.append(rise)
        print(f"  run {i + 1}: ping peak {base_hwm / KIB:.1f} MiB ({base_threads} threads); one-delta agent.run peak "
              f"{one_hwm / KIB:.1f} MiB ({one_threads} threads): {rise:.1f} MiB above the ping (goal under 3); "
              f"a second run peak {two_hwm / KIB:.1f} MiB")
        if i == 0:
            for k in b:
                print(f"    {k:24s} after ping {b[k] / KIB:5.1f} MiB, after the run {o[k] / KIB:5.1f} MiB "
                      f"({(o[k] - b[k]) / KIB:+.1f}), after a second {t[k] / KIB:5.1f} MiB")
            grew = sorted(((os.path.basename(n), one.get(n, 0) - kb) for n, kb in base.items() if n in first_libs and n != molvek),
                          key=lambda kv: -kv[1])
            print("    libraries at start that grew (resident): " +
                  ", ".join(f"{n} {kb / KIB:+.2f}" for n, kb in grew[:8] if kb > 0))
            top = sorted(loaded.items(), key=lambda kv: -kv[1])
            print("    libraries loaded for the request (resident): " +
                  ", ".join(f"{n} {kb / KIB:.2f}" for n, kb in top[:12]) +
                  (f" and {len(top) - 12} more, {sum(kb for _, kb in top[12:]) / KIB:.2f} MiB" if len(top) > 12 else ""))
    rises.sort()
    print(f"  median of {runs}: a one-delta agent.run peaks {rises[len(rises) // 2]:.1f} MiB above a ping "
          f"(least {rises[0]:.1f}, most {rises[-1]:.1f}; goal under 3: {'met' if rises[-1] < 3 else 'not met'})")
    srv.stdin.close()
    srv.wait()


if __name__ == "__main__":
    main()
