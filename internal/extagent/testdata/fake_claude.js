#!/usr/bin/env node
// A stand-in for the claude program, written for the tests: it speaks the stream-json line
// protocol the runner drives. FAKE_CLAUDE_LOG records the arguments and every line read;
// FAKE_CLAUDE_SCRIPT is a JSON list of steps run in order:
//   {"out": value}            print value as one JSON line ("$SESSION" in strings: the session id)
//   {"raw": text}             print text as it stands
//   {"wait": type}            wait for a line read whose "type" (or request subtype) is that
//   {"stderr": text}          write text to standard error
//   {"stderrBig": n}          write n bytes of "e" to standard error, then "END"
//   {"spawn": true}           start a long sleep in the same process group, its pid logged
//   {"big": n}                print n bytes of "x" without a line feed
//   {"exit": code}            exit with that code
//   {"stubborn": true}        from here on ignore SIGTERM and the end of input
//   {"setsid": true}          start a long sleep in a session of its own that keeps standard
//                             output open, its pid logged
//   {"orphan": true}          start a long sleep through a shell that exits at once, in a
//                             session of its own, so that the sleep passes to the reaper; its
//                             pid logged
//   {"parent": signal}        send its parent (the reaper it runs under) that signal
//   {"kill": pid, "signal": s} send that signal to that pid (an error is ignored)
//   {"restop": true}          from here on send its parent SIGSTOP every 10 ms
//   {"run": [program, ...]}   start that program detached in a session of its own
//   {"write": [file, text]}   write text to file (a relative name: in its working folder), as
//                             a Write it was allowed does
//   {"hopper": fifo}          start six lines of processes that each fork and exit at once in
//                             a session of their own, all holding the FIFO open for writing
//   {"deltas": n, "size": b}  print n text-delta stream events of b bytes each
//   {"failed": n, "errors": k} print a failed result whose text is n bytes of "r", or (n 0)
//                             whose errors are k texts of 1 MiB of "e"
// Without an exit step it stays until its input closes.
'use strict';
const fs = require('fs');
const { spawn } = require('child_process');

const args = process.argv.slice(2);
const log = (obj) => {
  if (process.env.FAKE_CLAUDE_LOG) fs.appendFileSync(process.env.FAKE_CLAUDE_LOG, JSON.stringify(Object.assign(obj, { t: Date.now() })) + '\n');
};
if (args[0] === '--version') {
  process.stdout.write((process.env.FAKE_CLAUDE_VERSION || '2.1.3') + ' (Claude Code)\n');
  process.exit(0);
}
if (args[0] === 'auth') {
  const mode = process.env.FAKE_CLAUDE_AUTH || 'in';
  if (mode === 'in') {
    process.stdout.write(JSON.stringify({ loggedIn: true, authMethod: '', apiProvider: 'firstParty', subscriptionType: ' max ' }) + '\n');
    process.exit(0);
  }
  if (mode === 'out') {
    process.stdout.write(JSON.stringify({ loggedIn: false }) + '\n');
    process.exit(1);
  }
  process.stderr.write('no auth here\n');
  process.exit(3);
}

log({ argv: args, cwd: process.cwd(), pid: process.pid });
const script = JSON.parse(process.env.FAKE_CLAUDE_SCRIPT || '[]');
let session = '';
for (let i = 0; i < args.length; i++) if (args[i] === '--session-id' || args[i] === '--resume') session = args[i + 1];

const seen = [];
let waiter = null;
let buf = '';
process.stdin.on('data', (chunk) => {
  buf += chunk.toString();
  let nl;
  while ((nl = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, nl);
    buf = buf.slice(nl + 1);
    if (!line.trim()) continue;
    const msg = JSON.parse(line);
    log({ read: msg });
    seen.push(msg);
    if (waiter) waiter();
  }
});
let stubborn = false;
process.stdin.on('end', () => {
  log({ eof: true });
  if (!stubborn) process.exit(0);
});

