// A WebSocket server for the client's tests, on the ws package, over http or (with
// --tls cert key) https on 127.0.0.1. It prints {"port":N}, then one JSON line per thing it
// sees, each tagged with the connection's ?id=. The request path picks the behaviour; paths
// under /raw/ skip the ws package and write crafted bytes on the upgraded socket, logging the
// frames the client sends.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const args = process.argv.slice(2);
let server;
if (args[0] === '--tls') {
  server = https.createServer({ cert: fs.readFileSync(args[1]), key: fs.readFileSync(args[2]) });
} else {
  server = http.createServer();
}
const wss = new WebSocketServer({ noServer: true, maxPayload: 1 << 30 });

function log(o) { process.stdout.write(JSON.stringify(o) + '\n'); }
function accept(key) { return crypto.createHash('sha1').update(key + GUID).digest('base64'); }

// Frames from the client: every one must be masked.
function frameLogger(id, socket) {
  let buf = Buffer.alloc(0);
  socket.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    for (;;) {
      if (buf.length < 2) return;
      const fin = (buf[0] & 0x80) !== 0, op = buf[0] & 0x0f, masked = (buf[1] & 0x80) !== 0;
      let len = buf[1] & 0x7f, at = 2;
      if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
      else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
      const keyAt = at; if (masked) at += 4;
      if (buf.length < at + len) return;
      const payload = Buffer.from(buf.subarray(at, at + len));
      if (masked) for (let i = 0; i < len; i++) payload[i] ^= buf[keyAt + (i & 3)];
      const key = masked ? buf.subarray(keyAt, keyAt + 4).toString('hex') : '';
      log({ id, frame: { fin, op, masked, key, len, head: payload.subarray(0, 4).toString('hex'), text: payload.toString('latin1').slice(0, 200) } });
      buf = buf.subarray(at + len);
    }
  });
  socket.on('error', () => {});
  socket.on('end', () => { log({ id, event: 'socket-closed' }); socket.end(); });
}

function frame(op, payload, opts = {}) {
  const p = Buffer.from(payload);
  const fin = opts.fin === false ? 0 : 0x80;
  let head;
  if (p.length <= 125) head = Buffer.from([fin | op, p.length]);
  else if (p.length <= 65535) { head = Buffer.alloc(4); head[0] = fin | op; head[1] = 126; head.writeUInt16BE(p.length, 2); }
  else { head = Buffer.alloc(10); head[0] = fin | op; head[1] = 127; head.writeBigUInt64BE(BigInt(p.length), 2); }
  return Buffer.concat([head, p]);
}

function upgradeHead(req, extra = '') {
  return 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    'Sec-WebSocket-Accept: ' + accept(req.headers['sec-websocket-key']) + '\r\n' + extra + '\r\n';
}

const raw = {
  '200': (req, s) => s.write('HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Peer: yes\r\n\r\nno'),
  'bad-accept': (req, s) => s.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    'Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n'),
  'accept-blanks': (req, s) => s.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade:  WebSocket \r\n' +
    'Connection: keep-alive, Upgrade\r\nSec-WebSocket-Accept:   ' + accept(req.headers['sec-websocket-key']) +
    '  \r\nSec-WebSocket-Protocol:  chat \r\n\r\n' + frame(1, 'early').toString('latin1'), 'latin1'),
  'accept-case': (req, s) => s.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    'Sec-WebSocket-Accept: ' + accept(req.headers['sec-websocket-key']).toLowerCase() + '\r\n\r\n'),
  'bad-upgrade': (req, s) => s.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n'),
  'bad-connection': (req, s) => s.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n\r\n'),
  'endless-head': (req, s) => {
    s.write('HTTP/1.1 101 Switching Protocols\r\n');
    const line = 'X-Filler: ' + 'a'.repeat(1000) + '\r\n';
    const pump = () => { while (!s.destroyed && s.write(line)) {} if (!s.destroyed) s.once('drain', pump); };
    pump();
  },
  'stalled-head': (req, s) => s.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n'),
  'rsv': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)), Buffer.from([0xc1, 0x00])])),
  'opcode3': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)), Buffer.from([0x83, 0x00])])),
  'msb': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)),
    Buffer.from([0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0])])),
  'huge': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)),
    Buffer.from([0x82, 0x7f, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff])])),
  'fragmented-ping': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)), Buffer.from([0x09, 0x00])])),
  'big-ping': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)), frame(9, 'p'.repeat(126))])),
  'control11': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)), Buffer.from([0x8b, 0x00])])),
  'lone-continuation': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)), frame(0, 'x')])),
  'data-mid-message': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)), frame(1, 'a', { fin: false }),
    frame(1, 'b')])),
  'over-limit-frame': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)), frame(2, 'z'.repeat(101))])),
  'over-limit-fragments': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)),
    frame(1, 'a'.repeat(60), { fin: false }), frame(0, 'b'.repeat(60))])),
  'endless-fragments': (req, s) => {
    s.write(Buffer.concat([Buffer.from(upgradeHead(req)), frame(1, 'a', { fin: false })]));
    const piece = frame(0, 'c'.repeat(125), { fin: false });
    const pump = () => { while (!s.destroyed && s.write(piece)) {} if (!s.destroyed) s.once('drain', pump); };
    pump();
  },
  // A message that never ends: empty continuations as fast as the socket takes them, a ping
  // among them now and then.
  'empty-continuations': (req, s) => {
    s.write(Buffer.concat([Buffer.from(upgradeHead(req)), frame(1, 'a', { fin: false })]));
    const empty = Buffer.alloc(64 * 1024);  // 32768 frames "00 00"
    const ping = frame(9, 'p');
    const pump = () => {
      while (!s.destroyed && s.writable && s.write(empty) && s.write(ping)) {}
      if (!s.destroyed && s.writable) s.once('drain', pump);
    };
    pump();
  },
  // A message that never ends slowly: a ping every 50 ms, never the last fragment.
  'slow-message': (req, s) => {
    s.write(Buffer.concat([Buffer.from(upgradeHead(req)), frame(1, 'a', { fin: false })]));
    const t = setInterval(() => { if (s.destroyed || !s.writable) clearInterval(t); else s.write(frame(9, 'p')); }, 50);
    s.on('close', () => clearInterval(t));
  },
  'masked': (req, s) => {
    const key = Buffer.from([1, 2, 3, 4]);
    const p = Buffer.from('hello');
    for (let i = 0; i < p.length; i++) p[i] ^= key[i & 3];
    s.write(Buffer.concat([Buffer.from(upgradeHead(req)), Buffer.from([0x81, 0x85]), key, p]));
  },
  'close-bad-code': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)),
    frame(8, Buffer.from([0x03, 0xe7, 0x21]))])),  // 999 and "!"
  'close-one-byte': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)), frame(8, Buffer.from([0x03]))])),
  'close-1005': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)), frame(8, Buffer.from([0x03, 0xed]))])),
  'close-1006': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)), frame(8, Buffer.from([0x03, 0xee]))])),
  'close-empty': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)), frame(8, Buffer.alloc(0))])),
  'close-4000': (req, s) => s.write(Buffer.concat([Buffer.from(upgradeHead(req)), frame(8, Buffer.from([0x0f, 0xa0]))])),
};

