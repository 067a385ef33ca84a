#!/usr/bin/env node
// A stand-in for the divud app-server, written for the tests on npm json-rpc-2.0: one JSON-RPC
// object per line on standard input and output. FAKE_DIVUD_LOG records the arguments and
// every message read; FAKE_DIVUD_SCRIPT (a JSON object) shapes the answers:
//   account        the "account/read" result
//   threadError    "thread/start" and "thread/resume" fail with this rpc error message
//   threadId       the id "thread/start" answers (default "thr-1")
//   turn           steps run once "turn/start" has been answered:
//     {"notify": method, "params": p}   a notification
//     {"request": method, "params": p}  a request to the client; its answer is logged
//     {"raw": text}                     a line as it stands
//     {"wait": method}                  wait until a message with that method was read
//     {"stderr": text} / {"exit": code} / {"spawn": true}
'use strict';
const fs = require('fs');
const { spawn } = require('child_process');
const { JSONRPCServer, JSONRPCClient, JSONRPCServerAndClient, JSONRPCErrorException } = require('json-rpc-2.0');

const args = process.argv.slice(2);
const log = (obj) => {
  if (process.env.FAKE_DIVUD_LOG) fs.appendFileSync(process.env.FAKE_DIVUD_LOG, JSON.stringify(obj) + '\n');
};
if (args[0] === '--version') {
  process.stdout.write('divud-cli ' + (process.env.FAKE_DIVUD_VERSION || '0.9.1') + '\n');
  process.exit(0);
}
log({ argv: args, cwd: process.cwd() });
const script = JSON.parse(process.env.FAKE_DIVUD_SCRIPT || '{}');
const send = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const rpc = new JSONRPCServerAndClient(new JSONRPCServer(), new JSONRPCClient((req) => { send(req); }));

const seen = [];
let waiters = [];
const arrived = (method) => { seen.push(method); const w = waiters; waiters = []; w.forEach((f) => f()); };
const waitFor = (method) => new Promise((resolve) => {
  const check = () => { if (seen.includes(method)) resolve(); else waiters.push(check); };
  check();
});

rpc.addMethod('initialize', () => ({ userAgent: 'fake' }));
rpc.addMethod('initialized', () => {});
rpc.addMethod('account/read', () => (script.account !== undefined ? script.account : { account: { type: ' chatgpt ', planType: 'plus' } }));
const thread = (p) => {
  if (script.threadError) throw new JSONRPCErrorException(script.threadError, -32000);
  return { thread: { id: p.threadId || script.threadId || 'thr-1' } };
};
rpc.addMethod('thread/start', thread);
rpc.addMethod('thread/resume', thread);
rpc.addMethod('turn/start', () => {
  setImmediate(runTurn);
  return { turn: { id: 'turn-1' } };
});
rpc.addMethod('turn/interrupt', () => ({}));
// Two calls whose replies leave in the opposite order.
rpc.addMethod('test/first', async () => { await waitFor('test/second'); return { which: 'first' }; });
rpc.addMethod('test/second', () => ({ which: 'second' }));
rpc.addMethod('test/fail', () => { throw new JSONRPCErrorException('bad thing', 42); });
// Lines written as they stand before the answer.
rpc.addMethod('test/raw', ({ lines }) => { lines.forEach((l) => process.stdout.write(l + '\n')); return {}; });
// Ends the server while the call waits.
rpc.addMethod('test/exit', ({ code, stderr }) => { if (stderr) process.stderr.write(stderr); process.exit(code); });

async function runTurn() {
  for (const step of script.turn || []) {
    if (step.notify) rpc.notify(step.notify, step.params);
    else if (step.request) {
      try {
        log({ answer: step.request, result: await rpc.request(step.request, step.params) });
      } catch (e) {
        log({ answer: step.request, error: { code: e.code, message: e.message } });
      }
    } else if (step.raw !== undefined) process.stdout.write(step.raw + '\n');
    else if (step.wait) await waitFor(step.wait);
    else if (step.stderr !== undefined) process.stderr.write(step.stderr);
    else if (step.spawn) log({ child: spawn('sleep', ['300'], { stdio: 'ignore' }).pid });
    else if (step.exit !== undefined) process.exit(step.exit);
  }
}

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
    if (msg.method) arrived(msg.method);
    rpc.receiveAndSend(msg).catch(() => {});
  }
});
process.stdin.on('end', () => { log({ eof: true }); process.exit(0); });
if (script.startExit !== undefined) { process.stderr.write('cannot start\n'); process.exit(script.startExit); }
