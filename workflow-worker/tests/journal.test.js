// The worker's journal client against a recording host, and the driver's host-free rules.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { bundle } = require('./helpers');
const w = require(bundle);

// A host that answers the snapshot with `snap` and each commit with the next sequence.
function host(snap, answer) {
  const calls = [];
  let events = (snap && snap.events ? snap.events.length : 0);
  const call = (op, data) => {
    calls.push({ op, data: structuredClone(data) });
    if (op === 'journal-snapshot') return snap;
    if (op === 'journal-commit') {
      const appended = data.ops.filter((o) => o.method === 'appendEvent').length;
      const seq = appended ? events + appended - 1 : events - 1;
      events += appended;
      return answer ? answer(seq) : { sequence: seq };
    }
    if (op === 'journal-events') return [{ sequence: 9 }];
    throw new Error('unexpected ' + op);
  };
  return { calls, call };
}

const run = { runId: 'r1', caps: { maxConcurrency: 4 }, spentTokens: 0, status: 'running' };

test('a snapshot without a run record loads no run, and its events come before the created run\'s; one of 5 events continues at 5', () => {
  const empty = host({ run: null, actors: [{ runId: 'r1', siteId: 'actor#1', ordinal: 0 }], nodes: [], events: [{ event: { type: 'x' }, timeCreated: 1 }] });
  const c0 = new w.JournalClient('r1', empty.call);
  assert.equal(c0.getRun('r1'), undefined);
  assert.deepEqual(c0.listActors('r1'), []);
  assert.deepEqual(c0.listEvents('r1'), []);
  assert.deepEqual(c0.pending, []);
  // The host's event comes first once the run is created: the next one is its sequence 1.
  c0.createRun(run);
  assert.deepEqual(c0.appendEvent('r1', { type: 'run-started' }), { sequence: 1 });
  assert.deepEqual(c0.listEvents('r1').map((e) => e.event.type), ['x', 'run-started']);

  const events = [0, 1, 2, 3, 4].map((i) => ({ event: { type: 'e', i }, timeCreated: 100 + i }));
  const h = host({ run, actors: [], nodes: [], events });
  const c = new w.JournalClient('r1', h.call);
  assert.deepEqual(c.listEvents('r1').map((e) => [e.sequence, e.timeCreated]), [[0, 100], [1, 101], [2, 102], [3, 103], [4, 104]]);
  assert.deepEqual(c.pending, []);
  const reply = c.appendEvent('r1', { type: 'next' });
  assert.equal(reply.sequence, 5);
  assert.equal(c.committedSequence, 5);

  const wrong = new w.JournalClient('r1', host({ run, actors: [], nodes: [], events }, () => ({ sequence: 4 })).call);
  assert.throws(() => wrong.appendEvent('r1', { type: 'next' }), { message: 'Committed workflow sequence mismatch' });
  assert.equal(wrong.listEvents('r1').length, 6);
});

test('changes wait for the next event or flush and reach the host in order', () => {
  const h = host({ run, actors: [], nodes: [], events: [] });
  const c = new w.JournalClient('r1', h.call);
  c.putNode({ runId: 'r1', siteId: 'ask#1', ordinal: 0, kind: 'ask', status: 'running' });
  c.putNode({ runId: 'r1', siteId: 'ask#1', ordinal: 0, kind: 'ask', status: 'completed', result: 'x' });
  c.updateRunUsage('r1', 12);
  assert.equal(h.calls.length, 1);
  assert.equal(c.getNode('r1', 'ask#1', 0).status, 'completed');
  assert.equal(c.listNodes('r1').length, 1);
  c.appendEvent('r1', { type: 'node-completed' });
  assert.deepEqual(h.calls[1].data.ops.map((o) => [o.method, o.args[0].status ?? o.args[1]]), [
    ['putNode', 'running'],
    ['putNode', 'completed'],
    ['updateRunUsage', 12],
    ['appendEvent', { type: 'node-completed' }],
  ]);
  assert.equal(c.flush(), undefined);
  assert.equal(h.calls.length, 2);

  // Reads return copies.
  c.getRun('r1').status = 'mutated';
  assert.equal(c.getRun('r1').status, 'running');

  // Listing with options flushes first and stays in the run's scope.
  c.updateRunCaps('r1', { maxConcurrency: 2 });
  assert.deepEqual(c.listEvents('r1', { afterSequence: 0, limit: 5 }), [{ sequence: 9 }]);
  assert.deepEqual(h.calls.slice(2).map((x) => x.op), ['journal-commit', 'journal-events']);
  assert.deepEqual(h.calls[3].data, { run_id: 'r1', after_sequence: 0, limit: 5 });
  assert.throws(() => c.listEvents('r2', { limit: 1 }), { message: 'journal scope mismatch' });
});

