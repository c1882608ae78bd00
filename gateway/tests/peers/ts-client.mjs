// The TypeScript SDK's MCP client in front of a gateway, driven by JSON lines on stdin.
//
//   node ts-client.mjs COMMAND [ARGS...]      (the gateway's command line)
//
// Each line on stdin is a request, answered by JSON lines on stdout:
//   {"op": "list"}                                   -> {"op": "list", "tools": [...]}
//   {"op": "call", "name": N, "arguments": {...}}    -> {"op": "progress", "message": ...}... then
//                                                       {"op": "result", "result": {...}}
//   {"op": "close"}                                  -> {"op": "closed"}, and the client exits
// A failure prints {"op": "error", "message": ...}. The gateway's stderr passes through to ours.
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, ...args] = process.argv.slice(2);
const print = (message) => process.stdout.write(JSON.stringify(message) + "\n");

const transport = new StdioClientTransport({ command, args, env: process.env, stderr: "inherit" });
const client = new Client({ name: "ts-agent", version: "1.0.0" });
await client.connect(transport);
print({ op: "ready", server: client.getServerVersion(), protocol: transport.protocolVersion ?? null });

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  const request = JSON.parse(line);
  try {
    if (request.op === "list") {
      const { tools } = await client.listTools();
      print({ op: "list", tools });
    } else if (request.op === "call") {
      const result = await client.callTool(
        { name: request.name, arguments: request.arguments ?? {} },
        undefined,
        {
          // A call may wait minutes for a person; the gateway's progress keeps it alive.
          timeout: 600000,
          resetTimeoutOnProgress: true,
          onprogress: (progress) => print({ op: "progress", ...progress }),
        },
      );
      print({ op: "result", result });
    } else if (request.op === "close") {
      await client.close();
      print({ op: "closed" });
      process.exit(0);
    } else {
      print({ op: "error", message: `unknown op ${request.op}` });
    }
  } catch (error) {
    print({ op: "error", message: String(error?.message ?? error) });
  }
}
await client.close();