const rawSockets = new Map();

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://peer');
  const id = url.searchParams.get('id') || '';
  log({ id, request: { method: req.method, url: req.url, httpVersion: req.httpVersion, rawHeaders: req.rawHeaders } });
  const path = url.pathname;
  if (path === '/silent') return;  // accepts the connection, never answers
  if (path.startsWith('/raw/')) {
    const fn = raw[path.slice(5)];
    if (!fn) { socket.destroy(); return; }
    frameLogger(id, socket);
    rawSockets.set(id, socket);
    fn(req, socket);
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => behave(id, path.slice(1), ws));
});

const conns = new Map();

function behave(id, scenario, ws) {
  conns.set(id, ws);
  const quiet = scenario === 'bench' || scenario.startsWith('blast-');
  ws.on('message', (data, isBinary) => {
    if (quiet) return;
    log({ id, event: 'message', binary: isBinary, len: data.length, text: isBinary ? '' : data.toString().slice(0, 200) });
    if (scenario === 'echo') ws.send(data, { binary: isBinary });
  });
  ws.on('ping', (d) => log({ id, event: 'ping', data: d.toString() }));
  ws.on('pong', (d) => log({ id, event: 'pong', data: d.toString() }));
  ws.on('close', (code, reason) => log({ id, event: 'close', code, reason: reason.toString() }));
  ws.on('error', (e) => log({ id, event: 'error', message: e.message }));
  switch (scenario) {
    case 'fragments':
      ws.send('one ', { fin: false });
      ws.ping('pp');
      ws.send('two ', { fin: false });
      ws.send('three', { fin: true });
      break;
    case 'close1001': ws.close(1001, 'bye'); break;
    case 'empty-close': ws.close(); break;
    case 'sizes':
      ws.send('a'.repeat(126));
      ws.send(Buffer.alloc(65536, 0x62), { binary: true });
      ws.send(Buffer.alloc(23, 0x63), { binary: true });
      break;
    case 'terminate':
      ws.send('part', { fin: false });
      setTimeout(() => ws.terminate(), 20);
      break;
    case 'pong':
      ws.pong('hey');
      ws.send('after');
      break;
  }
  if (scenario.startsWith('blast-')) {
    // Sends the same message N times of the given size, for read throughput.
    const [, size, count] = scenario.split('-').map(Number);
    const msg = Buffer.alloc(size, 0x61);
    let sent = 0;
    const pump = () => {
      while (sent < count) {
        sent++;
        ws.send(msg, { binary: true });
        if (ws.bufferedAmount > (8 << 20)) { setTimeout(pump, 1); return; }
      }
    };
    pump();
  }
}

server.listen(0, '127.0.0.1', () => log({ port: server.address().port }));
// Commands from the test, one JSON line each: {"id": ..., "send": text}.
require('readline').createInterface({ input: process.stdin }).on('line', (line) => {
  const cmd = JSON.parse(line);
  const ws = conns.get(cmd.id);
  if (ws && cmd.send !== undefined) ws.send(cmd.send);
}).on('close', () => process.exit(0));