test('an event appended later waits for the next commit and is announced after it, in order', () => {
  const h = host({ run, actors: [], nodes: [], events: [] });
  const c = new w.JournalClient('r1', h.call);
  const shown = [];
  const announce = (what) => () => shown.push([what, c.committedSequence, h.calls.length]);
  assert.equal(c.appendEventLater('r1', { type: 'a' }, announce('a')).sequence, 0);
  c.appendEventLater('r1', { type: 'b' }, announce('b'));
  assert.equal(h.calls.length, 1);
  assert.deepEqual(shown, []);
  // A batch that ends with an event: the host's sequence is checked and both are shown after it.
  assert.equal(c.appendEvent('r1', { type: 'c' }).sequence, 2);
  assert.deepEqual(h.calls[1].data.ops.map((o) => o.args[1].type), ['a', 'b', 'c']);
  assert.deepEqual(shown, [['a', 2, 2], ['b', 2, 2]]);
  // A batch that ends with another change still counts its event as committed.
  c.appendEventLater('r1', { type: 'd' }, announce('d'));
  c.putNode({ runId: 'r1', siteId: 'world-read#1', ordinal: 1, status: 'completed' });
  c.flush();
  assert.deepEqual(shown.slice(2), [['d', 3, 3]]);
  // A failed commit shows nothing and keeps everything for the next one.
  let fail = true;
  const f = new w.JournalClient('r1', (op, data) => {
    if (op === 'journal-snapshot') return { run };
    if (fail) throw new Error('Core connection closed before journal commit');
    return { sequence: data.ops.length - 1 };
  });
  const late = [];
  f.appendEventLater('r1', { type: 'a' }, () => late.push('a'));
  assert.throws(() => f.flush(), { message: 'Core connection closed before journal commit' });
  assert.deepEqual([late, f.pending.length], [[], 1]);
  fail = false;
  f.flush();
  assert.deepEqual(late, ['a']);
});

test('a failed commit keeps its operations pending; journal errors queue nothing', () => {
  let fail = true;
  const c = new w.JournalClient('r1', (op) => {
    if (op === 'journal-snapshot') return { run };
    if (fail) throw new Error('Core connection closed before journal commit');
    return { sequence: 0 };
  });
  c.updateRunUsage('r1', 5);
  assert.throws(() => c.appendEvent('r1', { type: 'a' }), { message: 'Core connection closed before journal commit' });
  assert.equal(c.pending.length, 2);
  fail = false;
  c.flush();
  assert.equal(c.pending.length, 0);

  assert.throws(() => c.putActor({ runId: 'nope', siteId: 'actor#1', ordinal: 0 }), { message: 'journal: unknown run nope' });
  assert.throws(() => c.createRun({ runId: 'r1' }), { message: 'journal: run r1 already exists' });
  assert.equal(c.pending.length, 0);
});

test('status changes clear or keep the settlement members', () => {
  const j = new w.MemoryJournal();
  j.createRun({ runId: 'r', status: 'running' });
  j.updateRunStatus('r', 'errored', { failure: { code: 'X' }, stopReason: 'user', supersededBy: 'r2', result: 1 });
  assert.deepEqual(j.getRun('r'), { runId: 'r', status: 'errored', failure: { code: 'X' }, stopReason: 'user', supersededBy: 'r2', result: 1 });
  j.updateRunStatus('r', 'stopped', {});
  assert.deepEqual(j.getRun('r'), { runId: 'r', status: 'stopped', result: 1 });
  j.updateRunStatus('r', 'errored', { failure: { code: 'Y' } });
  j.updateRunStatus('r', 'running');
  assert.deepEqual(j.getRun('r'), { runId: 'r', status: 'running' });
  assert.deepEqual(j.listEvents('unknown'), []);
  assert.equal(j.appendEvent('r', { type: 'a' }, 7).timeCreated, 7);
});

test('driver: stable actor sessions and an untyped submit rejected at once', async () => {
  const id = w.actorSessionId('run-1', 'actor#2', 3);
  assert.match(id, /^wf-[0-9a-f]{24}$/);
  assert.equal(id, w.actorSessionId('run-1', 'actor#2', 3));
  assert.notEqual(id, w.actorSessionId('run-1', 'actor#2', 4));
  const h = host({ run: null });
  const d = new w.WorkerDriver('run-1', {}, undefined, h.call);
  assert.deepEqual(await d.createActorSession({ siteId: 'actor#2', ordinal: 3 }, 'be brief'), { id });
  assert.deepEqual(await d.submit('ask#1@0', { a: 1 }), { kind: 'reject', violations: [] });
  assert.equal(w.NUDGE_LINE, '必须调用 submit_result 提交结构化结果。');
});
