// Renders through the official TypeScript SDK client, one call per dpi given,
// then asks for the status: prints one JSON line with what each call returned.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, ...dpis] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args: [], env: process.env, stderr: "pipe" });
const client = new Client({ name: "sdk-render", version: "1.0.0" });
await client.connect(transport);

const calls = [];
for (const dpi of dpis) {
  try {
    const r = await client.callTool({ name: "render", arguments: { target: "board", dpi: Number(dpi) } });
    calls.push({
      isError: r.isError,
      content: r.content.map((c) => (c.type === "image" ? { type: "image", length: c.data.length } : c)),
    });
  } catch (e) {
    calls.push({ thrown: String(e) });
  }
}
const status = await client.callTool({ name: "status", arguments: {} });
await client.close();
console.log(JSON.stringify({ calls, status: status.isError === false }));
