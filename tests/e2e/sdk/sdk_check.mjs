// An MCP session through the official TypeScript SDK client: what an agent's
// host program would do first. Prints one JSON summary line on success.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args: [], env: process.env, stderr: "pipe" });
const client = new Client({ name: "sdk-check", version: "1.0.0" });
await client.connect(transport);

const info = client.getServerVersion();
const tools = await client.listTools();
const { resources } = await client.listResources();
const read = [];
for (const r of resources) {
  const res = await client.readResource({ uri: r.uri });
  read.push({ uri: r.uri, length: res.contents[0].text.length });
}
let unknownTool;
try {
  await client.callTool({ name: "no_such_tool", arguments: {} });
  unknownTool = "no error";
} catch (e) {
  unknownTool = { code: e.code, message: e.message };
}
await client.close();
console.log(JSON.stringify({ server: info, tools: tools.tools.map((t) => t.name), read, unknownTool,
                             instructions: (client.getInstructions() || "").length }));
