// A fake Feishu/Lark open platform on loopback: the token, endpoint and REST routes over
// http, and the long connection on ws with frames written and read by protobufjs. Run as a
// program it takes JSON commands on stdin and reports JSON lines on stdout:
//   out {"ev":"ready","base":...}, {"ev":"http",...}, {"ev":"ws_open","n":..}, {"ev":"frame","frame":..}, {"ev":"ws_close"}
//   in  {"cmd":"send","frame":{...}}, {"cmd":"send_event"[,"headers":[...]][,"payload":..]}, {"cmd":"drop"},
//       {"cmd":"set","opts":{...}}
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import protobuf from 'protobufjs';
import { WebSocketServer } from 'ws';
import { eventFrame, eventJSON } from './event_fixture.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = new protobuf.Root().loadSync(path.join(here, 'frame.proto'), { keepCase: true });
export const FrameType = root.lookupType('pbbp2.Frame');

// Fields 1-4 are always written: the platform's own client requires them.
export function encodeFrame(f) {
  const msg = FrameType.fromObject({
    SeqID: String(f.seq_id ?? 0),
    LogID: String(f.log_id ?? 0),
    service: f.service ?? 0,
    method: f.method ?? 0,
    headers: (f.headers ?? []).map(([key, value]) => ({ key, value })),
    ...(f.payload_encoding !== undefined ? { payload_encoding: f.payload_encoding } : {}),
    ...(f.payload_type !== undefined ? { payload_type: f.payload_type } : {}),
    ...(f.payload !== undefined ? { payload: Buffer.from(f.payload, 'utf8') } : {}),
    ...(f.payload_b64 !== undefined ? { payload: Buffer.from(f.payload_b64, 'base64') } : {}),
    ...(f.log_id_new !== undefined ? { LogIDNew: f.log_id_new } : {}),
  });
  return Buffer.from(FrameType.encode(msg).finish());
}

export function decodeFrame(buf) {
  const m = FrameType.decode(buf);
  return {
    seq_id: String(m.SeqID ?? 0),
    log_id: String(m.LogID ?? 0),
    service: m.service ?? 0,
    method: m.method ?? 0,
    headers: (m.headers ?? []).map((h) => [h.key ?? '', h.value ?? '']),
    payload_encoding: m.payload_encoding ?? '',
    payload_type: m.payload_type ?? '',
    payload: m.payload ? Buffer.from(m.payload).toString('utf8') : '',
    log_id_new: m.LogIDNew ?? '',
  };
}

// The app registration steps of the accounts service, by the form's "action".
export function answerRegistration(body) {
  const f = new URLSearchParams(body);
  switch (f.get('action')) {
    case 'init': return { supported_auth_methods: ['client_secret'] };
    case 'begin': return { device_code: 'dc-fake', verification_uri_complete: 'https://open.test/page/launcher?user_code=UC-1&from=web', user_code: 'UC-1', interval: 1, expire_in: 120 };
    default: return f.get('device_code') === 'dc-fake' ? { client_id: 'cli_new', client_secret: 'sec_new', user_info: { open_id: 'ou_me', tenant_brand: 'feishu' } } : { error: 'authorization_pending' };
  }
}

