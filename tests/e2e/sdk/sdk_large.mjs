// Two tool calls through the official TypeScript SDK client: the first one's
// result is too large for one message. Prints one JSON summary line.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args: [], env: process.env, stderr: "pipe" });
let closed = false;
transport.onclose = () => { closed = true; };
const client = new Client({ name: "sdk-large", version: "1.0.0" });
await client.connect(transport);

const call = async (path) => {
  try {
    return await client.callTool({ name: "project_open", arguments: { path } }, undefined, { timeout: 30000 });
  } catch (e) {
    return { thrown: String(e) };
  }
};
const large = await call("large.krp");
const next = await call("small.krp");
const closedBefore = closed;
await client.close();
console.log(JSON.stringify({ large, next, closedBefore }));
