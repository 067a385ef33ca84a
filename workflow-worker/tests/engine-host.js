// A fake molvek for the run-engine tests: it keeps the run's journal across worker processes
// (so a second process resumes the first one's run) and answers asks, world reads and artifact
// publications through handlers of the test.
'use strict';
const path = require('node:path');
const { startWorker, bundle } = require('./helpers');
const { MemoryJournal } = require(bundle);

const harness = path.join(__dirname, 'engine-harness.js');

// The wire names a node instance {siteId, ordinal}; the tests read it as its label.
const label = (i) => (i !== null && typeof i === 'object' && typeof i.siteId === 'string' ? `${i.siteId}@${i.ordinal}` : i);
const labelled = (o) => {
  if (o === null || typeof o !== 'object') return o;
  const c = { ...o };
  if ('instance' in c) c.instance = label(c.instance);
  if ('actor' in c) c.actor = label(c.actor);
  return c;
};

class FakeHost {
  constructor(runId = 'run-1') {
    this.runId = runId;
    this.journal = new MemoryJournal();
    this.commits = 0;
  }

  // Starts a worker that runs the program (a function of engine, post, params) and serves its
  // requests until the program is done and the engine settled, or until `until` says so.
  run(program, { options = {}, params, onAsk, onWorld, onArtifact, until } = {}) {
    const w = startWorker(harness);
    const lines = [];
    const asks = [];
    const submits = new Map();
    let submitId = 1000000;
    let finish;
    const finished = new Promise((resolve) => (finish = resolve));
    const view = {
      lines,
      asks,
      outs: () => lines.filter((l) => l.out !== undefined).map((l) => l.out),
      events: () => lines.filter((l) => l.event === 'workflow').map((l) => labelled(l.data)),
      rawEvents: () => lines.filter((l) => l.event === 'workflow').map((l) => l.data),
      cancels: () => lines.filter((l) => l.event === 'cancel-ask').map((l) => label(l.data.instance)),
      // A submit_result call of the model during an ask's turn; resolves with the verdict.
      submit: (instance, value) =>
        new Promise((resolve) => {
          const id = ++submitId;
          submits.set(id, resolve);
          w.send({ op: 'submit', id, data: { instance, value } });
        }),
      reply: (id, value) => w.send({ id, value }),
      send: (msg) => w.send(msg),
      fail: (id, error) => w.send({ id, error }),
      kill: () => w.child.kill('SIGKILL'),
    };
    const reply = (id, p) =>
      Promise.resolve(p).then(
        (value) => value !== undefined && w.send(value && value.error ? { id, error: value.error } : { id, value }),
        (e) => w.send({ id, error: e.message }),
      );
    const onLine = (l) => {
      lines.push(l);
      if (l.op === 'journal-snapshot') {
        const j = this.journal;
        const run = j.getRun(this.runId);
        w.send({ id: l.id, value: run ? { run, actors: j.listActors(this.runId), nodes: j.listNodes(this.runId), events: j.listEvents(this.runId) } : {} });
      } else if (l.op === 'journal-commit') {
        this.commits++;
        let last;
        for (const op of l.data.ops) {
          const r = this.journal[op.method](...op.args);
          if (op.method === 'appendEvent') last = r.sequence;
        }
        w.send({ id: l.id, value: last !== undefined ? { sequence: last } : {} });
      } else if (l.op === 'ask') {
        const a = { ...l, data: labelled(l.data) };
        asks.push(a);
        reply(l.id, onAsk ? onAsk(a.data, view, l.id) : { final_text: 'ok' });
      } else if (l.op === 'world') reply(l.id, onWorld ? onWorld(labelled(l.data), view, l.id) : null);
      else if (l.op === 'artifact') reply(l.id, onArtifact ? onArtifact(l.data, view, l.id) : { id: l.data.id, version: l.data.version, kind: l.data.op });
      else if (typeof l.id === 'number' && submits.has(l.id)) {
        submits.get(l.id)(l.value);
        submits.delete(l.id);
      } else if (l.threw || l.programFailed || l.done) finish();
      if (until && until(l, view)) finish();
    };
    (async () => {
      for (let n = 1; ; n++) {
        const l = await Promise.race([w.line(n), w.exited.then(() => null)]);
        if (!l) return finish();
        onLine(l);
      }
    })();
    w.send({ op: 'program', data: { source: program.toString(), params, options: { runId: this.runId, caps: { maxConcurrency: 4 }, completionPolicy: 'result_only', askSpecs: {}, ...options } } });
    return finished.then(async () => {
      w.close();
      w.child.kill('SIGKILL');
      await w.exited;
      const failed = lines.find((l) => l.programFailed);
      if (failed) throw new Error(failed.programFailed);
      return view;
    });
  }

  events() {
    return this.journal.listEvents(this.runId).map((e) => labelled(e.event));
  }
}

module.exports = { FakeHost };
