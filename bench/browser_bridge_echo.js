// The peers of the browser bridge's benchmark, on the ws package.
//   node browser_bridge_echo.js client <url>   answers every request of the bridge with its params
//                                              (prints {"port":0}, then {"id":"b","event":"open"})
//   node browser_bridge_echo.js pair <count>   a bare ws server and client doing <count> JSON-RPC
//                                              round trips one after another; prints {"rps": N}
'use strict';
const WebSocket = require('ws');
const [mode, arg] = process.argv.slice(2);

function answer(ws) {
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    if (msg.method && msg.id !== undefined) ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: msg.params }));
  });
}

if (mode === 'client') {
  process.stdout.write(JSON.stringify({ port: 0 }) + '\n');
  const ws = new WebSocket(arg, { perMessageDeflate: false });
  ws.on('open', () => process.stdout.write(JSON.stringify({ id: 'b', event: 'open' }) + '\n'));
  ws.on('close', () => process.exit(0));
  answer(ws);
} else {
  const count = Number(arg);
  const server = new WebSocket.Server({ host: '127.0.0.1', port: 0, perMessageDeflate: false }, () => {
    const ws = new WebSocket(`ws://127.0.0.1:${server.address().port}/`, { perMessageDeflate: false });
    ws.on('open', () => {
      const start = process.hrtime.bigint();
      let id = 0;
      const next = () => {
        if (id === count) {
          const secs = Number(process.hrtime.bigint() - start) / 1e9;
          process.stdout.write(JSON.stringify({ rps: count / secs }) + '\n');
          process.exit(0);
        }
        ws.send(JSON.stringify({ id: ++id, jsonrpc: '2.0', method: 'bench.echo', params: { n: id } }));
      };
      ws.on('message', next);
      next();
    });
  });
  server.on('connection', answer);
}
