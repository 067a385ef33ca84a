// A fake Slack on one loopback port: the Web API under /api/ (the nine methods the adapter's
// client calls, each answering ok or an error, and any answer a test sets: a 429 with
// Retry-After, a 500) and Socket Mode WebSockets under /link, where "apps.connections.open"
// sends the client. It sends "hello", "events_api" and "disconnect" envelopes and pings, and
// logs every request, connection and acknowledgement in the order it sees them.
//
// Run as a program it prints {"port":N}, then one JSON line per thing it sees, and takes JSON
// commands on standard input: {"cmd":"set",...} merges settings, "send" {envelope},
// "disconnect" {reason}, "drop" (the socket is cut without a close frame), "close" {code};
// every command is answered with {"event":"done","seq":...}. Imported, startFake gives the
// same commands to a script that runs Slack's own client against it.
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { WebSocketServer } from 'ws';

const identity = {
  url: 'https://fake-team.slack.test/', team: 'Fake Team', team_id: 'T1', user: 'molbot', user_id: 'UBOT',
  bot_id: 'B1',
};

export async function startFake(log) {
  const state = {
    appToken: 'xapp-test',
    botToken: 'xoxb-test',
    pingMs: 0,          // server pings every so many ms; 0: none
    hello: true,        // greet each new connection
    rejectUpgrade: 0,   // HTTP status refusing the WebSocket upgrade; 0: accept
    preHello: [],       // envelopes sent on each new connection before "hello"
    users: {},          // users.info answers by id
    channels: {},       // conversations.info answers by id
    answers: {},        // method -> {status, headers, body}: answered instead of the default
  };
  let tickets = 0;
  let conns = 0;
  let current = null;
  const wss = new WebSocketServer({ noServer: true });

  const method = (name, fields, auth) => {
    const bot = auth === `Bearer ${state.botToken}`;
    switch (name) {
      case 'apps.connections.open':
        if (auth !== `Bearer ${state.appToken}`) return { ok: false, error: 'invalid_auth' };
        return { ok: true, url: `ws://127.0.0.1:${port}/link?ticket=${++tickets}` };
      case 'auth.test':
        return bot ? { ok: true, ...identity } : { ok: false, error: 'invalid_auth' };
    }
    if (!bot) return { ok: false, error: 'invalid_auth' };
    switch (name) {
      case 'chat.postMessage': return { ok: true, channel: fields.channel, ts: '1700000000.000100' };
      case 'chat.update': return { ok: true, channel: fields.channel, ts: fields.ts };
      case 'conversations.replies':
        return { ok: true, messages: [{ type: 'message', user: 'U1', text: 'first', ts: fields.ts }] };
      case 'reactions.add':
      case 'reactions.remove': return { ok: true };
      case 'users.info': {
        const u = state.users[fields.user];
        return u ? { ok: true, user: u } : { ok: false, error: 'user_not_found' };
      }
      case 'conversations.info': {
        const c = state.channels[fields.channel];
        return c ? { ok: true, channel: c } : { ok: false, error: 'channel_not_found' };
      }
      default: return { ok: false, error: 'unknown_method' };
    }
  };

  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      const name = url.pathname.replace(/^\/api\//, '');
      const fields = {};
      for (const [k, v] of url.searchParams) fields[k] = v;
      const type = req.headers['content-type'] || '';
      try {
        if (type.startsWith('application/json')) Object.assign(fields, JSON.parse(body));
        else for (const [k, v] of new URLSearchParams(body)) fields[k] = v;
      } catch { /* logged as sent */ }
      const auth = req.headers.authorization || '';
      log({ event: 'http', method: name, verb: req.method, auth, fields });
      const set = state.answers[name];
      res.statusCode = set?.status ?? 200;
      for (const [k, v] of Object.entries(set?.headers ?? {})) res.setHeader(k, v);
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(set?.body ?? method(name, fields, auth)));
    });
  });

  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname !== '/link' || state.rejectUpgrade) {
      const status = state.rejectUpgrade || 404;
      log({ event: 'ws-refused', status });
      socket.end(`HTTP/1.1 ${status} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const conn = ++conns;
      current = { ws, conn };
      log({ event: 'ws-open', conn, ticket: url.searchParams.get('ticket') });
      ws.on('message', (data, binary) => {
        const text = data.toString();
        let obj = null;
        try { obj = JSON.parse(text); } catch { /* kept as text */ }
        if (!binary && obj && typeof obj === 'object' && 'envelope_id' in obj) {
          log({ event: 'ack', conn, envelope_id: obj.envelope_id, keys: Object.keys(obj) });
        } else {
          log({ event: 'ws-text', conn, text });
        }
      });
      ws.on('close', (code, reason) => {
        clearInterval(timer);
        if (current?.ws === ws) current = null;
        log({ event: 'ws-closed', conn, code, reason: reason.toString() });
      });
      ws.on('error', () => {});
      const timer = state.pingMs > 0 ? setInterval(() => ws.ping('fake'), state.pingMs) : null;
      for (const e of state.preHello) send(e);
      if (state.hello) {
        send({ type: 'hello', num_connections: 1, debug_info: { host: 'fake', approximate_connection_time: 3600 },
          connection_info: { app_id: 'A1' } });
      }
    });
  });

  const send = (envelope) => {
    if (!current) { log({ event: 'no-connection', envelope_id: envelope.envelope_id ?? '' }); return; }
    current.ws.send(typeof envelope === 'string' ? envelope : JSON.stringify(envelope));
    log({ event: 'sent', conn: current.conn, type: envelope.type ?? '', envelope_id: envelope.envelope_id ?? '' });
  };

  const command = (c) => {
    switch (c.cmd) {
      case 'set': for (const [k, v] of Object.entries(c)) if (k !== 'cmd' && k !== 'seq') state[k] = v; break;
      case 'send': send(c.envelope); break;
      case 'disconnect': send({ type: 'disconnect', reason: c.reason ?? 'refresh_requested', debug_info: { host: 'fake' } }); break;
      case 'drop': current?.ws.terminate(); break;
      case 'close': current?.ws.close(c.code ?? 1000, c.reason ?? ''); break;
    }
    log({ event: 'done', seq: c.seq ?? 0 });
  };

  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  const close = () => { for (const ws of wss.clients) ws.terminate(); server.close(); };
  return { port, apiURL: `http://127.0.0.1:${port}/api/`, command, close };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  // Every line carries one id, so the tests' peer helper can list them all.
  const out = (o) => process.stdout.write(JSON.stringify({ id: 'slack', ...o }) + '\n');
  process.stdout.on('error', () => process.exit(0));  // the test has gone
  const fake = await startFake(out);
  process.stdout.write(JSON.stringify({ port: fake.port }) + '\n');
  const rl = createInterface({ input: process.stdin });
  rl.on('line', (line) => { try { fake.command(JSON.parse(line)); } catch { /* not a command */ } });
  rl.on('close', () => { fake.close(); process.exit(0); });
}
