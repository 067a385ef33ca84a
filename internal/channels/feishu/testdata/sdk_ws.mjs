// Runs the platform's official WSClient against the fake platform: the fake sends one event
// data frame, and the script prints what the client answered (its ack frame), the frames it
// sent before (pings), and the event it handed to its dispatcher, one JSON line each.
import * as lark from '@larksuiteoapi/node-sdk';
import { startFake } from './fake_feishu.mjs';
import { eventFrame } from './event_fixture.mjs';

const seen = [];
let resolveAck;
const acked = new Promise((r) => { resolveAck = r; });
const fake = await startFake((r) => {
  if (r.ev === 'ws_open') setTimeout(() => fake.send(eventFrame()), 100);
  if (r.ev === 'frame') {
    seen.push(r.frame);
    if (r.frame.method === 1) resolveAck();
  }
});
let delivered = null;
const client = new lark.WSClient({ appId: 'cli_a1b2c3d4e5f60718', appSecret: 'sec', domain: fake.base, loggerLevel: lark.LoggerLevel.error });
client.start({
  eventDispatcher: new lark.EventDispatcher({}).register({
    'im.message.receive_v1': async (data) => { delivered = data; },
  }),
});
const timer = setTimeout(() => { process.stderr.write('no ack from the SDK\n'); process.exit(2); }, 15000);
await acked;
clearTimeout(timer);
for (const f of seen) process.stdout.write(JSON.stringify({ frame: f }) + '\n');
process.stdout.write(JSON.stringify({ delivered: delivered ? delivered.message.message_id : null }) + '\n');
fake.close();
process.exit(0);
