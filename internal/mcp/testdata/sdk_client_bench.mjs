// The SDK's own Client doing what the benchmark measures: connect, list every page, close,
// ITERATIONS times. Prints the mean milliseconds of one round.
// Usage: node sdk_client_bench.mjs stdio ITERATIONS COMMAND ARGS...
//        node sdk_client_bench.mjs http ITERATIONS URL
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, iterations, target, ...args] = process.argv.slice(2);
const n = Number(iterations);
const start = performance.now();
for (let i = 0; i < n; i++) {
  const client = new Client({ name: "bench", version: "1.0.0" });
  const transport = mode === "stdio"
    ? new StdioClientTransport({ command: target, args, env: process.env, stderr: "ignore" })
    : new StreamableHTTPClientTransport(new URL(target));
  await client.connect(transport);
  let cursor;
  do {
    const page = await client.listTools(cursor ? { cursor } : {});
    cursor = page.nextCursor;
  } while (cursor);
  if (mode === "http") await transport.terminateSession();
  await client.close();
}
process.stdout.write(`${(performance.now() - start) / n}\n`);
