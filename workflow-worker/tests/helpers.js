// Shared by the worker tests: the bundle under test and a line-oriented host on a worker's pipes.
'use strict';
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const bundle = process.env.MOLVEK_WORKER_BUNDLE;
if (!bundle) throw new Error('MOLVEK_WORKER_BUNDLE must name the built worker.cjs');

// A worker process (the bundle itself, or a harness script that loads it) with a host that
// reads its lines.
function startWorker(script = bundle, env = {}) {
  const child = spawn(process.execPath, [script], {
    cwd: path.dirname(bundle),
    env: { ...process.env, ELECTRON_RUN_AS_NODE: '1', ...env },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  const waiters = [];
  const rl = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
  rl.on('line', (l) => {
    if (process.env.WF_DEBUG) process.stderr.write('< ' + l + '\n');
    lines.push(l);
    while (waiters.length && waiters[0].n <= lines.length) waiters.shift().resolve();
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  // Once its output has ended no further line comes: a wait begun then fails. A wait already
  // pending is left to its test's own bound, since some tests race a line against the exit.
  let ended = false;
  rl.on('close', () => {
    ended = true;
  });
  return {
    child,
    lines,
    send(msg) {
      child.stdin.write((typeof msg === 'string' ? msg : JSON.stringify(msg)) + '\n');
    },
    // The n-th line (1-based) once it is there, parsed.
    async line(n) {
      if (lines.length < n && ended) throw new Error(`the worker's output ended after ${lines.length} lines`);
      if (lines.length < n) await new Promise((resolve, reject) => waiters.push({ n, resolve, reject }));
      return JSON.parse(lines[n - 1]);
    },
    close() {
      child.stdin.end();
    },
    exited,
  };
}

module.exports = { bundle, startWorker };
