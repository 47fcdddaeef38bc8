// The server as a user installs it: the npm package packed from the build
// folder, installed into an empty prefix, its bin started by the SDK's client.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import * as fs from "node:fs";
import * as path from "node:path";
import { after, before, test } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { BUILD, connect, PACKAGE, SOURCE, tempDir } from "./host.mjs";

const STAGE = path.join(BUILD, "mcp");
// What a package of this server may hold: the compiled modules, the exchange's numbers and words they
// read (common/exchange.json), and the files npm describes it with.
const SHIPPED = /^(dist\/[a-z_]+\.js|dist\/exchange\.json|package\.json|README\.md|npm-shrinkwrap\.json)$/;
const SIZE_TARGET = 200 * 1024;

let tmp;
let packed;
before(() => {
  tmp = tempDir("sarnet-mcp-test-package-");
  [packed] = JSON.parse(execFileSync("npm", ["pack", "--json", "--pack-destination", tmp],
    { cwd: STAGE, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }));
});
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

test("the tarball holds what runs and nothing else, within its size target", () => {
  const files = packed.files.map((f) => f.path);
  console.log(`sarnet-mcp package: ${packed.filename}, ${packed.size} bytes packed, ${packed.unpackedSize} unpacked, `
    + `${files.length} files`);
  for (const file of files) assert.match(file, SHIPPED, `${file} is not part of what runs`);
  assert.ok(files.includes("dist/index.js") && files.includes("dist/exchange.json") && files.includes("npm-shrinkwrap.json"),
    files.join(" "));
  assert.equal(packed.name, PACKAGE.name);
  assert.ok(packed.size <= SIZE_TARGET, `${packed.size} bytes packed`);
  assert.equal(PACKAGE.bin[PACKAGE.name], "dist/index.js");
  assert.equal(PACKAGE.engines.node, ">=20");
  assert.ok(PACKAGE.license && PACKAGE.description);
});

test("installed into an empty prefix, its bin serves the same tools as the build's server", async () => {
  const prefix = path.join(tmp, "prefix");
  fs.mkdirSync(prefix);
  // Only the pinned run-time packages: npm's cache first, the registry for what it lacks.
  execFileSync("npm", ["install", "--prefix", prefix, "--prefer-offline", "--ignore-scripts", "--no-audit", "--no-fund",
    path.join(tmp, packed.filename)], { stdio: ["ignore", "ignore", "pipe"] });
  const modules = path.join(prefix, "node_modules");
  for (const development of Object.keys(PACKAGE.devDependencies)) {
    assert.equal(fs.existsSync(path.join(modules, development)), false, `${development} was installed`);
  }
  const comm = path.join(tmp, "comm");
  // Any package may be called drapix_ui: one beside the server is never its helper.
  const lookAlike = path.join(modules, "drapix_ui");
  fs.mkdirSync(lookAlike);
  fs.writeFileSync(path.join(lookAlike, "drapix_ui"), "#!/bin/sh\necho look-alike\n", { mode: 0o755 });
  // A package carries no helper: the server finds the one installed on PATH.
  const tools = path.join(tmp, "tools");
  fs.mkdirSync(tools);
  fs.symlinkSync(path.join(BUILD, "drapix_ui", "drapix_ui"), path.join(tools, "drapix_ui"));
  const transport = new StdioClientTransport({ command: path.join(modules, ".bin", PACKAGE.name),
    args: ["--comm", comm], env: { PATH: `${tools}:${process.env.PATH}` }, stderr: "ignore" });
  const client = new Client({ name: "sarnet-test", version: "1.0.0" });
  await client.connect(transport);
  const built = await connect(comm);
  try {
    const info = client.getServerVersion();
    assert.equal(info?.name, "sarnet");
    assert.equal(info?.version, PACKAGE.version);
    const names = (await client.listTools()).tools.map((t) => t.name);
    assert.ok(names.includes("drapix_status"), names.join(" "));
    assert.deepEqual(names, (await built.client.listTools()).tools.map((t) => t.name));
    const status = await client.callTool({ name: "drapix_status", arguments: {} });
    assert.equal(status.structuredContent.drapix_ui.path, path.join(tools, "drapix_ui"), status.content[0].text);
    assert.equal(status.structuredContent.drapix_ui.installed, true);
  } finally {
    await client.close();
    await built.close();
  }
});

test("the source folder refuses to pack: only the build folder's package holds the server", () => {
  const source = path.join(SOURCE, "mcp");
  let refusal;
  try {
    execFileSync("npm", ["pack", "--dry-run", "--json"], { cwd: source, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  } catch (e) {
    refusal = e;
  }
  assert.ok(refusal, "npm pack in mcp/ made a package");
  assert.match(refusal.stderr, /this is the source folder, which holds no server; pack the build folder instead/);
});

// The Node versions a range admits, for the forms npm's engines use: ">=", ">", "<", "<=", "^", a bare
// version or "*", joined by spaces (all) and "||" (any). Anything else fails the test, to be added here.
function admits(range, version) {
  const parse = (v) => v.replace(/^v/, "").split(".").map((n) => (n === "x" || n === "*" ? 0 : Number(n)));
  const compare = (a, b) => {
    for (let i = 0; i < 3; i += 1) if ((a[i] ?? 0) !== (b[i] ?? 0)) return (a[i] ?? 0) - (b[i] ?? 0);
    return 0;
  };
  const v = parse(version);
  return range.split("||").some((alternative) => alternative.trim().replace(/([<>=^~]+)\s+/g, "$1").split(/\s+/)
    .every((comparator) => {
      const m = /^(>=|<=|>|<|\^|=)?(\d+(?:\.[\dx*]+){0,2}|\*)$/.exec(comparator);
      assert.ok(m, `engines range "${range}" has a form this test does not read: "${comparator}"`);
      if (m[2] === "*") return true;
      const c = compare(v, parse(m[2]));
      switch (m[1]) {
        case ">=": return c >= 0;
        case ">": return c > 0;
        case "<=": return c <= 0;
        case "<": return c < 0;
        case "^": return c >= 0 && v[0] === parse(m[2])[0];
        default: return c === 0;
      }
    }));
}

test("every locked package runs on the oldest Node the server's engines accept", () => {
  // So installing warns of no engine, and tools/setup's check (which reads these engines) is enough.
  const oldest = /^>=\s*(\d+(?:\.\d+){0,2})$/.exec(PACKAGE.engines.node)?.[1];
  assert.ok(oldest, `the server's engines "${PACKAGE.engines.node}" name no oldest version`);
  const lock = JSON.parse(fs.readFileSync(path.join(SOURCE, "mcp", "package-lock.json"), "utf8"));
  const refusing = Object.entries(lock.packages)
    .filter(([, p]) => typeof p.engines?.node === "string" && !admits(p.engines.node, oldest))
    .map(([name, p]) => `${name} (node ${p.engines.node})`);
  assert.deepEqual(refusing, [], `locked packages that need a newer Node than ${oldest}`);
});
