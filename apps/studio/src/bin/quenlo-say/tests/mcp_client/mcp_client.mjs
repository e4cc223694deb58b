// A real MCP client (the official SDK's Client over its stdio transport) that starts
// `quenlo-say --mcp`, as an agent does, and reports what it saw as one JSON object on stdout.
//
// Usage: node mcp_client.mjs QUENLO_SAY PORT KEY CALLS_JSON
// CALLS_JSON is a list of {"name": ..., "arguments": {...}}. The report holds the server's
// version and instructions, the raw tools/list result as it came over the wire (key order kept),
// and each call's result.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [exe, port, key, callsJson] = process.argv.slice(2);
const calls = JSON.parse(callsJson);

const transport = new StdioClientTransport({
  command: exe,
  args: ["--mcp"],
  env: { QUENLO_PORT: port, QUENLO_KEY: key },
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (chunk) => (stderr += chunk));

// Every message each way as parsed from its line, before the SDK's schemas rebuild it.
const raw = [];
const sent = [];
// The client's connect keeps a handler already set and calls it first.
transport.onmessage = (message) => raw.push(message);
const send = transport.send.bind(transport);
transport.send = (message, options) => {
  sent.push(message);
  return send(message, options);
};

const client = new Client({ name: "claude-code-sdk-test", version: "0.0.1" });
await client.connect(transport);

const initialize = sent.find((m) => m.method === "initialize");
const report = {
  sentVersion: initialize?.params?.protocolVersion,
  answeredVersion: raw.find((m) => m.id === initialize?.id)?.result?.protocolVersion,
  serverVersion: client.getServerVersion(),
  instructions: client.getInstructions(),
  capabilities: client.getServerCapabilities(),
};
const listed = await client.listTools();
report.toolNames = listed.tools.map((t) => t.name);
report.rawToolsList = raw.find((m) => m.result && m.result.tools)?.result ?? null;
report.results = [];
for (const call of calls) {
  const result = await client.callTool({ name: call.name, arguments: call.arguments ?? {} });
  report.results.push(result);
}
report.ping = await client.ping();
await client.close();
report.stderr = stderr;
process.stdout.write(JSON.stringify(report));
