// Slack's own WebClient, pointed at the tests' fake Slack, makes the calls a bot's threaded
// reply takes: "eyes" on the message, the thread's earlier replies, the reply posted, then
// updated in place, and "eyes" off. Prints the fake's record of each call, one JSON line each.
// The one argument is a JSON object: channel, ts (the message), thread (the reply thread),
// streamed and final (reply texts) and reply_ts (the posted reply's timestamp).
import { WebClient } from '@slack/web-api';
import { startFake } from '../../channels/slack/testdata/slack_fake.mjs';

const a = JSON.parse(process.argv[2]);
const records = [];
const fake = await startFake((o) => { if (o.event === 'http') records.push(o); });
const bot = new WebClient('xoxb-test', { slackApiUrl: fake.apiURL, retryConfig: { retries: 0 } });

await bot.reactions.add({ channel: a.channel, timestamp: a.ts, name: 'eyes' });
await bot.conversations.replies({ channel: a.channel, ts: a.thread, limit: 22 });
await bot.chat.postMessage({ channel: a.channel, thread_ts: a.thread, text: a.streamed, mrkdwn: true });
await bot.chat.update({ channel: a.channel, ts: a.reply_ts, text: a.final });
await bot.reactions.remove({ channel: a.channel, timestamp: a.ts, name: 'eyes' });
fake.close();
for (const r of records) process.stdout.write(JSON.stringify(r) + '\n');
process.exit(0);  // the client's kept-alive sockets would hold the loop
