// The fake Feishu open platform as a peer of the route tests: prints {"port":N} first, then
// every request it serves as {"id":"feishu",...}; its settings (argv[2], JSON) are the fake's.
import { startFake } from '../../../channels/feishu/testdata/fake_feishu.mjs';

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const fake = await startFake((r) => out({ id: 'feishu', ...r }), JSON.parse(process.argv[2] ?? '{}'));
out({ port: Number(new URL(fake.base).port) });
process.stdin.resume();
process.stdin.on('end', () => { fake.close(); process.exit(0); });
