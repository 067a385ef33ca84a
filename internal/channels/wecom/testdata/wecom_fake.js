// A loopback stand-in for WeCom's AI-bot service. No official SDK of the AI-bot long
// connection is on npm, so this imitates its JSON frames on the ws package: subscribe
// accepted or refused, ping answers, pushed message and event callbacks, answers with msgid,
// held (late) answers, silence and dropped sockets. Beside it, on the same port, a media
// server and the QR onboarding service on plain http.
//
// Prints {"port":N}, then one JSON line per thing it sees. Takes commands as JSON lines on
// stdin ({"op":...}); a command with "seq" is acknowledged with {"event":"ack","seq":...}.
'use strict';
const http = require('http');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const mode = { subscribe: 'accept', ping: 'answer', reply: 'answer' };
const conns = [];
const held = [];
const media = new Map();
const onboard = new Map();
const counts = {};  // frames seen per command, so each one is numbered in its log line
let msgSeq = 0;

function log(o) { process.stdout.write(JSON.stringify(o) + '\n'); }
function latest() { for (let i = conns.length - 1; i >= 0; i--) if (conns[i].readyState === 1) return conns[i]; return null; }

const server = http.createServer((req, res) => {
  const u = new URL(req.url, 'http://fake');
  if (u.pathname.startsWith('/ai/qc/')) {
    log({ event: 'onboard', url: req.url, accept: req.headers.accept || '' });
    const r = onboard.get(u.pathname) || { status: 404, body: '' };
    res.writeHead(r.status, { 'Content-Type': 'application/json' });
    res.end(r.body);
    return;
  }
  const m = media.get(u.pathname);
  log({ event: 'media', path: u.pathname });
  if (!m) { res.writeHead(404); res.end(); return; }
  const headers = Object.assign({}, m.headers || {});
  if (m.announce !== undefined) {
    // Announce a length and send nothing: a client must refuse before reading a body.
    headers['Content-Length'] = String(m.announce);
    res.writeHead(m.status || 200, headers);
    res.flushHeaders();
    req.socket.on('close', () => log({ event: 'media-closed', path: u.pathname }));
    return;
  }
  const body = m.b64 !== undefined ? Buffer.from(m.b64, 'base64') : Buffer.alloc(m.size || 0, m.fill || 'a');
  headers['Content-Length'] = String(body.length);
  res.writeHead(m.status || 200, headers);
  res.end(body);
});

const wss = new WebSocketServer({ server, maxPayload: 64 << 20 });
wss.on('connection', (ws, req) => {
  conns.push(ws);
  const conn = conns.length;
  log({ event: 'open', conn, path: req.url });
  ws.on('message', (data) => {
    let f;
    try { f = JSON.parse(data.toString()); } catch (e) { log({ conn, event: 'bad-frame' }); return; }
    counts[f.cmd] = (counts[f.cmd] || 0) + 1;
    log({ conn, n: counts[f.cmd], frame: f });
    const id = f.headers && f.headers.req_id;
    const answer = (o) => ws.send(JSON.stringify(Object.assign({ headers: { req_id: id } }, o)));
    switch (f.cmd) {
      case 'aibot_subscribe':
        if (mode.subscribe === 'accept') answer({ errcode: 0, errmsg: 'ok' });
        else if (mode.subscribe === 'refuse') answer({ errcode: 40058, errmsg: 'invalid bot secret' });
        break;
      case 'ping':
        if (mode.ping === 'answer') answer({ errcode: 0, errmsg: 'ok' });
        break;
      case 'aibot_send_msg':
      case 'aibot_respond_msg': {
        const reply = () => answer({ errcode: 0, errmsg: 'ok', body: { msgid: 'm-' + (++msgSeq) } });
        // "respond", when set, answers replies to callbacks apart from plain sends.
        const how = (f.cmd === 'aibot_respond_msg' && mode.respond) || mode.reply;
        if (how === 'answer') reply();
        else if (how === 'hold') held.push(reply);
        else if (how === 'refuse') answer({ errcode: 93000, errmsg: 'chat not found' });
        break;
      }
    }
  });
  ws.on('close', (code, reason) => log({ conn, event: 'closed', code, reason: reason.toString() }));
  ws.on('error', () => {});
});

const ops = {
  mode: (c) => Object.assign(mode, c.mode),
  push: (c) => { const ws = latest(); if (ws) ws.send(JSON.stringify(c.frame)); },
  close: (c) => { const ws = latest(); if (ws) ws.close(c.code || 1000, c.reason || ''); },
  drop: () => { const ws = latest(); if (ws) ws.terminate(); },
  release: () => { while (held.length) held.shift()(); },
  media: (c) => media.set(c.path, c),
  onboard: (c) => onboard.set(c.path, { status: c.status || 200, body: c.body }),
};

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let c;
  try { c = JSON.parse(line); } catch (e) { return; }
  if (ops[c.op]) ops[c.op](c);
  if (c.seq !== undefined) log({ event: 'ack', seq: c.seq });
});
process.stdin.on('end', () => process.exit(0));

server.listen(0, '127.0.0.1', () => log({ port: server.address().port }));
