// The SDK's stateless Streamable HTTP server as its examples build it: no session id, a new
// transport for every POST, closed when the response closes. "shared" keeps one McpServer for
// every request (the README's form), "fresh" makes one per request (the example file's form).
// Usage: node sdk_stateless_server.mjs shared|fresh sse|json; prints its loopback port first.
import { createServer } from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const shared = process.argv[2] === "shared";
const json = process.argv[3] === "json";

function newServer() {
  const mcp = new McpServer({ name: "sdk-stateless", version: "1.0.0" });
  mcp.registerTool("echo", { description: "Echo", inputSchema: { q: z.string() } }, async ({ q }) => ({
    content: [{ type: "text", text: `echo: ${q}` }],
  }));
  return mcp;
}
const one = shared ? newServer() : null;

const http = createServer(async (req, res) => {
  if (req.method !== "POST") {
    res.writeHead(405).end();
    return;
  }
  let body = "";
  for await (const chunk of req) body += chunk;
  const server = one ?? newServer();
  try {
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: json });
    res.on("close", () => {
      transport.close();
      if (!shared) server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, JSON.parse(body));
  } catch (e) {
    if (!res.headersSent) {
      res.writeHead(500, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32603, message: e.message }, id: null }));
    }
  }
});
http.listen(0, "127.0.0.1", () => process.stdout.write(`${http.address().port}\n`));
