// The server started as MCP clients start it, against devhost on a private
// display and session bus: from each configuration the README gives, and
// from the bundle after it is unpacked. Each gets exactly the environment its
// configuration names (a cleared environment plus that block), and must
// reach the bridge and, through the accessibility helper, Drapix.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import * as fs from "node:fs";
import * as path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { getMcpConfigForManifest } from "@anthropic-ai/mcpb";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { BUILD, Host, PACKAGE, SERVER, SOURCE, sleep, tempDir } from "./host.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const MCPB = path.join(here, "..", "node_modules", "@anthropic-ai", "mcpb", "dist", "cli", "cli.js");
const BLOCK = ["DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "HOME"];

/** The indented code blocks of the README's client section. */
function readmeSnippets() {
  const text = fs.readFileSync(path.join(SOURCE, "README.md"), "utf8");
  const section = text.split(/^## /m).find((s) => s.startsWith("Use Sarnet from an MCP client"));
  assert.ok(section, "the README has its MCP client section");
  const blocks = [];
  let current = null;
  for (const line of section.split("\n")) {
    if (line.startsWith("    ")) {
      (current ??= []).push(line.slice(4));
    } else if (current) {
      blocks.push(current.join("\n"));
      current = null;
    }
  }
  return blocks;
}

/** A configuration as { kind, name, command, args, env }: the two JSON forms and the command line. */
function configurations() {
  const found = [];
  for (const block of readmeSnippets()) {
    if (block.trimStart().startsWith("{") && block.includes("mcpServers")) {
      const servers = JSON.parse(block).mcpServers;
      for (const [name, entry] of Object.entries(servers)) {
        found.push({ kind: entry.type === "stdio" ? ".mcp.json" : "mcpServers", name, command: entry.command,
          args: entry.args, env: entry.env });
      }
    } else if (/ mcp add /.test(block)) {
      const words = block.trim().split(/\s+/);
      const env = {};
      let k = words.indexOf("add") + 1;
      let name = null;
      for (; words[k] !== "--"; k += 1) {
        if (words[k] === "-e" || words[k] === "--env") {
          const [key, ...value] = words[k + 1].split("=");
          env[key] = value.join("=");
          k += 1;
        } else if (!words[k].startsWith("-")) {
          name = words[k];
        }
      }
      found.push({ kind: "mcp add", name, command: words[k + 1], args: words.slice(k + 2), env });
    }
  }
  return found;
}

/**
 * Starts a server exactly as a client would: the command found on the
 * client's PATH, and nothing in its environment but the given block.
 */
async function startCleared(command, args, env) {
  const program = command === "node" ? process.execPath : command;
  const transport = new StdioClientTransport({ command: "/usr/bin/env",
    args: ["-i", ...Object.entries(env).map(([k, v]) => `${k}=${v}`), program, ...args], stderr: "pipe" });
  let stderr = "";
  transport.stderr?.setEncoding("utf8").on("data", (chunk) => { stderr += chunk; });
  const client = new Client({ name: "sarnet-test", version: "1.0.0" });
  await client.connect(transport);
  return { client, stderr: () => stderr };
}

/** The status once the helper sees Drapix (the host registers on the accessibility bus a moment after it is ready). */
async function statusWhenAvailable(client) {
  let status;
  for (let k = 0; k < 100; k += 1) {
    const result = await client.callTool({ name: "drapix_status", arguments: {} });
    assert.notEqual(result.isError, true, result.content?.[0]?.text);
    status = result.structuredContent;
    if (status.drapix_ui?.availability?.available) return status;
    await sleep(100);
  }
  return status;
}

describe("started as clients start it", () => {
  let host;
  let tmp;
  before(async () => {
    tmp = tempDir("sarnet-mcp-test-clients-");
    // The README's placeholders stand for this host's home and its communication directory in it.
    host = await new Host({ tmp, comm: path.join(tmp, "home", "drapix3d_mcp") }).start({ dbus: true });
  });
  after(async () => {
    await host?.stop();
  });

  const block = () => ({ DISPLAY: host.env.DISPLAY, DBUS_SESSION_BUS_ADDRESS: host.env.DBUS_SESSION_BUS_ADDRESS,
    HOME: host.home });
  const local = (arg) => arg.replace("/path/to/sarnet/build", BUILD).replace("/home/you", host.home);

  test("the README gives an mcpServers entry, a .mcp.json and the mcp add command, each with the environment block", () => {
    const kinds = configurations().map((c) => c.kind).sort();
    assert.deepEqual(kinds, [".mcp.json", "mcp add", "mcpServers"]);
    for (const c of configurations()) {
      assert.deepEqual(Object.keys(c.env).sort(), BLOCK, c.kind);
      assert.equal(c.args[c.args.indexOf("--comm") + 1], "/home/you/drapix3d_mcp", c.kind);
      assert.equal(local(c.args[0]), SERVER, c.kind);
    }
  });

  for (const kind of ["mcpServers", ".mcp.json", "mcp add"]) {
    test(`the README's ${kind} configuration reaches the bridge, and the helper reaches Drapix`, async () => {
      const c = configurations().find((each) => each.kind === kind);
      const env = Object.fromEntries(Object.keys(c.env).map((key) => [key, block()[key]]));
      const { client, stderr } = await startCleared(c.command, c.args.map(local), env);
      try {
        const status = await statusWhenAvailable(client);
        assert.equal(status.bridge, true, JSON.stringify(status));
        assert.equal(status.python, true, JSON.stringify(status));
        assert.equal(status.drapix_ui.availability?.available, true, JSON.stringify(status.drapix_ui));
        assert.equal(status.server.version, PACKAGE.version);
        const outside = await client.callTool({ name: "drapix_outside", arguments: { action: "availability" } });
        assert.equal(outside.structuredContent?.status, "available", outside.content?.[0]?.text);
      } finally {
        await client.close();
      }
      assert.match(stderr(), /a bridge answers there/);
    });
  }

  test("the bundle validates, and its unpacked server, started from its manifest, serves its tools", async () => {
    const bundle = path.join(tmp, "sarnet.mcpb");
    execFileSync(process.execPath, [path.join(here, "..", "scripts", "bundle.mjs"), BUILD, bundle],
      { stdio: ["ignore", "ignore", "pipe"] });
    const unpacked = path.join(tmp, "unpacked");
    execFileSync(process.execPath, [MCPB, "unpack", bundle, unpacked], { stdio: ["ignore", "ignore", "pipe"] });
    const manifestPath = path.join(unpacked, "manifest.json");
    // The format's own check, then what it cannot know: the manifest says what the server serves.
    execFileSync(process.execPath, [MCPB, "validate", manifestPath], { stdio: ["ignore", "ignore", "pipe"] });
    const manifest = JSON.parse(fs.readFileSync(manifestPath, "utf8"));
    assert.equal(manifest.version, PACKAGE.version);
    assert.deepEqual(Object.keys(manifest.server.mcp_config.env).sort(), BLOCK);
    assert.equal(manifest.user_config.comm.default, "${HOME}/drapix3d_mcp");

    // As a desktop client: the user's settings (defaults with their variables expanded), then the command.
    const dirs = { HOME: host.home };
    const settings = { comm: manifest.user_config.comm.default.replace("${HOME}", host.home),
      drapix_ui: manifest.user_config.drapix_ui.default.replace("${__dirname}", unpacked),
      display: host.env.DISPLAY, session_bus: host.env.DBUS_SESSION_BUS_ADDRESS };
    const config = await getMcpConfigForManifest({ manifest, extensionPath: unpacked, systemDirs: dirs,
      userConfig: settings, pathSeparator: "/" });
    assert.ok(config, "the manifest gives a configuration");
    assert.deepEqual(config.env, block());
    const { client } = await startCleared(config.command, config.args, config.env);
    try {
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => ({ name: t.name, description: t.description })), manifest.tools);
      const status = await statusWhenAvailable(client);
      assert.equal(status.bridge, true, JSON.stringify(status));
      assert.equal(status.drapix_ui.path, path.join(unpacked, "bin", "drapix_ui"));
      assert.equal(status.drapix_ui.availability?.available, true, JSON.stringify(status.drapix_ui));
    } finally {
      await client.close();
    }
  });
});
