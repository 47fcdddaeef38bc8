// devhost with the bridge on a private display, a temporary communication
// directory and home folder, as the Python system tests run it; and the MCP
// server started through the SDK's own client.
import { spawn } from "node:child_process";
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE = process.env.SARNET_SOURCE_DIR ?? path.resolve(here, "..", "..");
export const BUILD = process.env.SARNET_BUILD || path.join(SOURCE, "build");
export const SERVER = path.join(BUILD, "mcp", "dist", "index.js");
/** The package.json the build folder's server was built with. */
export const PACKAGE = JSON.parse(fs.readFileSync(path.join(BUILD, "mcp", "package.json"), "utf8"));
export const DEVHOST = path.join(BUILD, "devhost", "devhost");

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function tempDir(name = "sarnet-mcp-test-") {
  return fs.mkdtempSync(path.join(os.tmpdir(), name));
}

async function until(what, timeoutMs, probe) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} within ${timeoutMs} ms`);
    await sleep(50);
  }
}

/** A private Xvfb on the first free display. */
export async function startDisplay() {
  const proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-s", "0"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  let number = "";
  proc.stdio[3].setEncoding("utf8").on("data", (chunk) => { number += chunk; });
  await until("Xvfb did not give its display", 20000, () => number.includes("\n"));
  return { name: ":" + number.trim(), stop: () => stopProcess(proc) };
}

function stopProcess(proc, ms = 10000) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => proc.kill("SIGKILL"), ms);
    proc.once("exit", () => { clearTimeout(timer); resolve(); });
    proc.kill("SIGTERM");
  });
}

export class Host {
  /** A temporary folder with comm/ and home/; devhost is started by start(). */
  constructor({ tmp = tempDir(), comm } = {}) {
    this.tmp = tmp;
    this.comm = comm ?? path.join(tmp, "comm");
    this.home = path.join(tmp, "home");
    this.statePath = path.join(tmp, "state.json");
    fs.mkdirSync(this.home, { recursive: true });
  }

  /** dbus: a private session bus with the host's accessibility on, for drapix_ui. */
  async start({ plugins = "bridge", args = [], env = {}, pythonAtStart = true, dbus = false } = {}) {
    this.display = await startDisplay();
    this.env = {
      ...process.env, DISPLAY: this.display.name, QT_QPA_PLATFORM: "xcb", HOME: this.home,
      XDG_RUNTIME_DIR: this.tmp, DRAPIX_MCP_COMM_DIR: this.comm, PYTHONDONTWRITEBYTECODE: "1", ...env,
    };
    if (dbus) {
      this.bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"],
        { env: this.env, stdio: ["ignore", "pipe", "ignore"] });
      let address = "";
      this.bus.stdout.setEncoding("utf8").on("data", (chunk) => { address += chunk; });
      await until("dbus-daemon gave no address", 10000, () => address.includes("\n"));
      this.env.DBUS_SESSION_BUS_ADDRESS = address.trim();
      this.env.QT_LINUX_ACCESSIBILITY_ALWAYS_ON = "1";
    }
    delete this.env.DRAPIX3D_MCP_DIR;
    if (process.geteuid?.() === 0) this.env.QTWEBENGINE_DISABLE_SANDBOX = "1";
    const command = ["--plugins", path.join(BUILD, "plugins", plugins), "--state-file", this.statePath,
      ...(pythonAtStart ? ["--python-at-start"] : []), ...args];
    this.out = fs.openSync(path.join(this.tmp, "devhost.stdout"), "w");
    this.err = fs.openSync(path.join(this.tmp, "devhost.stderr"), "w");
    this.proc = spawn(DEVHOST, command, { env: this.env, stdio: ["ignore", this.out, this.err] });
    await until("devhost was not ready", 30000, () => {
      if (this.proc.exitCode !== null) throw new Error(`devhost exited: ${this.stderr()}`);
      return /^devhost ready pid=/m.test(fs.readFileSync(path.join(this.tmp, "devhost.stdout"), "utf8"));
    });
    return this;
  }

  stderr() {
    try { return fs.readFileSync(path.join(this.tmp, "devhost.stderr"), "utf8"); } catch { return ""; }
  }

  log() {
    try { return fs.readFileSync(path.join(this.comm, "bridge.log"), "utf8"); } catch { return ""; }
  }

  state() {
    return JSON.parse(fs.readFileSync(this.statePath, "utf8"));
  }

  /** The first state for which predicate holds; fails showing the last one. */
  async waitState(predicate, what, timeoutMs = 10000) {
    let last = null;
    try {
      return await until(`devhost never showed ${what}`, timeoutMs, () => {
        last = this.state();
        return predicate(last) ? last : null;
      });
    } catch (e) {
      e.message += `; last state: ${JSON.stringify(last)}`;
      throw e;
    }
  }

  async stop() {
    if (this.proc) await stopProcess(this.proc);
    if (this.out !== undefined) { fs.closeSync(this.out); fs.closeSync(this.err); this.out = undefined; }
    if (this.bus) await stopProcess(this.bus);
    if (this.display) await this.display.stop();
    this.proc = this.display = this.bus = null;
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}

/** The MCP server started and connected through the SDK's client. */
export async function connect(comm, { args = [], env = {} } = {}) {
  const transport = new StdioClientTransport({
    command: process.execPath, args: [SERVER, "--comm", comm, ...args],
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", ...env }, stderr: "pipe",
  });
  let stderr = "";
  transport.stderr?.setEncoding("utf8").on("data", (chunk) => { stderr += chunk; });
  const client = new Client({ name: "sarnet-test", version: "1.0.0" });
  await client.connect(transport);
  // Listed once, the client checks every structured result against its tool's output schema.
  await client.listTools();
  return { client, transport, stderr: () => stderr, close: () => client.close() };
}

// A summary's bytes at most beside the structured content's JSON.
const SUMMARY_BYTES = 200;

/**
 * A success's text is its short summary and the compact JSON (or an outline in its place): never
 * more than the structured content and a summary, so nothing is said twice.
 */
export function checkText(name, result) {
  if (result.isError || !result.structuredContent) return;
  const text = result.content.filter((c) => c.type === "text").map((c) => c.text).join("\n");
  const json = JSON.stringify(result.structuredContent);
  if (Buffer.byteLength(text) > Buffer.byteLength(json) + SUMMARY_BYTES) {
    throw new Error(`${name}'s text (${Buffer.byteLength(text)} bytes) says more than its structured content `
      + `(${Buffer.byteLength(json)} bytes of JSON) and a summary: ${text.slice(0, 400)}`);
  }
}

/** Structured content of a successful call; fails with the tool's text otherwise. */
export async function call(client, name, args = {}, options = {}) {
  const result = await client.callTool({ name, arguments: args }, undefined, options);
  if (result.isError) throw new Error(`${name} failed: ${result.content?.[0]?.text}`);
  checkText(name, result);
  return result;
}

export function pattern(state, name) {
  return state.objects.find((o) => o.name === name);
}
