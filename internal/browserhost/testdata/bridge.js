// A stand-in for molvek's browser bridge on the ws package: loopback peers with the right token
// only (a wrong one is a real 401), plus raw answers on the http server's upgrade event for the
// cases ws never writes. One JSON line per event on stdout; commands as JSON lines on stdin.
// Usage: node bridge.js <token> [port]   ("*": a squatter that takes anyone and proves nothing)
'use strict';
const crypto = require('crypto');
const http = require('http');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const token = process.argv[2] || 'secret';
const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const conns = new Map();
let next = 0;

const wss = new WebSocketServer({
  noServer: true,
  maxPayload: 64 * 1024 * 1024,
  verifyClient: (info, cb) => {
    const addr = info.req.socket.remoteAddress;
    const loopback = addr === '127.0.0.1' || addr === '::1' || addr === '::ffff:127.0.0.1';
    const url = new URL(info.req.url, 'http://x');
    const key = info.req.headers['sec-websocket-key'] || '';
    const proved = info.req.headers['x-molvek-host-proof'] === proof('host', key);
    // Token "*" plays a squatter on a freed port: it lets anyone in and holds no real token.
    if (token === '*') return cb(true);
    if (!loopback || (url.searchParams.get('token') !== token && !proved)) return cb(false, 401);
    cb(true);
  },
});
// The proofs of the token over the client's key, this port and this listener's nonce, as
// molvek's bridge gives them; the nonce is "n" and the port, which the tests put in the URL.
const proof = (role, key) => {
  const port = server.address().port;
  return crypto.createHmac('sha256', token).update(`${role}:${key}:${port}:n${port}`).digest('base64url');
};
wss.on('headers', (headers, req) => {
  headers.push(`X-Molvek-Bridge-Proof: ${proof('bridge', req.headers['sec-websocket-key'])}`);
});

function requestBytes(req) {
  let s = `${req.method} ${req.url} HTTP/${req.httpVersion}\r\n`;
  for (let i = 0; i < req.rawHeaders.length; i += 2) s += `${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`;
  return s + '\r\n';
}

function frameHead(fin, opcode, len) {
  const first = (fin ? 0x80 : 0) | opcode;
  if (len <= 125) return Buffer.from([first, len]);
  if (len <= 65535) {
    const b = Buffer.alloc(4);
    b[0] = first; b[1] = 126; b.writeUInt16BE(len, 2);
    return b;
  }
  const b = Buffer.alloc(10);
  b[0] = first; b[1] = 127; b.writeBigUInt64BE(BigInt(len), 2);
  return b;
}
const frameOf = (fin, opcode, payload) => Buffer.concat([frameHead(fin, opcode, payload.length), payload]);

