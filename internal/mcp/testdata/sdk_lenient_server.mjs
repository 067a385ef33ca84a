// An MCP server made with the SDK over stdio that answers every method it does not know with
// an empty result, as some servers do, instead of "Method not found".
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

const mcp = new McpServer({ name: "sdk-lenient", version: "1.0.0" });
mcp.registerTool("lookup", { description: "looks up", inputSchema: { q: z.string() } }, async ({ q }) => ({
  content: [{ type: "text", text: q }],
}));
mcp.server.fallbackRequestHandler = async () => ({});
await mcp.connect(new StdioServerTransport());
