// A line-driven MCP client on the SDK's own Client, for the demo and the
// benchmark: it starts the server over stdio, then reads one JSON command
// per line on stdin and answers one JSON line on stdout.
//   {"tool": NAME, "arguments": {...}, "images": DIR}  -> {"ms", "isError", "text", "structured", "images": [paths]}
//   {"tool": NAME, "arguments": {...}, "repeat": N}     -> {"ms": [each call's time], "errors": count}
//   {"list": true}                                       -> {"tools": [names]}
//   node client.mjs --comm DIR [server options...]
// The server is the one built in $SARNET_BUILD (default build/).
import * as fs from "node:fs";
import * as path from "node:path";
import * as readline from "node:readline";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const server = path.join(process.env.SARNET_BUILD || path.join(root, "build"), "mcp", "dist", "index.js");
const transport = new StdioClientTransport({
  command: process.execPath, args: [server, ...process.argv.slice(2)], stderr: "inherit",
  env: { ...process.env },
});
const client = new Client({ name: "sarnet-demo", version: "1.0.0" });
await client.connect(transport);
let shot = 0;

async function once(command) {
  const start = performance.now();
  const result = await client.callTool({ name: command.tool, arguments: command.arguments ?? {} }, undefined,
    { timeout: 120000, resetTimeoutOnProgress: true });
  const ms = performance.now() - start;
  const images = [];
  for (const item of result.content ?? []) {
    if (item.type === "image" && command.images) {
      shot += 1;
      const file = path.join(command.images, `mcp-${String(shot).padStart(2, "0")}-${command.tool}.png`);
      fs.writeFileSync(file, Buffer.from(item.data, "base64"));
      images.push(file);
    }
  }
  const text = (result.content ?? []).filter((c) => c.type === "text").map((c) => c.text).join("\n");
  return { ms, isError: result.isError === true, text, structured: result.structuredContent ?? null, images, result };
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let answer;
  try {
    const command = JSON.parse(line);
    if (command.list) {
      answer = { tools: (await client.listTools()).tools.map((t) => t.name) };
    } else if (command.repeat) {
      const times = [];
      let errors = 0;
      for (let i = 0; i < command.repeat; i += 1) {
        const { ms, isError } = await once(command);
        times.push(ms);
        if (isError) errors += 1;
      }
      answer = { ms: times, errors };
    } else {
      const { result: _result, ...rest } = await once(command);
      answer = rest;
    }
  } catch (e) {
    answer = { isError: true, text: `client: ${e instanceof Error ? e.message : String(e)}` };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
}
await client.close();
