// The worker's line transport against a test host on its pipes.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startWorker } = require('./helpers');

const harness = path.join(__dirname, 'harness.js');
const validation = { op: 'start', data: { script: 'return 1;', validate_only: true, completion_policy: null, delivery_from: null } };

test('a validation start writes exactly one line, then the worker ends with its input', async () => {
  for (const [start, event] of [
    [validation, 'validated'],
    [{ op: 'start', data: { script: 'const x: number = "a";', validate_only: true } }, 'diagnostics'],
    [{ op: 'start', data: { script: 'return 1;', validate_only: true, delivery_from: 'run-1' } }, 'validated'],
  ]) {
    const w = startWorker();
    w.send(start);
    assert.equal((await w.line(1)).event, event);
    w.close();
    assert.equal(await w.exited, 0);
    assert.equal(w.lines.length, 1, w.lines.join('\n'));
  }
});

test('lines that are not JSON are fatal; unknown replies and early driver messages are ignored', async () => {
  for (const [bad, message] of [
    ['', /^Error: Unexpected end of JSON input$/],
    ['not json', /^Error: Unexpected token .* is not valid JSON$/],
    ['{"op":', /^Error: .*JSON/],
  ]) {
    const w = startWorker();
    w.send(bad);
    const l = await w.line(1);
    assert.equal(l.event, 'fatal');
    assert.match(l.data.message, message);
    w.close();
    await w.exited;
    assert.equal(w.lines.length, 1);
  }
  const w = startWorker();
  w.send({ id: 99, value: 1 });
  w.send({ id: 'submit-x', op: 'submit', data: { instance: 'ask#1@0', value: {} } });
  w.send({ op: 'ask-stats', data: { instance: 'ask#1@0', tokens: 1 } });
  w.send('null');
  w.send('[1]');
  w.send(validation);
  assert.equal((await w.line(1)).event, 'validated');
  w.close();
  await w.exited;
  assert.equal(w.lines.length, 1);
});

test('blocking calls: value, error, closed input and the deadline', async () => {
  const w = startWorker(harness, { HARNESS_CALL_MS: '300' });
  w.send({ op: 'call-sync', data: { op: 'journal-commit', data: { run_id: 'r', ops: [] } } });
  const req = await w.line(1);
  assert.deepEqual(req, { id: -1, op: 'journal-commit', data: { run_id: 'r', ops: [] } });
  w.send({ id: -1, value: { sequence: 3 } });
  assert.deepEqual(await w.line(2), { outcome: 'value', value: { sequence: 3 } });

  w.send({ op: 'call-sync', data: { op: 'journal-events', data: { run_id: 'r' } } });
  assert.equal((await w.line(3)).id, -2);
  w.send({ error: 'disk full', id: -2 });
  assert.deepEqual(await w.line(4), { outcome: 'error', message: 'disk full' });

  // Not answered in time (the harness shortens the 30 s deadline).
  w.send({ op: 'call-sync', data: { op: 'journal-snapshot', data: { run_id: 'r' } } });
  assert.equal((await w.line(5)).id, -3);
  assert.deepEqual(await w.line(6), { outcome: 'error', message: 'Core journal commit acknowledgement timed out' });
  // The late answer to it is no reply to anything waiting: it goes to the dispatcher.
  w.send({ id: -3, value: 1 });

  w.send({ op: 'call-sync', data: { op: 'journal-commit', data: { run_id: 'r', ops: [] } } });
  assert.equal((await w.line(7)).id, -4);
  await w.line(7);
  w.close();
  assert.deepEqual(await w.line(8), { outcome: 'error', message: 'Core connection closed before journal commit' });
  assert.deepEqual(await w.line(9), { outcome: 'event', event: 'transport-closed' });
  assert.equal(await w.exited, 0);
});

test('promise calls are matched by id; an empty error text is a success', async () => {
  const w = startWorker(harness);
  w.send({ op: 'call-async', data: { op: 'world', data: { op: 'glob' } } });
  w.send({ op: 'call-async', data: { op: 'ask', data: {} } });
  w.send({ op: 'call-async', data: { op: 'artifact', data: {} } });
  const ids = [(await w.line(1)).id, (await w.line(2)).id, (await w.line(3)).id];
  assert.deepEqual(ids, [1, 2, 3]);
  w.send({ id: 7, value: 'nobody' });
  w.send({ id: 2, error: 'no model' });
  w.send({ id: 3, error: '', value: 'fine' });
  w.send({ id: 1, value: ['a'] });
  assert.deepEqual(await w.line(4), { outcome: 'error', message: 'no model' });
  assert.deepEqual(await w.line(5), { outcome: 'value', value: 'fine' });
  assert.deepEqual(await w.line(6), { outcome: 'value', value: ['a'] });
  w.close();
  await w.exited;
});
