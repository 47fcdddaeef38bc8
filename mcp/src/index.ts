#!/usr/bin/env node
// Sarnet's MCP server on stdio:
//   node mcp/dist/index.js [--comm DIR] [--drapix-ui PATH] [--timeout SECONDS]
// MCP clients often start servers with a cleared environment, hence --comm.
import * as os from "node:os";
import * as path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { defaultCommDir, Exchange } from "./exchange.js";
import { removeCaptureFolder } from "./images.js";
import { registerTools } from "./tools.js";

const here = path.dirname(fileURLToPath(import.meta.url));

function options(): { comm: string; helper: string; timeoutMs: number } {
  const { values } = parseArgs({
    options: {
      comm: { type: "string" },
      "drapix-ui": { type: "string" },
      timeout: { type: "string" },
    },
    strict: true,
  });
  const timeout = values.timeout === undefined ? 30 : Number(values.timeout);
  if (!Number.isFinite(timeout) || timeout <= 0) throw new Error("--timeout needs a positive number of seconds");
  return {
    comm: path.resolve(values.comm ?? defaultCommDir(process.env, os.homedir())),
    helper: path.resolve(values["drapix-ui"] ?? path.join(here, "..", "..", "build", "drapix_ui", "drapix_ui")),
    timeoutMs: timeout * 1000,
  };
}

async function main(): Promise<void> {
  let settings;
  try {
    settings = options();
  } catch (e) {
    process.stderr.write(`sarnet-mcp: ${e instanceof Error ? e.message : String(e)}\n`);
    process.exit(2);
  }
  const exchange = new Exchange(settings.comm);
  // A server killed mid-call leaves its lock and maybe an untaken request.
  exchange.sweep();
  const server = new McpServer({ name: "sarnet", version: "0.1.0" }, { capabilities: { tools: {} } });
  registerTools(server, { exchange, helper: settings.helper, timeoutMs: settings.timeoutMs });

  const shutdown = (): void => {
    exchange.close();
    removeCaptureFolder();
    process.exit(0);
  };
  process.on("SIGTERM", shutdown);
  process.on("SIGINT", shutdown);
  process.stdin.on("end", shutdown);
  await server.connect(new StdioServerTransport());

  const probe = new AbortController();
  let answer: string;
  try {
    const info = await exchange.modalInfo({ signal: probe.signal, deadline: Date.now() + 3000, say: () => undefined });
    answer = info.modal ? "a bridge answers there (a modal dialog is open)" : "a bridge answers there";
  } catch (e) {
    answer = `no bridge answers there yet (${e instanceof Error ? e.message : String(e)})`;
  }
  process.stderr.write(`sarnet-mcp: communication directory ${settings.comm}; ${answer}\n`);
}

main().catch((e: unknown) => {
  process.stderr.write(`sarnet-mcp: ${e instanceof Error ? e.stack ?? e.message : String(e)}\n`);
  process.exit(1);
});
