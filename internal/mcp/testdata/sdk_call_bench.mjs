// The SDK's own Client doing what one MCP tool call does here: connect, call one tool, close,
// ITERATIONS times. Prints the p50 and p99 milliseconds of one round.
// Usage: node sdk_call_bench.mjs stdio ITERATIONS TOOL ARGS_JSON COMMAND ARGS...
//        node sdk_call_bench.mjs http ITERATIONS TOOL ARGS_JSON URL
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, iterations, tool, argsJSON, target, ...args] = process.argv.slice(2);
const rounds = [];
for (let i = 0; i < Number(iterations); i++) {
  const start = performance.now();
  const client = new Client({ name: "bench", version: "1.0.0" });
  const transport = mode === "stdio"
    ? new StdioClientTransport({ command: target, args, env: process.env, stderr: "ignore" })
    : new StreamableHTTPClientTransport(new URL(target));
  await client.connect(transport);
  await client.callTool({ name: tool, arguments: JSON.parse(argsJSON) });
  if (mode === "http") await transport.terminateSession();
  await client.close();
  rounds.push(performance.now() - start);
}
rounds.sort((a, b) => a - b);
const at = (q) => rounds[Math.min(rounds.length - 1, Math.floor(q * rounds.length))];
process.stdout.write(`${at(0.5)} ${at(0.99)}\n`);
