// A loopback stand-in for the account's personal-snapshot service (a vendor cloud service),
// plain http on 127.0.0.1, for the cloud sync transport's tests. It keeps one snapshot, one
// lease and the op ids it applied, and follows the rules the client relies on: a lease for
// whoever asks when none is held, commits fenced by generation and by lease token, each op id
// applied once.
//
// stdout: {"port":N} first, then one JSON line per request ({"event":"request",...}) and
// {"event":"held",...} when a commit is held on purpose.
// Control (no token needed): POST /__control merges its members into the control object:
//   script:  [{route, status, body, pad_to, headers, trickle}] replies used once, in order,
//            for the first request whose "METHOD path" equals route
//   hold:    "before" or "after": the next commit is held open without an answer, before or
//            after it is applied
//   reject:  bearer tokens answered 401
//   busy_ms: acquire answers busy with this retry time while a lease is held
// POST /__state replaces members of the snapshot state; GET /__state gives state and log.
'use strict';
const http = require('http');

const base = '/api/context/personal-snapshot';
const state = {generation: 0, initialized: false, files: {}, control: null, control_id: null,
  applied: [], lease: null, leases: 0};
const control = {script: [], hold: null, reject: [], busy_ms: 200};
const log = [];

function snapshot() {
  return {protocol: 1, generation: state.generation, initialized: state.initialized, files: state.files,
    control: state.control, control_id: state.control_id};
}

function send(res, status, data) {
  const body = JSON.stringify({ok: status >= 200 && status < 300, data});
  res.writeHead(status, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)});
  res.end(body);
}

function scripted(res, s) {
  const headers = Object.assign({'Content-Type': 'application/json'}, s.headers || {});
  if (s.trickle) {
    // Headers, then a byte now and then, never an end.
    res.writeHead(s.status || 200, headers);
    res.write('{"ok":true,"data":{"x":"');
    const t = setInterval(() => res.write('x'), 50);
    res.on('close', () => clearInterval(t));
    return;
  }
  let body = s.body === undefined ? '' : s.body;
  if (s.pad_to) body = body + ' '.repeat(Math.max(0, s.pad_to - Buffer.byteLength(body)));
  headers['Content-Length'] = Buffer.byteLength(body);
  res.writeHead(s.status || 200, headers);
  res.end(body);
}

function leaseRecord() {
  return {token: state.lease, ttl_ms: 30000, renew_after_ms: 10000};
}

function commit(res, op) {
  const done = (outcome, receipt) => send(res, 200, {outcome, snapshot: snapshot(), receipt});
  if (state.applied.includes(op.op_id)) return done('already_committed', {op_id: op.op_id, generation: op.generation});
  if (op.lease_token !== state.lease) return done('lease_lost', null);
  if (op.generation !== state.generation) return done('fenced', null);
  const apply = () => {
    state.generation += 1;
    state.initialized = true;
    if (op.kind === 'replace') {
      state.files = op.files;
    } else {
      if (op.kind === 'reset') state.files = {};
      state.control = op.control || 'clear';
      state.control_id = op.op_id;
    }
    state.applied.push(op.op_id);
  };
  const hold = control.hold;
  control.hold = null;
  if (hold === 'before') return console.log(JSON.stringify({event: 'held', phase: 'before', op_id: op.op_id}));
  apply();
  if (hold === 'after') return console.log(JSON.stringify({event: 'held', phase: 'after', op_id: op.op_id}));
  done('committed', {op_id: op.op_id, generation: op.generation});
}

function serve(req, res, body) {
  const path = req.url;
  if (path === '/__control') {
    Object.assign(control, JSON.parse(body));
    return send(res, 200, {});
  }
  if (path === '/__state') {
    if (req.method === 'POST') Object.assign(state, JSON.parse(body));
    return send(res, 200, {state, log});
  }
  const auth = req.headers['authorization'] || '';
  const entry = {event: 'request', method: req.method, path, auth, channel: req.headers['x-molvek-release-channel'] || null,
    content_type: req.headers['content-type'] || null, body};
  log.push(entry);
  console.log(JSON.stringify(entry));
  const route = req.method + ' ' + path.split('?')[0];
  const i = control.script.findIndex((s) => s.route === route);
  if (i >= 0) return scripted(res, control.script.splice(i, 1)[0]);
  const token = auth.startsWith('Bearer ') ? auth.slice(7) : '';
  if (!token || control.reject.includes(token)) return send(res, 401, null);
  let parsed = null;
  try {
    parsed = body ? JSON.parse(body) : null;
  } catch (e) {
    return send(res, 400, null);
  }
  switch (route) {
    case 'POST ' + base + '/lease/acquire':
      if (state.lease) return send(res, 200, {outcome: 'busy', retry_after_ms: control.busy_ms});
      state.leases += 1;
      state.lease = 'lease-' + state.leases;
      return send(res, 200, {outcome: 'acquired', lease: leaseRecord(), snapshot: snapshot()});
    case 'POST ' + base + '/lease/renew':
      return send(res, 200, {lease: parsed && parsed.token === state.lease ? leaseRecord() : null});
    case 'POST ' + base + '/lease/release':
      if (parsed && parsed.token === state.lease) state.lease = null;
      return send(res, 200, {released: true});
    case 'GET ' + base:
      return send(res, 200, snapshot());
    case 'POST ' + base:
      return commit(res, parsed || {});
    default:
      return send(res, 404, null);
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => serve(req, res, Buffer.concat(chunks).toString('utf8')));
});
server.listen(0, '127.0.0.1', () => console.log(JSON.stringify({port: server.address().port})));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
