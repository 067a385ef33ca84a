// Runs Slack's own SocketModeClient against the fake, so the fake is known to speak Socket
// Mode as Slack's client expects: the client connects on "hello", acknowledges every envelope
// and reconnects after "disconnect". Prints one JSON summary line.
import { SocketModeClient } from '@slack/socket-mode';
import { startFake } from './slack_fake.mjs';

const lines = [];
const waiters = [];
const log = (o) => {
  lines.push(o);
  for (const w of [...waiters]) if (w.match(o)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(o); }
};
const waitFor = (match, what) => new Promise((resolve, reject) => {
  const found = lines.find(match);
  if (found) { resolve(found); return; }
  const t = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), 20000);
  waiters.push({ match, resolve: (o) => { clearTimeout(t); resolve(o); } });
});

const fake = await startFake(log);
fake.command({ cmd: 'set', pingMs: 200 });
const quiet = { debug() {}, info() {}, warn() {}, error() {}, setLevel() {}, getLevel() { return 'error'; }, setName() {} };
const client = new SocketModeClient({
  appToken: 'xapp-test',
  logger: quiet,
  clientPingTimeout: 1000,
  clientOptions: { slackApiUrl: fake.apiURL, retryConfig: { retries: 0 } },
});
let connected = 0;
const types = [];
client.on('connected', () => { connected += 1; });
client.on('slack_event', async ({ ack, type }) => { types.push(type); await ack(); });

const envelope = (id, type, payload) => ({ envelope_id: id, type, accepts_response_payload: false, payload });
const event = (id) => envelope(id, 'events_api', {
  type: 'event_callback', team_id: 'T1', event_id: `Ev-${id}`,
  event: { type: 'message', channel: 'C1', user: 'U1', text: 'hi', ts: '1.1' },
});

try {
  await client.start();
  fake.command({ cmd: 'send', envelope: event('E1') });
  fake.command({ cmd: 'send', envelope: envelope('E2', 'slash_commands', { command: '/x', text: '' }) });
  await waitFor((o) => o.event === 'ack' && o.envelope_id === 'E2', 'ack E2');
  fake.command({ cmd: 'disconnect', reason: 'refresh_requested' });
  await waitFor((o) => o.event === 'ws-open' && o.conn === 2, 'second connection');
  await new Promise((r) => { const t = setInterval(() => { if (connected >= 2) { clearInterval(t); r(); } }, 20); });
  fake.command({ cmd: 'send', envelope: event('E3') });
  await waitFor((o) => o.event === 'ack' && o.envelope_id === 'E3', 'ack E3');
  await client.disconnect();
  const acks = lines.filter((o) => o.event === 'ack').map((o) => ({ conn: o.conn, envelope_id: o.envelope_id }));
  const opens = lines.filter((o) => o.event === 'http' && o.method === 'apps.connections.open');
  process.stdout.write(JSON.stringify({ connected, acks, types, opens: opens.length,
    auth: opens.map((o) => o.auth) }) + '\n');
} catch (e) {
  process.stdout.write(JSON.stringify({ error: String(e), lines }) + '\n');
} finally {
  fake.close();
  process.exit(0);
}