// Raw answers: /raw/<case>. Each writes a head, maybe frames, then logs what the client sends.
function raw(req, socket, head, kase, params) {
  const key = req.headers['sec-websocket-key'] || '';
  const accept = crypto.createHash('sha1').update(key + GUID).digest('base64');
  const id = ++next;
  log({ event: 'raw', id, case: kase, request: requestBytes(req), remote: socket.remoteAddress });
  const ok = (extra = {}) => {
    const h = Object.assign({ Upgrade: 'websocket', Connection: 'Upgrade', 'Sec-WebSocket-Accept': accept }, extra);
    let s = 'HTTP/1.1 101 Switching Protocols\r\n';
    for (const [k, v] of Object.entries(h)) if (v !== null) s += `${k}: ${v}\r\n`;
    return s + '\r\n';
  };
  const swapCase = (s) => s.replace(/[a-zA-Z]/, (c) => (c === c.toLowerCase() ? c.toUpperCase() : c.toLowerCase()));
  let out = [];
  switch (kase) {
    case 'status': out = [`HTTP/1.1 ${params.get('code')} Whatever\r\n\r\n`]; break;
    case 'upgrade-case': out = [ok({ Upgrade: 'WebSocket' }), frameOf(true, 1, Buffer.from('"ok"'))]; break;
    case 'accept-case': out = [ok({ 'Sec-WebSocket-Accept': swapCase(accept) })]; break;
    case 'no-upgrade': out = [ok({ Upgrade: null })]; break;
    case 'no-connection': out = [ok({ Connection: 'keep-alive' })]; break;
    case 'bad-version': out = ['HTTX/1.1 101 Switching\r\n\r\n']; break;
    case 'bad-status': out = ['HTTP/1.1 1o1 Switching\r\n\r\n']; break;
    case 'unfinished': out = ['HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n']; socket.end(); break;
    case 'huge-head': out = ['HTTP/1.1 101 Switching Protocols\r\n' + ('X-Pad: ' + 'a'.repeat(1000) + '\r\n').repeat(70)]; break;
    case 'frame-size': {
      // A payload of n bytes: a JSON string of n - 2 letters.
      const n = Number(params.get('n'));
      const p = Buffer.alloc(n, 0x61); p[0] = 0x22; p[n - 1] = 0x22;
      out = [ok(), frameOf(true, 1, p)];
      break;
    }
    case 'top-bit': {
      const b = Buffer.alloc(10); b[0] = 0x81; b[1] = 127; b.writeBigUInt64BE(0x8000000000000001n, 2);
      out = [ok(), b];
      break;
    }
    case 'fragments': out = [ok(), frameOf(false, 1, Buffer.from('[1,')), frameOf(true, 9, Buffer.from('pi')),
      frameOf(false, 0, Buffer.from('2,')), frameOf(true, 0, Buffer.from('3]'))]; break;
    case 'close-one': out = [ok(), frameOf(true, 8, Buffer.from([3]))]; break;
    case 'close-code': out = [ok(), frameOf(true, 8, Buffer.concat([Buffer.from([0x0f, 0xa1]), Buffer.from('bye')]))]; break;
    case 'binary-utf8': out = [ok(), frameOf(true, 2, Buffer.from('"h\u00e9"'))]; break;
    case 'binary-bad': out = [ok(), frameOf(true, 2, Buffer.from([0x22, 0x61, 0xff, 0x22]))]; break;
    case 'text-bad': out = [ok(), frameOf(true, 1, Buffer.from([0x22, 0xc3, 0x22]))]; break;
    case 'rsv': out = [ok(), Buffer.from([0xc1, 0x00])]; break;
    case 'opcode': out = [ok(), Buffer.from([0x83, 0x00])]; break;
    case 'continue': out = [ok(), frameOf(true, 0, Buffer.from('x'))]; break;
    case 'data-in-fragments': out = [ok(), frameOf(false, 1, Buffer.from('x')), frameOf(true, 1, Buffer.from('y'))]; break;
    case 'drop': out = [ok(), Buffer.from([0x81, 0x05, 0x61])]; break;
    case 'echo': out = [ok()]; break;
    default: out = ['HTTP/1.1 404 Not Found\r\n\r\n'];
  }
  for (const o of out) socket.write(o);
  if (kase === 'drop') socket.end();
  // Client frames, parsed as they come.
  let buf = Buffer.alloc(0);
  socket.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    for (;;) {
      if (buf.length < 2) return;
      let len = buf[1] & 0x7f, at = 2;
      if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
      else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
      const masked = (buf[1] & 0x80) !== 0;
      const need = at + (masked ? 4 : 0) + len;
      if (buf.length < need) return;
      const mask = masked ? buf.subarray(at, at + 4) : null;
      const p = Buffer.from(buf.subarray(need - len, need));
      if (mask) for (let i = 0; i < p.length; i++) p[i] ^= mask[i & 3];
      log({ event: 'frame', id, fin: (buf[0] & 0x80) !== 0, opcode: buf[0] & 0x0f, masked, payload: p.toString('hex') });
      buf = buf.subarray(need);
    }
  });
  socket.on('error', () => {});
  socket.on('close', () => log({ event: 'raw-closed', id }));
}

const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname.startsWith('/raw/')) return raw(req, socket, head, url.pathname.slice(5), url.searchParams);
  wss.handleUpgrade(req, socket, head, (ws) => {
    const id = ++next;
    conns.set(id, ws);
    log({ event: 'open', id, request: requestBytes(req) });
    ws.on('message', (data, isBinary) => {
      const text = data.toString();
      const sha256 = crypto.createHash('sha256').update(data).digest('hex');
      log({ event: 'message', id, binary: isBinary, size: data.length, sha256, text: data.length <= 4096 ? text : undefined });
    });
    ws.on('close', (code) => log({ event: 'close', id, code }));
    ws.on('error', (e) => log({ event: 'error', id, message: e.message }));
  });
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const c = JSON.parse(line);
  const ws = conns.get(c.id);
  if (c.cmd === 'send') {
    ws.send(c.text);
  } else if (c.cmd === 'send-many') {
    // count messages, each a JSON string of size bytes in all
    const body = '"' + 'b'.repeat(c.size - 2) + '"';
    for (let i = 0; i < c.count; i++) ws.send(body);
    log({ event: 'sent', id: c.id, buffered: ws.bufferedAmount });
  } else if (c.cmd === 'buffered') {
    log({ event: 'buffered', id: c.id, buffered: ws.bufferedAmount, seq: c.seq });
  } else if (c.cmd === 'close') {
    ws.close(c.code, c.reason);
  } else if (c.cmd === 'terminate') {
    ws.terminate();
  }
});
process.stdin.on('end', () => process.exit(0));

server.listen(Number(process.argv[3] || 0), '127.0.0.1', () => log({ port: server.address().port }));
