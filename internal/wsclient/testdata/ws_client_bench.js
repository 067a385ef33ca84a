// The baseline of the client's benchmark: node's ws client against the same peer.
// node ws_client_bench.js <port> read|write <size> <count>  ->  prints {"mbps": N}
'use strict';
const WebSocket = require('ws');
const [port, mode, size, count] = [process.argv[2], process.argv[3], Number(process.argv[4]), Number(process.argv[5])];
const path = mode === 'read' ? `/blast-${size}-${count}` : '/bench';
const ws = new WebSocket(`ws://127.0.0.1:${port}${path}?id=node-${mode}-${size}`, { maxPayload: 1 << 30 });
const report = (start) => {
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(JSON.stringify({ mbps: (size * count) / secs / 1e6 }) + '\n');
  ws.terminate();
  process.exit(0);
};
ws.on('open', () => {
  const start = process.hrtime.bigint();
  if (mode === 'read') {
    let got = 0;
    ws.on('message', () => { if (++got === count) report(start); });
    return;
  }
  const msg = Buffer.alloc(size, 0x61);
  let sent = 0;
  const pump = () => {
    while (sent < count) {
      ws.send(msg, { binary: true });
      sent++;
      if (ws.bufferedAmount > (8 << 20)) { setTimeout(pump, 0); return; }
    }
    const wait = () => (ws.bufferedAmount === 0 ? report(start) : setTimeout(wait, 1));
    wait();
  };
  pump();
});