const kindOf = (m) => [m.type, m.request && m.request.subtype].filter(Boolean);
function waitFor(type) {
  return new Promise((resolve) => {
    const check = () => {
      const idx = seen.findIndex((m) => kindOf(m).includes(type));
      if (idx >= 0) {
        seen.splice(idx, 1);
        waiter = null;
        resolve();
      } else {
        waiter = check;
      }
    };
    check();
  });
}
const subst = (v) => JSON.parse(JSON.stringify(v).split('$SESSION').join(session));
const write = (text) => new Promise((resolve) => { if (process.stdout.write(text)) resolve(); else process.stdout.once('drain', resolve); });

(async () => {
  await waitFor('user');
  for (const step of script) {
    if (step.out !== undefined) await write(JSON.stringify(subst(step.out)) + '\n');
    else if (step.raw !== undefined) await write(step.raw);
    else if (step.wait !== undefined) await waitFor(step.wait);
    else if (step.stderr !== undefined) process.stderr.write(step.stderr);
    else if (step.stderrBig !== undefined) {
      const piece = 'e'.repeat(1 << 16);
      for (let n = 0; n < step.stderrBig; n += piece.length) {
        if (!process.stderr.write(piece)) await new Promise((r) => process.stderr.once('drain', r));
      }
      await new Promise((r) => process.stderr.write('END\n', r));
    }
    else if (step.spawn) log({ child: spawn('sleep', ['300'], { stdio: 'ignore' }).pid });
    else if (step.stubborn) {
      stubborn = true;
      process.on('SIGTERM', () => log({ term: true }));
      setInterval(() => {}, 1 << 30);
    } else if (step.setsid) log({ child: spawn('setsid', ['sleep', '300'], { stdio: ['ignore', 'inherit', 'ignore'] }).pid });
    else if (step.orphan) {
      const out = require('child_process').execFileSync('setsid', ['sh', '-c', 'sleep 300 >/dev/null 2>&1 & echo $!']);
      log({ orphan: Number(String(out).trim()) });
    } else if (step.hopper !== undefined) {
      const hop = 'import os, sys\nfd = os.open(sys.argv[1], os.O_WRONLY)\nfor line in range(6):\n' +
        '    if os.fork() == 0:\n        while True:\n            os.setsid()\n            if os.fork() != 0: os._exit(0)\n';
      require('child_process').execFileSync('python3', ['-c', hop, step.hopper], { stdio: 'ignore' });
      log({ hopper: step.hopper });
    } else if (step.parent !== undefined) process.kill(process.ppid, step.parent);
    else if (step.kill !== undefined) {
      try { process.kill(step.kill, step.signal); } catch (e) { log({ killError: e.code }); }
    } else if (step.restop) setInterval(() => { try { process.kill(process.ppid, 'SIGSTOP'); } catch (e) {} }, 10);
    else if (step.run !== undefined) spawn(step.run[0], step.run.slice(1), { stdio: 'ignore', detached: true }).unref();
    else if (step.write !== undefined) fs.writeFileSync(step.write[0], step.write[1]);
    else if (step.deltas !== undefined) {
      const text = 'd'.repeat(step.size);
      for (let i = 0; i < step.deltas; i++) {
        await write(JSON.stringify({ type: 'stream_event', event: { type: 'content_block_delta', delta: { type: 'text_delta', text } } }) + '\n');
      }
    }
    else if (step.failed !== undefined) {
      const errors = Array.from({ length: step.errors || 0 }, () => 'e'.repeat(1 << 20));
      await write(JSON.stringify({ type: 'result', subtype: 'error_during_execution', is_error: true, result: 'r'.repeat(step.failed), errors }) + '\n');
    }
    else if (step.big !== undefined) {
      const piece = 'x'.repeat(1 << 20);
      for (let n = 0; n < step.big; n += piece.length) await write(piece);
    } else if (step.exit !== undefined) process.exit(step.exit);
  }
})();
