// Plays the browser extension's side of the bridge for the tests (there is no extension here):
// a ws client of the URL given, printing {"port":0} first, then one JSON line per thing it sees,
// each tagged with the label given. Commands arrive as JSON lines on standard input.
//
//   node extension.js <url> <label> [answer]
//
// With "answer" it answers the bridge's requests by their method: test.echo (its params),
// test.string-id (its params, under the id as a string), test.error (an error with
// params.message), test.silent (never); anything else gets {"done": method}.
'use strict';
const readline = require('readline');
const WebSocket = require('ws');

const [url, label, mode] = process.argv.slice(2);
function log(o) { process.stdout.write(JSON.stringify(Object.assign({ id: label }, o)) + '\n'); }
log({ port: 0 });

const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 1 << 30 });
ws.on('open', () => log({ event: 'open' }));
ws.on('unexpected-response', (req, res) => { log({ event: 'refused', status: res.statusCode }); process.exit(0); });
ws.on('error', (e) => log({ event: 'error', message: String(e.message) }));
ws.on('pong', (d) => log({ event: 'pong', data: d.toString() }));
ws.on('close', (code, reason) => { log({ event: 'close', code, reason: reason.toString() }); process.exit(0); });
ws.on('message', (data, binary) => {
  const text = data.toString();
  log({ event: 'message', len: data.length, binary, text: text.length <= 4096 ? text : '' });
  if (mode !== 'answer') return;
  let msg;
  try { msg = JSON.parse(text); } catch (e) { return; }
  if (!msg.method || msg.id === undefined) return;
  const p = msg.params || {};
  switch (msg.method) {
    case 'test.echo': ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: p })); break;
    case 'test.string-id': ws.send(JSON.stringify({ jsonrpc: '2.0', id: String(msg.id), result: p })); break;
    case 'test.error': ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, error: { code: 1, message: p.message || '' } })); break;
    case 'test.silent': break;
    default: ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: { done: msg.method } }));
  }
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const c = JSON.parse(line);
  if (c.cmd === 'send') ws.send(c.text);
  if (c.cmd === 'sendLen') ws.send('a'.repeat(c.n));
  if (c.cmd === 'fragments') {
    ws.send(c.parts[0], { fin: false });
    if (c.ping !== undefined) ws.ping(c.ping);
    for (let i = 1; i < c.parts.length; i++) ws.send(c.parts[i], { fin: i === c.parts.length - 1 });
  }
  if (c.cmd === 'close') ws.close(c.code, c.reason);
});
