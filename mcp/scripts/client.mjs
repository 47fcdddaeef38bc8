// A line-driven MCP client on the SDK's own Client, for the demo and the
// benchmark: it starts the server over stdio, then reads one JSON command
// per line on stdin and answers one JSON line on stdout.
//   {"tool": NAME, "arguments": {...}, "images": DIR}  -> {"ms", "isError", "text", "structured", "images": [paths]}
//   {"tool": NAME, "arguments": {...}, "repeat": N}     -> {"ms": [each call's time], "errors": count}
//     (with SARNET_MCP_TIMING=1 also "steps": [each call's moments, in ms from its start: "arrived",
//      "received", "dispatched", "written", "replied", "built", "serialising" as the server saw them (timing.ts),
//      "wrote" (the request written to the pipe), "read" (the answer's line read and handed to the SDK) and
//      "got" (callTool returned) as this client did])
//   {"list": true}                                       -> {"tools": [names], "bytes": the list's compact JSON,
//     "parts": its bytes in descriptions, arguments (input schemas), outputs (output schemas) and the rest
//     (names, titles, annotations, the JSON around them), "largest": [name, bytes] of the largest tool,
//     "instructions": the server's instructions' bytes}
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

// The server's moments are on the same monotonic clock (process.hrtime).
const hrMs = () => Number(process.hrtime.bigint()) / 1e6;

// This client's own moments around the SDK's transport: the request's write
// to the pipe, and the answer's line read and parsed by the transport.
const moments = { wrote: 0, read: 0 };
const sdkSend = transport.send.bind(transport);
transport.send = (message) => {
  const sending = sdkSend(message); // the pipe write happens within
  if ("method" in message && message.method === "tools/call") moments.wrote = hrMs();
  return sending;
};
const sdkOnMessage = transport.onmessage;
transport.onmessage = (message, extra) => {
  if ("result" in message || "error" in message) moments.read = hrMs();
  sdkOnMessage?.(message, extra);
};

async function once(command) {
  const start = performance.now();
  const sent = hrMs();
  const result = await client.callTool({ name: command.tool, arguments: command.arguments ?? {} }, undefined,
    { timeout: 120000, resetTimeoutOnProgress: true });
  const got = hrMs();
  const ms = performance.now() - start;
  const marks = result._meta?.["sarnet/timing"];
  const steps = marks ? Object.fromEntries([...Object.entries(marks), ["wrote", moments.wrote], ["read", moments.read],
    ["got", got]].map(([k, v]) => [k, v - sent])) : undefined;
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
  return { ms, steps, isError: result.isError === true, text, structured: result.structuredContent ?? null, images, result };
}

const bytesOf = (value) => Buffer.byteLength(JSON.stringify(value ?? ""));

/** Where tools/list's bytes are, so that a regression shows its place. */
function listParts(tools) {
  const parts = { descriptions: 0, arguments: 0, outputs: 0, rest: 0 };
  let largest = ["", 0];
  for (const tool of tools) {
    const whole = bytesOf(tool);
    const description = bytesOf(tool.description);
    const input = bytesOf(tool.inputSchema);
    const output = tool.outputSchema === undefined ? 0 : bytesOf(tool.outputSchema);
    parts.descriptions += description;
    parts.arguments += input;
    parts.outputs += output;
    parts.rest += whole - description - input - output;
    if (whole > largest[1]) largest = [tool.name, whole];
  }
  return { parts, largest };
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let answer;
  try {
    const command = JSON.parse(line);
    if (command.list) {
      const listed = await client.listTools();
      answer = { tools: listed.tools.map((t) => t.name), bytes: bytesOf(listed), ...listParts(listed.tools),
        instructions: Buffer.byteLength(client.getInstructions() ?? "") };
    } else if (command.repeat) {
      const times = [];
      const steps = [];
      let errors = 0;
      for (let i = 0; i < command.repeat; i += 1) {
        const { ms, steps: moments, isError } = await once(command);
        times.push(ms);
        if (moments) steps.push(moments);
        if (isError) errors += 1;
      }
      answer = steps.length ? { ms: times, errors, steps } : { ms: times, errors };
    } else {
      const { result: _result, steps: _steps, ...rest } = await once(command);
      answer = rest;
    }
  } catch (e) {
    answer = { isError: true, text: `client: ${e instanceof Error ? e.message : String(e)}` };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
}
await client.close();
