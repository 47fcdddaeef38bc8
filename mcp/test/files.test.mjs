// The files the server leaves on the machine: its capture folder is private
// and named after its pid, and a server sweeps the folders that killed
// servers of the same user left, and nothing else: a live server's folder
// stays even where its pid cannot be seen (another pid namespace).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import * as fs from "node:fs";
import * as path from "node:path";
import { after, before, describe, test } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { call, connect, Host, SERVER, sleep, tempDir } from "./host.mjs";

/** A pid that no process has now: a child that has already exited. */
function deadPid() {
  const child = spawnSync(process.execPath, ["-e", "process.stdout.write(String(process.pid))"], { encoding: "utf8" });
  return Number(child.stdout);
}

function mode(file) {
  return fs.statSync(file).mode & 0o777;
}

describe("the server's temporary files", () => {
  let host;
  let tmpdir;
  before(async () => {
    host = await new Host().start();
    tmpdir = tempDir("sarnet-mcp-test-tmpdir-");
  });
  after(async () => {
    await host?.stop();
    fs.rmSync(tmpdir, { recursive: true, force: true });
  });

  test("a killed server's capture folder is swept at the next start; others' and live ones stay", async () => {
    const dead = deadPid();
    const make = (name) => {
      const folder = path.join(tmpdir, name);
      fs.mkdirSync(folder, { mode: 0o700 });
      fs.writeFileSync(path.join(folder, "capture-0123456789ab.png"), "left behind");
      return folder;
    };
    const stale = make(`sarnet-mcp-${dead}-AbC123`);
    // A folder without a liveness socket (an older server's) counts as left only after a minute.
    const old = (Date.now() - 120 * 1000) / 1000;
    fs.utimesSync(stale, old, old);
    const fresh = make(`sarnet-mcp-${dead}-FrEsH1`);
    const live = make(`sarnet-mcp-${process.pid}-XyZ789`);
    const unnamed = make("sarnet-mcp-QwErTy");
    // A link with a stale folder's name leads elsewhere: removing it must not touch what it names.
    const elsewhere = make("elsewhere");
    fs.symlinkSync(elsewhere, path.join(tmpdir, `sarnet-mcp-${dead}-LiNk00`));
    const others = [];
    if (process.geteuid?.() === 0) {
      others.push(make(`sarnet-mcp-${dead}-OtHeR1`));
      fs.chownSync(others[0], 65534, 65534);
    }

    const mcp = await connect(host.comm, { env: { TMPDIR: tmpdir } });
    const pid = mcp.transport.pid;
    try {
      // The sweep runs before the server answers its first request.
      await mcp.client.listTools();
      assert.equal(fs.existsSync(stale), false, "the dead server's folder is removed");
      for (const kept of [live, fresh, unnamed, elsewhere, ...others]) {
        assert.ok(fs.existsSync(path.join(kept, "capture-0123456789ab.png")), `${kept} is left alone`);
      }
      assert.ok(fs.lstatSync(path.join(tmpdir, `sarnet-mcp-${dead}-LiNk00`)).isSymbolicLink());

      // Its own folder, made for the first capture, is private and names its pid.
      await call(mcp.client, "drapix_inspect", { screenshot: true, max_size: 200 });
      const own = fs.readdirSync(tmpdir).filter((name) => name.startsWith(`sarnet-mcp-${pid}-`));
      assert.equal(own.length, 1, fs.readdirSync(tmpdir).join(" "));
      assert.equal(mode(path.join(tmpdir, own[0])), 0o700);
      // Only the socket that says the server lives.
      assert.deepEqual(fs.readdirSync(path.join(tmpdir, own[0])), ["alive"], "no capture outlives its call");
    } finally {
      await mcp.close();
    }
    // Removed at a clean exit.
    const left = () => fs.readdirSync(tmpdir).filter((name) => name.startsWith(`sarnet-mcp-${pid}-`));
    for (let k = 0; k < 200 && left().length > 0; k += 1) await sleep(50);
    assert.deepEqual(left(), []);
  });

  const ownFolders = (pid) => fs.readdirSync(tmpdir).filter((name) => name.startsWith(`sarnet-mcp-${pid}-`));

  /** A server in a pid namespace of its own, sharing this /tmp: it sees none of our pids. */
  async function connectElsewhere() {
    const unshare = ["--pid", "--fork", "--kill-child"];
    if (process.geteuid?.() !== 0) unshare.unshift("--user", "--map-current-user");
    const probe = spawnSync("unshare", [...unshare, "true"]);
    if (probe.status !== 0) return null;
    const transport = new StdioClientTransport({ command: "unshare",
      args: [...unshare, process.execPath, SERVER, "--comm", host.comm],
      env: { PATH: process.env.PATH, TMPDIR: tmpdir }, stderr: "ignore" });
    const client = new Client({ name: "sarnet-test", version: "1.0.0" });
    await client.connect(transport);
    return client;
  }

  test("a live server's folder survives a sweep that cannot see its pid; a folder gone is made again", async (t) => {
    const mcp = await connect(host.comm, { env: { TMPDIR: tmpdir } });
    const pid = mcp.transport.pid;
    let elsewhere = null;
    try {
      await call(mcp.client, "drapix_inspect", { screenshot: true, max_size: 200 });
      const [own] = ownFolders(pid);
      assert.ok(own, fs.readdirSync(tmpdir).join(" "));
      elsewhere = await connectElsewhere();
      if (!elsewhere) {
        t.skip("no pid namespace can be made here (unshare --pid refused)");
        return;
      }
      // Its sweep runs before it answers.
      await elsewhere.listTools();
      assert.deepEqual(ownFolders(pid), [own], "the live server's folder is left alone");
      await call(mcp.client, "drapix_inspect", { screenshot: true, max_size: 200 });

      fs.rmSync(path.join(tmpdir, own), { recursive: true, force: true });
      const shot = await call(mcp.client, "drapix_inspect", { screenshot: true, max_size: 200 });
      assert.equal(shot.content.filter((c) => c.type === "image").length, 1);
      const again = ownFolders(pid);
      assert.equal(again.length, 1);
      assert.notEqual(again[0], own);
      assert.equal(mode(path.join(tmpdir, again[0])), 0o700);
    } finally {
      await elsewhere?.close();
      await mcp.close();
    }
  });

  test("a SIGKILLed server's folder, its socket left behind, is swept by the next server", async () => {
    const killed = await connect(host.comm, { env: { TMPDIR: tmpdir } });
    const pid = killed.transport.pid;
    await call(killed.client, "drapix_inspect", { screenshot: true, max_size: 200 });
    assert.equal(ownFolders(pid).length, 1);
    process.kill(pid, "SIGKILL");
    await killed.close();
    const next = await connect(host.comm, { env: { TMPDIR: tmpdir } });
    try {
      assert.deepEqual(ownFolders(pid), []);
    } finally {
      await next.close();
    }
  });
});
