// Streams one reply from the given base URL with the official SDK and prints what the SDK
// made of it: the event types it yielded, the final message, or the error it raised.
import Anthropic from '@anthropic-ai/sdk';

const [baseURL] = process.argv.slice(2);
const client = new Anthropic({ apiKey: 'sk-ant-test', baseURL, maxRetries: 0 });
const out = { events: [], message: null, error: null };
try {
  const stream = client.messages.stream({
    model: 'claude-test-1',
    max_tokens: 64,
    messages: [{ role: 'user', content: 'hi' }],
  });
  for await (const ev of stream) {
    out.events.push(ev.delta && ev.delta.type ? `${ev.type}:${ev.delta.type}` : ev.type);
  }
  out.message = await stream.finalMessage();
} catch (e) {
  out.error = { name: e.constructor.name, status: e.status ?? null, message: String(e.message) };
}
process.stdout.write(JSON.stringify(out));
