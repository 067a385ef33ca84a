// Streams one reply from the given base URL with the official SDK's stream helpers and prints
// what they made of it: the event or chunk types seen, the final completion or response, or
// the error raised. Usage: node openai_sdk_stream.mjs chat|responses <baseURL>
import OpenAI from 'openai';

const [mode, baseURL] = process.argv.slice(2);
const client = new OpenAI({ apiKey: 'sk-test', baseURL, maxRetries: 0 });
const out = { events: [], final: null, error: null };
try {
  if (mode === 'chat') {
    const stream = client.chat.completions.stream({
      model: 'gpt-test-1',
      messages: [{ role: 'user', content: 'hi' }],
      stream_options: { include_usage: true },
    });
    for await (const chunk of stream) {
      out.events.push(chunk.choices.length ? Object.keys(chunk.choices[0].delta).sort().join('+') || 'finish' : 'usage');
    }
    out.final = await stream.finalChatCompletion();
  } else {
    const stream = client.responses.stream({ model: 'gpt-test-1', input: 'hi' });
    for await (const ev of stream) out.events.push(ev.type);
    out.final = await stream.finalResponse();
  }
} catch (e) {
  out.error = { name: e.constructor.name, status: e.status ?? null, message: String(e.message) };
}
process.stdout.write(JSON.stringify(out));
