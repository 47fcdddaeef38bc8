// What a client may send that is not a well-formed JSON-RPC line: the server
// answers with a JSON-RPC error where it can read an id, writes one line on
// stderr otherwise, and goes on serving. No Drapix is needed for that.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import * as fs from "node:fs";
import * as path from "node:path";
import { after, before, describe, test } from "node:test";
import { SERVER, tempDir } from "./host.mjs";

class RawServer {
  constructor(comm = tempDir()) {
    this.comm = comm;
    this.proc = spawn(process.execPath, [SERVER, "--comm", comm], { stdio: ["pipe", "pipe", "pipe"],
      env: { PATH: process.env.PATH } });
    this.lines = [];
    this.stderr = "";
    this.waiters = [];
    let buffer = "";
    this.proc.stdout.setEncoding("utf8").on("data", (chunk) => {
      buffer += chunk;
      for (let end = buffer.indexOf("\n"); end >= 0; end = buffer.indexOf("\n")) {
        this.lines.push(JSON.parse(buffer.slice(0, end)));
        buffer = buffer.slice(end + 1);
      }
      this.wake();
    });
    this.proc.stderr.setEncoding("utf8").on("data", (chunk) => { this.stderr += chunk; this.wake(); });
  }

  wake() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  async until(what, predicate, ms = 10000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const found = predicate();
      if (found) return found;
      if (this.proc.exitCode !== null) throw new Error(`the server exited (${this.proc.exitCode}) before ${what}: ${this.stderr}`);
      if (Date.now() > deadline) throw new Error(`no ${what} within ${ms} ms; stderr: ${this.stderr}`);
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 100);
      });
    }
  }

  write(text) {
    return new Promise((resolve) => this.proc.stdin.write(text, resolve));
  }

  answer(id) {
    return this.until(`an answer to ${JSON.stringify(id)}`, () => this.lines.find((m) => m.id === id));
  }

  async stop() {
    this.proc.stdin.end();
    if (this.proc.exitCode === null) await new Promise((resolve) => this.proc.once("exit", resolve));
  }
}

async function initialize(server) {
  await server.write(`${JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: {
    protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "1" } } })}\n`);
  await server.answer(1);
  await server.write(`${JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" })}\n`);
}

describe("lines a client should not send", () => {
  let server;
  before(async () => {
    server = new RawServer();
    await initialize(server);
    // The start-up line comes once no bridge answered; the stderr counts start after it.
    await server.until("the start-up line", () => /communication directory/.test(server.stderr), 15000);
  });
  after(() => server.stop());

  const withId = [
    ["a line that is not JSON, with a readable id", '{"jsonrpc": "2.0", "id": 11, "method": "tools/list", \n', 11, -32700],
    ["a message without jsonrpc", `${JSON.stringify({ id: "twelve", method: "tools/list" })}\n`, "twelve", -32600],
    ["a method that is not a string", `${JSON.stringify({ jsonrpc: "2.0", id: 13, method: 7 })}\n`, 13, -32600],
    ["a line over 10 MiB", `{"jsonrpc": "2.0", "id": 14, "method": "tools/call", "params": {"name": "drapix_press", `
      + `"arguments": {"label": "${"x".repeat(11 * 1024 * 1024)}"}}}\n`, 14, -32600],
  ];
  for (const [name, line, id, code] of withId) {
    test(`${name} gets a JSON-RPC error with its id, and the server goes on`, async () => {
      await server.write(line);
      const answer = await server.answer(id);
      assert.equal(answer.error.code, code, JSON.stringify(answer));
      const next = 100 + server.lines.length;
      await server.write(`${JSON.stringify({ jsonrpc: "2.0", id: next, method: "tools/list" })}\n`);
      assert.ok((await server.answer(next)).result.tools.length > 10);
    });
  }

  const withoutId = [
    ["a line that is not JSON at all", "this is not json\n"],
    ['"id": null', `${JSON.stringify({ jsonrpc: "2.0", id: null, method: "tools/list" })}\n`],
    ["a JSON array", "[1, 2, 3]\n"],
    ["a line over 10 MiB whose id cannot be read", `{"params": "${"y".repeat(11 * 1024 * 1024)}", "id": 5}\n`],
  ];
  for (const [name, line] of withoutId) {
    test(`${name} gets one line on stderr, and the server goes on`, async () => {
      const seen = server.stderr.split("\n").length;
      const answered = server.lines.length;
      await server.write(line);
      await server.until("a stderr line", () => server.stderr.split("\n").length > seen);
      assert.equal(server.stderr.split("\n").length, seen + 1, server.stderr);
      assert.match(server.stderr.split("\n").at(-2), /^sarnet-mcp: ignored a line from the client: /);
      const next = 200 + server.lines.length;
      await server.write(`${JSON.stringify({ jsonrpc: "2.0", id: next, method: "tools/list" })}\n`);
      await server.answer(next);
      assert.equal(server.lines.length, answered + 1, "nothing but the tools/list answer");
    });
  }
});

// A client that goes away: its end of the server's stdout is closed, so the
// next reply fails with EPIPE. The server shuts down as designed: no crash,
// and the requests no bridge took yet are withdrawn, not left for a host.
describe("a client that stops reading", () => {
  const endings = [
    ["only its reading end closed (a reply then fails with EPIPE)", false],
    ["both pipes closed, as when it is killed", true],
  ];
  for (const [name, inputToo] of endings) {
    test(`${name}: the server exits cleanly and leaves no request queued`, async () => {
      const server = new RawServer();
      const queue = path.join(server.comm, "queue");
      const queued = () => { try { return fs.readdirSync(queue).filter((f) => f.endsWith(".json")); } catch { return []; } };
      await initialize(server);
      // No bridge runs: each request waits untaken for its first dialog check (1.5 s).
      for (let i = 0; i < 30; i += 1) {
        await server.write(`${JSON.stringify({ jsonrpc: "2.0", id: 1000 + i, method: "tools/call",
          params: { name: "drapix_trigger", arguments: { action: "actionAbout" } } })}\n`);
      }
      await server.until("30 queued requests", () => queued().length === 30);
      const exited = new Promise((resolve) => server.proc.once("exit", (code, signal) => resolve({ code, signal })));
      server.proc.stdout.destroy();
      if (inputToo) server.proc.stdin.end();
      // Answered at once, so the write that fails comes before any request gave up by itself.
      else await server.write(`${JSON.stringify({ jsonrpc: "2.0", id: 2000, method: "tools/list" })}\n`);
      const { code, signal } = await exited;
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, server.stderr);
      assert.doesNotMatch(server.stderr, /Unhandled|ERR_STREAM|\n\s+at /, server.stderr);
      assert.deepEqual(queued(), []);
      assert.deepEqual(fs.readdirSync(queue).filter((f) => !f.endsWith(".reply")), []);
      fs.rmSync(server.comm, { recursive: true, force: true });
    });
  }
});
