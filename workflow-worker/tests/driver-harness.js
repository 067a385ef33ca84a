// A worker program that drives one WorkerDriver over the real transport: {"op":"drive"} lines
// call driver methods, and the engine callbacks come back as lines.
'use strict';
const w = require(process.env.MOLVEK_WORKER_BUNDLE);
if (process.env.HARNESS_PENDING_READ_MS) w.limits.pendingReadMs = Number(process.env.HARNESS_PENDING_READ_MS);
let driver;
const engine = {};
for (const name of ['askStats', 'askTurnEnded', 'askFailed', 'askProgress', 'askWaiting', 'askExecuting', 'askSubmitAttempted']) {
  engine[name] = (instance, arg) => w.postLine({ callback: name, instance, arg });
}
w.startTransport((msg) => {
  if (!msg || typeof msg !== 'object') return;
  if (msg.op === 'drive') {
    const { method, args } = msg.data;
    try {
      if (method === 'create') driver = new w.WorkerDriver(args[0], engine);
      else {
        const r = driver[method](...args);
        if (r && typeof r.then === 'function') r.then((value) => w.postLine({ resolved: method, value }), (e) => w.postLine({ rejected: method, message: e.message }));
      }
    } catch (e) {
      w.postLine({ threw: method, message: e.message });
    }
    return;
  }
  if (msg.event === 'transport-closed') return w.closeTransport();
  w.settleReply(msg);
});
