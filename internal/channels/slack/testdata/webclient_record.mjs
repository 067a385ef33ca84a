// Runs Slack's official WebClient against a recording HTTP server and prints one JSON line per
// request: the Web API method from the path, the Authorization header and the sent fields.
import http from 'node:http';
import { WebClient } from '@slack/web-api';

const records = [];
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const url = new URL(req.url, 'http://x');
    const fields = {};
    for (const [k, v] of url.searchParams) fields[k] = v;
    const type = req.headers['content-type'] || '';
    if (type.startsWith('application/json')) Object.assign(fields, JSON.parse(body));
    else for (const [k, v] of new URLSearchParams(body)) fields[k] = v;
    records.push({ path: url.pathname, authorization: req.headers.authorization || '', fields });
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ ok: true, url: 'wss://x.test/ws', ts: '1.2', messages: [], user: { id: 'U1' }, channel: { id: 'C1' } }));
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}/api/`;
const bot = new WebClient('xoxb-bot', { slackApiUrl: base, retryConfig: { retries: 0 } });
const app = new WebClient('xapp-app', { slackApiUrl: base, retryConfig: { retries: 0 } });

await app.apps.connections.open();
await bot.auth.test();
await bot.chat.postMessage({ channel: 'C1', thread_ts: '9.9', text: 'hi', mrkdwn: true });
await bot.chat.update({ channel: 'C1', ts: '1.2', text: 'y' });
await bot.conversations.replies({ channel: 'C1', ts: '1.2', limit: 20 });
await bot.reactions.add({ channel: 'C1', timestamp: '1.2', name: 'eyes' });
await bot.reactions.remove({ channel: 'C1', timestamp: '1.2', name: 'eyes' });
await bot.users.info({ user: 'U1' });
await bot.conversations.info({ channel: 'C1' });
server.close();
for (const r of records) process.stdout.write(JSON.stringify(r) + '\n');