export async function startFake(report, options = {}) {
  const opts = { pingInterval: 120, endpointFail: false, silent: false, ...options };
  let sockets = [];
  let wsCount = 0;
  let sent = 0;
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      report({ ev: 'http', method: req.method, path: url.pathname, query: url.search, authorization: req.headers.authorization || '', content_type: req.headers['content-type'] || '', locale: req.headers.locale || '', body });
      const json = (status, obj) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(obj)); };
      const p = url.pathname;
      if (p === '/oauth/v1/app/registration') return json(200, answerRegistration(body));
      if (p === '/open-apis/auth/v3/tenant_access_token/internal') return json(200, { code: 0, msg: 'ok', tenant_access_token: 't-fake', expire: 7200 });
      if (p === '/callback/ws/endpoint') {
        if (opts.endpointFail) return json(200, { code: 1000040343, msg: 'endpoint refused' });
        return json(200, { code: 0, msg: 'ok', data: { URL: `ws://127.0.0.1:${server.address().port}/ws?device_id=d1&service_id=33`, ClientConfig: { ReconnectCount: -1, ReconnectInterval: 120, ReconnectNonce: 30, PingInterval: opts.pingInterval } } });
      }
      if (p === '/open-apis/bot/v3/info') return json(200, { code: 0, msg: 'ok', bot: { open_id: 'ou_bot', app_name: 'Molvek Bot' } });
      if (p.startsWith('/open-apis/im/v1/chats/') && p.endsWith('/members')) return json(200, { code: 0, data: { items: [{ member_id: 'ou_alice', name: 'Alice', tenant_key: 'tk' }, { member_id: 'ou_bob', name: 'Bob' }], has_more: false } });
      if (p.startsWith('/open-apis/im/v1/chats/')) return json(200, { code: 0, data: { name: ' Team   Room ', chat_mode: 'group' } });
      if (p === '/open-apis/im/v1/chats' && opts.denyChats) return json(opts.denyChats.status, { code: opts.denyChats.code, msg: 'chats refused' });
      if (p === '/open-apis/im/v1/chats') return json(200, { code: 0, data: { items: [{ chat_id: 'oc_team', name: 'Team Room', description: 'Daily <work> & more', chat_mode: 'group' }, { chat_id: 'oc_ops', name: 'Ops' }], has_more: false } });
      if (p.startsWith('/open-apis/contact/v3/users/')) {
        if (opts.denyUsers) return json(403, { code: 99991672, msg: 'no permission' });
        return json(200, { code: 0, data: { user: { name: 'User ' + p.split('/').pop() } } });
      }
      if (p.includes('/resources/missing')) return json(404, { code: 0, msg: 'gone' });
      if (p.includes('/resources/')) {
        res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Disposition': 'attachment; filename="pic.png"' });
        return res.end(Buffer.from('89504e470d0a1a0a0000', 'hex'));
      }
      if (p === '/open-apis/im/v1/messages' && opts.denySend) return json(400, { code: 99991672, msg: 'no send permission' });
      if (p.startsWith('/open-apis/im/v1/messages')) return json(200, { code: 0, data: { message_id: `om_sent_${++sent}` } });
      json(404, { code: 404, msg: 'not found' });
    });
  });
  const wss = new WebSocketServer({ server, path: '/ws' });
  wss.on('connection', (ws) => {
    sockets.push(ws);
    report({ ev: 'ws_open', n: ++wsCount });
    ws.on('message', (data, isBinary) => {
      let frame;
      try { frame = decodeFrame(Buffer.from(data)); } catch (e) { return report({ ev: 'bad_frame', error: String(e), binary: isBinary }); }
      report({ ev: 'frame', frame });
      const type = (frame.headers.find(([k]) => k === 'type') || [])[1];
      if (frame.method === 0 && type === 'ping' && !opts.silent) {
        ws.send(encodeFrame({ seq_id: frame.seq_id, log_id: frame.log_id, service: frame.service, method: 0, headers: [['type', 'pong']], payload: JSON.stringify({ ReconnectCount: -1, ReconnectInterval: 120, ReconnectNonce: 30, PingInterval: opts.pingInterval }) }));
      }
    });
    ws.on('close', () => { sockets = sockets.filter((s) => s !== ws); report({ ev: 'ws_close' }); });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    opts,
    send(frame) { for (const s of sockets) s.send(encodeFrame(frame)); },
    drop() { for (const s of sockets) s.terminate(); },
    close() { wss.close(); server.close(); for (const s of sockets) s.terminate(); },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
  const fake = await startFake(out);
  out({ ev: 'ready', base: fake.base });
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    const c = JSON.parse(line);
    if (c.cmd === 'send') fake.send(c.frame);
    else if (c.cmd === 'send_event') fake.send(eventFrame(c.payload ?? eventJSON, c.headers));
    else if (c.cmd === 'drop') fake.drop();
    else if (c.cmd === 'set') Object.assign(fake.opts, c.opts);
    out({ ev: 'done', cmd: c.cmd });
  });
  rl.on('close', () => { fake.close(); process.exit(0); });
}
