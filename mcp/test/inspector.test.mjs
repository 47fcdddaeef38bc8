// A client nobody here wrote: the official MCP Inspector's command line (its
// own package, without the web inspector) lists the tools and calls
// drapix_status and drapix_inspect against devhost.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import * as path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { Host, SERVER } from "./host.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const INSPECTOR = path.join(here, "..", "node_modules", "@modelcontextprotocol", "inspector-cli", "build", "cli.js");
const run = promisify(execFile);

describe("the MCP Inspector's command line", () => {
  let host;
  before(async () => {
    host = await new Host().start();
  });
  after(async () => {
    await host?.stop();
  });

  /** One Inspector run against the server; its JSON answer. */
  async function inspector(...args) {
    // From its own folder: the command line looks for its package.json relative to the working folder.
    const { stdout } = await run(process.execPath, [INSPECTOR, "--cli", process.execPath, SERVER, "--comm", host.comm,
      ...args], { cwd: path.dirname(INSPECTOR), env: { PATH: process.env.PATH, HOME: host.home }, timeout: 60000,
      maxBuffer: 64 * 1024 * 1024 });
    return JSON.parse(stdout);
  }

  test("lists every tool with its schemas", async () => {
    const { tools } = await inspector("--method", "tools/list");
    const names = tools.map((t) => t.name);
    for (const name of ["drapix_status", "drapix_inspect", "drapix_set_field", "drapix_modal"]) assert.ok(names.includes(name), name);
    assert.ok(tools.every((t) => t.outputSchema?.type === "object"), JSON.stringify(tools.map((t) => [t.name, t.outputSchema?.type])));
  });

  test("calls drapix_status and drapix_inspect", async () => {
    const status = await inspector("--method", "tools/call", "--tool-name", "drapix_status");
    assert.notEqual(status.isError, true, JSON.stringify(status));
    assert.equal(status.structuredContent.bridge, true);
    assert.equal(status.structuredContent.python, true);
    const inspect = await inspector("--method", "tools/call", "--tool-name", "drapix_inspect");
    assert.notEqual(inspect.isError, true, JSON.stringify(inspect));
    assert.equal(inspect.structuredContent.title, "Drapix");
    assert.ok(inspect.structuredContent.elements.length > 5);
  });
});
