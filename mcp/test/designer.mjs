// Qt Designer as a second test host, started through tools/designer-host as
// an MCP client's server command: Designer on a private display with the
// bridge loaded by the test-only loader, the MCP server pointed at its
// communication directory. Judged by the .ui files Designer saves.
import * as fs from "node:fs";
import * as path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { BUILD, SOURCE, tempDir } from "./host.mjs";

export const LAUNCHER = path.join(SOURCE, "tools", "designer-host");

export class Designer {
  constructor() {
    // comm/, home/ and designer.log; kept by the launcher, removed by stop().
    this.dir = tempDir("sarnet-designer-test-");
    this.comm = path.join(this.dir, "comm");
    this.stderr = "";
  }

  /** Designer ready and the server connected through the SDK's client. */
  async start() {
    const transport = new StdioClientTransport({
      command: LAUNCHER, args: ["--dir", this.dir],
      env: { PATH: process.env.PATH ?? "/usr/bin:/bin", SARNET_BUILD: BUILD }, stderr: "pipe",
    });
    transport.stderr?.setEncoding("utf8").on("data", (chunk) => { this.stderr += chunk; });
    this.client = new Client({ name: "sarnet-designer-test", version: "1.0.0" });
    // Designer starts before the server does, so the first answer may take a while.
    await this.client.connect(transport, { timeout: 90000 });
    await this.client.listTools();
    return this;
  }

  /** What Designer and the loader printed. */
  log() {
    try { return fs.readFileSync(path.join(this.dir, "designer.log"), "utf8"); } catch { return ""; }
  }

  bridgeLog() {
    try { return fs.readFileSync(path.join(this.comm, "bridge.log"), "utf8"); } catch { return ""; }
  }

  async stop() {
    await this.client?.close();
    this.client = null;
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
