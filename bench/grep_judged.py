#!/usr/bin/env python3
"""The grep of a large workspace through the real `molvek stdio`, beside plain `rg -l`.

    bench/grep_judged.py MOLVEK FAKE_MODEL_SERVER [--files 100000,300000] [--runs 5]
                         [--greps 3] [--matches 20] [--baseline MOLVEK_BEFORE]

For each size it makes a workspace of folders of 1,000 small files (`matches` of them, spread
evenly, hold "needle": fewer than a page of 50, so that the search reads every file, as rg does),
then, in turn, `runs` times: plain `rg -l needle` of the tree, one `molvek stdio`
process answering an agent.run in that folder whose model (FAKE_MODEL_SERVER's grep mode) calls
the grep tool for "needle" `greps` times one after the other (each call through the permission
gate: the check lists and judges every file, the search opens, judges and hands them to
ripgrep), and, with --baseline, the same run through an earlier build. A grep's time is the
time from its tool_start line to its tool_end line on the process's standard output. Each side
also runs a process of one grep, whose CPU time (user and system, its ripgrep processes
included, its start and model requests with it) is set against rg's: on a shared machine the
CPU time moves less than the wall time. Run it on pinned cores (taskset): both sides use the
processors they are given. Each row prints the first grep's time over rg's, the later greps'
over the first's, the one-grep process's CPU over rg's, and the medians with the goal for the
first grep: at most 1.25 on one core, at most 1.0 on seven or more. The tree is made under the
temporary folder (TMPDIR): no ignore file or repository lies above it, as none does above a
workspace of files such a walk lists itself.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def make_tree(root, files, matches):
    every = max(1, files // matches)
    for i in range(files):
        d = os.path.join(root, "d%03d" % (i // 1000))
        if i % 1000 == 0:
            os.makedirs(d, exist_ok=True)
        text = "some text\nthe needle is here\n" if i % every == every // 2 else "some text\nnothing\n"
        with open(os.path.join(d, "f%04d.txt" % (i % 1000)), "w") as f:
            f.write(text)
    os.sync()


def cpu_of(ru):
    return ru.ru_utime + ru.ru_stime


def plain_rg(rg, root):
    start = time.perf_counter()
    p = subprocess.Popen([rg, "-l", "needle", root], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read()
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    if not out or status != 0:
        sys.exit("rg found nothing")
    return wall, cpu_of(ru)


def molvek_run(program, url, root, data):
    """One agent.run of the model's greps; the greps' times and the process's CPU time."""
    req = ('{"id":"r","method":"agent.run","params":{"session_id":"g","message":"go","cwd":"%s",'
           '"provider":{"base_url":"%s","api_key":"k","model":"claude-test-1",'
           '"api_protocol":"anthropic_messages"}}}\n') % (root, url)
    env = dict(os.environ, MOLVEK_LOG_FILE="off")
    p = subprocess.Popen([program, "--data-dir", data, "stdio"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    p.stdin.write(req.encode())
    p.stdin.close()
    greps, started, reply = [], None, None
    for line in p.stdout:
        now = time.perf_counter()
        if b'"event":"tool_start"' in line:
            started = now
        elif b'"event":"tool_end"' in line and started is not None:
            greps.append(now - started)
            if b"needle" not in line or b'"is_error":true' in line:
                sys.exit("a grep did not find the needle: " + line[:400].decode(errors="replace"))
            started = None
        elif line.startswith(b'{"id":"r","result"') or line.startswith(b'{"id":"r","error"'):
            reply = line
    _, _, ru = os.wait4(p.pid, 0)
    if reply is None or not reply.startswith(b'{"id":"r","result"'):
        sys.exit("no reply: " + (reply or b"")[:400].decode(errors="replace"))
    return greps, cpu_of(ru)


def goal_for(cpus):
    """The most the first grep may take over rg's on so many cores; none between one and seven."""
    if cpus == 1:
        return 1.25
    if cpus >= 7:
        return 1.0
    return None


def start_server(server, greps):
    p = subprocess.Popen([server, str(greps), "grep", "needle"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    word, url = p.stdout.readline().split()
    if word != "listening":
        sys.exit("fake_model_server did not start")
    return p, url


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("molvek")
    ap.add_argument("server")
    ap.add_argument("--files", default="100000,300000")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--greps", type=int, default=3)
    ap.add_argument("--matches", type=int, default=20)
    ap.add_argument("--baseline")
    a = ap.parse_args()
    rg = shutil.which("rg")
    if rg is None:
        sys.exit("rg not found")
    cpus = sorted(os.sched_getaffinity(0))
    server, url = start_server(a.server, a.greps)
    single, single_url = start_server(a.server, 1)
    work = tempfile.mkdtemp(prefix="molvek-grep-bench-")
    try:
        for files in [int(f) for f in a.files.split(",")]:
            root = os.path.join(work, "ws%d" % files)
            make_tree(root, files, a.matches)
            print("grep of %d files, %d greps a run, %d runs on %d CPUs (%s), load average %.1f" %
                  (files, a.greps, a.runs, len(cpus), ",".join(map(str, cpus)), os.getloadavg()[0]))
            sides = [("molvek", a.molvek)] + ([("baseline", a.baseline)] if a.baseline else [])
            rows = {name: [] for name, _ in sides}
            for i in range(a.runs):
                rg_wall, rg_cpu = plain_rg(rg, root)
                for name, program in sides:
                    data = os.path.join(work, "data")
                    os.makedirs(data)
                    greps, _ = molvek_run(program, url, root, data)
                    shutil.rmtree(data)
                    os.makedirs(data)
                    _, cpu = molvek_run(program, single_url, root, data)
                    shutil.rmtree(data)
                    rows[name].append((greps[0] / rg_wall, cpu / rg_cpu))
                    later = " ".join("%.0f" % (g * 1000) for g in greps[1:])
                    print("  run %d %-8s: first grep %.0f ms, rg -l %.0f ms: %.2f x rg; later greps %s ms"
                          " (%.2f x the first); a one-grep process's CPU %.0f ms, rg's %.0f ms: %.2f x" %
                          (i + 1, name, greps[0] * 1000, rg_wall * 1000, greps[0] / rg_wall, later,
                           max(greps[1:], default=greps[0]) / greps[0], cpu * 1000, rg_cpu * 1000, cpu / rg_cpu))
            goal = goal_for(len(cpus))
            goal_text = "no goal on %d CPUs" % len(cpus) if goal is None else "goal at most %.2f" % goal
            for name, _ in sides:
                ratios = [r for r, _ in rows[name]]
                cpu_ratios = [c for _, c in rows[name]]
                median = statistics.median(ratios)
                verdict = "" if goal is None or name != "molvek" else (": met" if median <= goal else ": NOT met")
                print("  %s: first grep over rg -l, median %.2f (%.2f-%.2f; %s%s); by CPU, median %.2f"
                      " (%.2f-%.2f)" % (name, median, min(ratios), max(ratios), goal_text, verdict,
                                        statistics.median(cpu_ratios), min(cpu_ratios), max(cpu_ratios)))
            shutil.rmtree(root)
    finally:
        for p in (server, single):
            p.stdin.close()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
