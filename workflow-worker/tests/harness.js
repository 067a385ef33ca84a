// A worker program that only runs the transport: each {"op":"call"} line makes one blocking or
// promise call to the host and reports its outcome as a line.
'use strict';
const w = require(process.env.MOLVEK_WORKER_BUNDLE);
if (process.env.HARNESS_CALL_MS) w.limits.callMs = Number(process.env.HARNESS_CALL_MS);
w.startTransport((msg) => {
  if (msg && msg.op === 'call-sync') {
    try {
      w.postLine({ outcome: 'value', value: w.callHostSync(msg.data.op, msg.data.data) });
    } catch (e) {
      w.postLine({ outcome: 'error', message: e.message });
    }
  } else if (msg && msg.op === 'call-async') {
    w.callHostAsync(msg.data.op, msg.data.data).then(
      (value) => w.postLine({ outcome: 'value', value }),
      (e) => w.postLine({ outcome: 'error', message: e.message }),
    );
  } else if (msg && msg.event) {
    w.postLine({ outcome: 'event', event: msg.event, message: msg.data && msg.data.message });
    if (msg.event === 'transport-closed') w.closeTransport();
  } else if (msg && typeof msg.id === 'number') {
    // A reply for a promise call: what the real dispatcher does with it.
    w.settleReply(msg);
  }
});
