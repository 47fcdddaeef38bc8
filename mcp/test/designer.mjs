// Qt Designer as a second test host, started through tools/designer-host as
// an MCP client's server command: Designer on a private display with the
// bridge loaded by the test-only loader, the MCP server pointed at its
// communication directory. Judged by the .ui files Designer saves.
import { execFileSync } from "node:child_process";
import * as fs from "node:fs";
import * as path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { BUILD, SOURCE, sleep, tempDir } from "./host.mjs";

export const LAUNCHER = path.join(SOURCE, "tools", "designer-host");
const UI_FILE = path.join(SOURCE, "mcp", "test", "ui_file.py");

/** A .ui file Designer saved, read by ui_file.py: {class, name, widgets, actions}. */
export function uiFile(file) {
  return JSON.parse(execFileSync("/usr/bin/python3", [UI_FILE, file], { encoding: "utf8" }));
}

/** The .ui file once Designer has written it whole and it shows what `until` asks (it saves on its own turn). */
export async function savedUi(file, until = () => true, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last = null;
  for (;;) {
    if (fs.existsSync(file)) {
      try {
        last = uiFile(file);
        if (until(last)) return last;
      } catch {
        // written in part: read it again
      }
    }
    if (Date.now() > deadline) throw new Error(`Designer never saved what was asked in ${file}; last read: ${JSON.stringify(last)}`);
    await sleep(50);
  }
}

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

  /** Designer's X display, from the environment of the process the loader names. */
  display() {
    const pid = /^designer host: ready pid=(\d+)$/m.exec(this.log())[1];
    return fs.readFileSync(`/proc/${pid}/environ`, "latin1").split("\0")
      .find((v) => v.startsWith("DISPLAY=")).slice(8);
  }

  /** The titles of the X server's viewable windows on Designer's display: the world, not our tools. */
  shownWindowTitles() {
    const display = this.display();
    const tree = execFileSync("xwininfo", ["-root", "-tree", "-display", display], { encoding: "utf8" });
    const titles = [];
    for (const [, id, title] of tree.matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)"/gm)) {
      const info = execFileSync("xwininfo", ["-id", id, "-display", display], { encoding: "utf8" });
      if (info.includes("Map State: IsViewable")) titles.push(title);
    }
    return titles;
  }

  /** [width, height] of the window the X server names so, as it has it. */
  windowSize(title) {
    const display = this.display();
    const info = execFileSync("xwininfo", ["-name", title, "-display", display], { encoding: "utf8" });
    return [Number(/Width: (\d+)/.exec(info)[1]), Number(/Height: (\d+)/.exec(info)[1])];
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
