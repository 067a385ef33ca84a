// Runs the platform's official Client against a recording server and prints one JSON line per
// request: method, path with query, and body.
import http from 'node:http';
import * as lark from '@larksuiteoapi/node-sdk';

const records = [];
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    records.push({ method: req.method, target: req.url, body });
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ code: 0, msg: 'ok', tenant_access_token: 't-1', expire: 7200, data: { message_id: 'om_1', items: [], has_more: false } }));
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const client = new lark.Client({ appId: 'cli_a1b2c3d4e5f60718', appSecret: 'sec', domain: `http://127.0.0.1:${server.address().port}`, loggerLevel: lark.LoggerLevel.error });
await client.im.message.create({ params: { receive_id_type: 'open_id' }, data: { receive_id: 'ou_1', msg_type: 'text', content: '{"text":"hi"}' } });
await client.im.message.reply({ path: { message_id: 'om_9' }, data: { msg_type: 'interactive', content: '{}' } });
await client.im.message.patch({ path: { message_id: 'om_9' }, data: { content: '{"a":1}' } });
await client.im.chat.get({ path: { chat_id: 'oc_1' } });
await client.im.chat.list({ params: { page_size: 50, user_id_type: 'open_id' } });
await client.im.chatMembers.get({ path: { chat_id: 'oc_1' }, params: { member_id_type: 'open_id', page_size: 50 } });
await client.contact.user.get({ path: { user_id: 'ou_1' }, params: { user_id_type: 'open_id' } });
server.close();
for (const r of records) process.stdout.write(JSON.stringify(r) + '\n');
