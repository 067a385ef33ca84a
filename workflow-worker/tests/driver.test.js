// The WorkerDriver over the real transport against a test host.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startWorker } = require('./helpers');

const harness = path.join(__dirname, 'driver-harness.js');

// A harness whose driver for run-1 has loaded an empty journal; pendingReadMs as given.
async function driverOf(pendingReadMs) {
  const w = startWorker(harness, { HARNESS_PENDING_READ_MS: pendingReadMs });
  let n = 0;
  const next = () => w.line(++n);
  const drive = (method, ...args) => w.send({ op: 'drive', data: { method, args } });
  drive('create', 'run-1');
  assert.deepEqual(await next(), { id: -1, op: 'journal-snapshot', data: { run_id: 'run-1' } });
  w.send({ id: -1, value: { run: { runId: 'run-1', status: 'running' }, actors: [], nodes: [], events: [] } });
  return { w, next, drive };
}

test('asks, submits, cancels and world reads go through the host in order', async () => {
  // A read waits for the next commit however long it takes.
  const { w, next, drive } = await driverOf('3600000');

  drive('createActorSession', { siteId: 'actor#1', ordinal: 0 }, 'be brief');
  const session = (await next()).value;
  assert.match(session.id, /^wf-[0-9a-f]{24}$/);

  const message = { instructions: 'do it', typed: true, schema: { type: 'object' } };
  drive('startAsk', session, 'ask#1@0', message);
  const ask = await next();
  assert.deepEqual(ask, { id: 1, op: 'ask', data: { session_id: session.id, instance: { siteId: 'ask#1', ordinal: 0 }, message, persona: 'be brief' } });

  // A submit waits for the engine's verdict; a nudge asks again with the extra line.
  drive('submit', 'ask#1@0', { a: 1 });
  assert.deepEqual(await next(), { callback: 'askSubmitAttempted', instance: 'ask#1@0', arg: { a: 1 } });
  drive('respondToSubmit', 'ask#1@0', { kind: 'nudge' });
  const again = await next();
  assert.equal(again.id, 2);
  assert.equal(again.data.message.instructions, 'do it\n必须调用 submit_result 提交结构化结果。');
  assert.deepEqual(await next(), { resolved: 'submit', value: { kind: 'reject', violations: [] } });
  drive('submit', 'ask#1@0', { a: 2 });
  assert.deepEqual(await next(), { callback: 'askSubmitAttempted', instance: 'ask#1@0', arg: { a: 2 } });
  drive('respondToSubmit', 'ask#1@0', { kind: 'accept' });
  assert.deepEqual(await next(), { resolved: 'submit', value: { kind: 'accept' } });

  // The first ask's late reply is ignored (it was replaced); the second one ends the turn.
  w.send({ id: 1, value: { final_text: 'stale' } });
  w.send({ id: 2, value: { final_text: 'done', stats: { tokens: 3 } } });
  assert.deepEqual(await next(), { callback: 'askStats', instance: 'ask#1@0', arg: { tokens: 3 } });
  assert.deepEqual(await next(), { callback: 'askTurnEnded', instance: 'ask#1@0', arg: 'done' });

  // A failed ask is a DriverError of that ask.
  drive('startAsk', session, 'ask#1@1', { instructions: 'x' });
  assert.equal((await next()).id, 3);
  w.send({ id: 3, error: 'model unavailable' });
  assert.deepEqual(await next(), { callback: 'askFailed', instance: 'ask#1@1', arg: { name: 'WorkflowError', code: 'DriverError', message: 'model unavailable' } });

  // Cancelling rejects a waiting submit and tells the host, live ask or not.
  drive('startAsk', session, 'ask#1@2', { instructions: 'y', typed: true });
  assert.equal((await next()).id, 4);
  drive('submit', 'ask#1@2', 5);
  assert.equal((await next()).callback, 'askSubmitAttempted');
  drive('cancelAsk', 'ask#1@2');
  const two = [await next(), await next()];
  assert.deepEqual(two.find((l) => l.event), { event: 'cancel-ask', data: { instance: { siteId: 'ask#1', ordinal: 2 } } });
  assert.deepEqual(two.find((l) => l.resolved), { resolved: 'submit', value: { kind: 'reject', violations: [] } });
  w.send({ id: 4, value: { final_text: 'late' } });
  drive('cancelAsk', 'ask#9@0');
  assert.deepEqual(await next(), { event: 'cancel-ask', data: { instance: { siteId: 'ask#9', ordinal: 0 } } });

  // A read is requested at once; its start commits with the next commit (here the flush
  // before an ask) and is shown after it. A command is committed and shown before it runs.
  const progress = (ordinal, operation) => ({ type: 'world-progress', instance: { siteId: 'world-read#1', ordinal }, operation });
  drive('executeWorldRead', 'glob', ['*.ts'], 'world-read#1@0');
  assert.deepEqual(await next(), { id: 5, op: 'world', data: { op: 'glob', args: ['*.ts'], instance: { siteId: 'world-read#1', ordinal: 0 } } });
  w.send({ id: 5, value: ['a.ts'] });
  assert.deepEqual(await next(), { resolved: 'executeWorldRead', value: ['a.ts'] });
  drive('startAsk', session, 'ask#1@3', { instructions: 'z' });
  const commit = await next();
  assert.equal(commit.op, 'journal-commit');
  assert.deepEqual(commit.data.ops, [{ method: 'appendEvent', args: ['run-1', progress(0, 'glob')] }]);
  w.send({ id: commit.id, value: { sequence: 0 } });
  assert.deepEqual(await next(), { event: 'workflow', data: progress(0, 'glob'), sequence: 0 });
  assert.equal((await next()).id, 6);
  drive('executeWorldRead', 'run', ['ls'], 'world-read#1@1');
  const ran = await next();
  assert.deepEqual(ran.data.ops, [{ method: 'appendEvent', args: ['run-1', progress(1, 'run')] }]);
  w.send({ id: ran.id, value: { sequence: 1 } });
  assert.deepEqual(await next(), { event: 'workflow', data: progress(1, 'run'), sequence: 1 });
  assert.equal((await next()).op, 'world');
  w.close();
  await w.exited;
});

test('a read the host does not answer soon is committed and shown on its own', async () => {
  const { w, next, drive } = await driverOf('1');
  const event = { type: 'world-progress', instance: { siteId: 'world-read#1', ordinal: 0 }, operation: 'read' };
  drive('executeWorldRead', 'read', ['a.txt'], 'world-read#1@0');
  assert.equal((await next()).op, 'world');
  const commit = await next();
  assert.deepEqual(commit.data.ops, [{ method: 'appendEvent', args: ['run-1', event] }]);
  w.send({ id: commit.id, value: { sequence: 0 } });
  assert.deepEqual(await next(), { event: 'workflow', data: event, sequence: 0 });
  w.send({ id: 1, value: 'text' });
  assert.deepEqual(await next(), { resolved: 'executeWorldRead', value: 'text' });
  w.close();
  await w.exited;
});
