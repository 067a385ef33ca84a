// A worker program that runs one test program against a RunEngine over the real transport and
// driver: {"op":"program"} carries the program's source, and the host answers like molvek.
'use strict';
const w = require(process.env.MOLVEK_WORKER_BUNDLE);
let driver;
let engine;
const forward = {};
for (const name of ['askStats', 'askTurnEnded', 'askFailed', 'askProgress', 'askWaiting', 'askExecuting', 'askSubmitAttempted']) {
  forward[name] = (instance, arg) => engine && engine[name](instance, arg);
}
const post = (msg) => w.postLine({ out: msg });
w.startTransport((msg) => {
  if (!msg || typeof msg !== 'object') return;
  if (msg.op === 'program') {
    const { source, options, params } = msg.data;
    try {
      driver = new w.WorkerDriver(options.runId, forward);
      engine = w.makeRunEngine({ ...options, driver, validate: w.validate });
    } catch (e) {
      w.postLine({ threw: { code: e.code, message: e.message, mismatch: e.mismatch } });
      return;
    }
    const program = new Function('return (' + source + ')')();
    Promise.resolve(program(engine, post, params)).then(
      () => w.postLine({ done: true }),
      (e) => w.postLine({ programFailed: String(e && e.stack) }),
    );
    return;
  }
  if (msg.op === 'submit') {
    driver.submit(msg.data.instance, msg.data.value).then((verdict) => w.postLine({ id: msg.id, value: verdict }));
    return;
  }
  // The host's progress notes, as the worker's dispatcher hands them on.
  if (msg.op === 'ask-progress') return driver.progress(msg.data);
  if (msg.op === 'ask-waiting') return driver.waiting(msg.data.instance, msg.data.info);
  if (msg.op === 'ask-executing') return driver.executing(msg.data.instance);
  if (msg.event === 'transport-closed') return w.closeTransport();
  w.settleReply(msg);
});
