// The worker's side of the line protocol: an I/O thread that alone reads descriptor 0 and
// writes descriptor 1, blocking calls answered through a shared counter, and promise calls
// matched by id.
import { MessageChannel, MessagePort, Worker, receiveMessageOnPort } from 'node:worker_threads';
import { WorkflowError } from './workflow-error';

// The host's refusal of an operation its checked site does not allow: no error of the call, but
// the end of the run.
export const SITE_REFUSED_PREFIX = 'WORKFLOW_SITE_REFUSED';
export const isSiteRefusal = (e: unknown) => e instanceof WorkflowError && e.code === 'SiteRefused';

// pendingReadMs: how long a read's start may wait for the commit of its outcome before it is
// committed and shown alone (the driver's world reads): long enough for a read served at once,
// short enough that a person watching the run does not notice.
export const limits = { writeMs: 30000, callMs: 30000, pendingReadMs: 50 };

// Runs in the I/O thread. Lines reach the main thread's dispatcher through parentPort; replies
// to blocking calls go through the transferred port and bump the counter.
const IO_SOURCE = String.raw`
'use strict';
const { workerData, parentPort } = require('node:worker_threads');
const fs = require('node:fs');
const readline = require('node:readline');
const { port, signal, writeMs } = workerData;
const counter = new Int32Array(signal);
const outstanding = new Set();
const pause = new Int32Array(new SharedArrayBuffer(4));
function report(err) {
  parentPort.postMessage({ event: 'transport-error', data: { message: String(err && err.message !== undefined ? err.message : err) } });
}
function answer(msg) {
  port.postMessage(msg);
  Atomics.add(counter, 0, 1);
  Atomics.notify(counter, 0);
}
function writeLine(text) {
  const buf = Buffer.from(text + '\n', 'utf8');
  const start = Date.now();
  let off = 0;
  while (off < buf.length) {
    if (Date.now() - start >= writeMs) throw new Error('Core output pipe write timed out');
    try {
      off += fs.writeSync(1, buf, off, buf.length - off);
    } catch (e) {
      if (e && (e.code === 'EAGAIN' || e.code === 'EINTR')) { Atomics.wait(pause, 0, 0, 1); continue; }
      throw e;
    }
  }
}
parentPort.on('message', (m) => {
  if (m.close) { parentPort.close(); port.close(); process.exit(0); }
  if (typeof m.blockingId === 'number') outstanding.add(m.blockingId);
  try { writeLine(m.text); } catch (e) { report(e); }
});
const input = fs.createReadStream('', { fd: 0, autoClose: false });
input.on('error', (e) => report(e));
const rl = readline.createInterface({ input, crlfDelay: Infinity });
rl.on('line', (line) => {
  let msg;
  try { msg = JSON.parse(line); } catch (e) { report(e); return; }
  if (msg !== null && typeof msg === 'object' && typeof msg.id === 'number' && outstanding.has(msg.id)) {
    outstanding.delete(msg.id);
    answer(msg);
    return;
  }
  parentPort.postMessage(msg);
});
rl.on('close', () => {
  for (const id of outstanding) answer({ id, error: 'Core connection closed before journal commit' });
  outstanding.clear();
  parentPort.postMessage({ event: 'transport-closed' });
});
process.on('uncaughtException', (e) => report(e));
`;

let io: Worker | undefined;
let replyPort: MessagePort | undefined;
let counter: Int32Array | undefined;
let promiseId = 0;
let blockingId = 0;
// Blocking calls given up at their deadline: a late answer to one is dropped, not taken for the
// answer of a later call.
const abandoned = new Set<number>();
const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();

// Starts the I/O thread; every message it reads that is not a blocking reply goes to onMessage.
export function startTransport(onMessage: (msg: any) => void): void {
  if (io) throw new Error('transport already started');
  const signal = new SharedArrayBuffer(4);
  counter = new Int32Array(signal);
  const channel = new MessageChannel();
  replyPort = channel.port1;
  io = new Worker(IO_SOURCE, {
    eval: true,
    workerData: { port: channel.port2, signal, writeMs: limits.writeMs },
    transferList: [channel.port2],
    stdin: false,
    stdout: false,
    stderr: false,
  });
  io.on('message', onMessage);
  io.on('error', (e: Error) => onMessage({ event: 'transport-error', data: { message: e.message } }));
  io.on('exit', () => process.exit(process.exitCode ?? 0));
}

// Writes the remaining lines, then ends the I/O thread and with it the process.
export function closeTransport(): void {
  io?.postMessage({ close: true });
}

// Plain JSON data: toJSON applies and undefined members vanish, as on the wire.
function plain(message: unknown): string {
  return JSON.stringify(message) ?? 'null';
}

export function postLine(message: unknown): void {
  if (!io) throw new Error('transport not started');
  io.postMessage({ text: plain(message) });
}

export function callHostSync(op: string, data: unknown): any {
  if (!io || !counter || !replyPort) throw new Error('transport not started');
  const id = --blockingId;
  io.postMessage({ text: plain({ id, op, data }), blockingId: id });
  const deadline = Date.now() + limits.callMs;
  for (;;) {
    const seen = Atomics.load(counter, 0);
    const got = receiveMessageOnPort(replyPort);
    if (got) {
      const m = got.message;
      if (abandoned.delete(m.id)) continue;
      if (m.id !== id) throw new Error('Journal acknowledgement scope mismatch');
      if (m.error !== undefined && m.error !== null) throw new Error(String(m.error));
      return m.value;
    }
    const left = deadline - Date.now();
    if (left <= 0) {
      abandoned.add(id);
      throw new Error('Core journal commit acknowledgement timed out');
    }
    Atomics.wait(counter, 0, seen, left);
  }
}

export function callHostAsync(op: string, data: unknown): Promise<any> {
  const id = ++promiseId;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      postLine({ id, op, data });
    } catch (e) {
      pending.delete(id);
      reject(e);
    }
  });
}

// Settles a promise call from its reply; unknown ids are ignored. An empty error text counts
// as success.
export function settleReply(msg: any): void {
  if (msg === null || typeof msg !== 'object' || typeof msg.id !== 'number') return;
  const p = pending.get(msg.id);
  if (!p) return;
  pending.delete(msg.id);
  if (typeof msg.error === 'string' ? msg.error !== '' : msg.error !== undefined && msg.error !== null) {
    const text = String(msg.error);
    p.reject(text.startsWith(SITE_REFUSED_PREFIX) ? new WorkflowError('SiteRefused', text) : new Error(text));
  } else {
    p.resolve(msg.value);
  }
}
