// The files the server leaves on the machine: its capture folder is private
// and named after its pid, and a server sweeps the folders that killed
// servers of the same user left, and nothing else.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import * as fs from "node:fs";
import * as path from "node:path";
import { after, before, describe, test } from "node:test";
import { call, connect, Host, sleep, tempDir } from "./host.mjs";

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
      for (const kept of [live, unnamed, elsewhere, ...others]) {
        assert.ok(fs.existsSync(path.join(kept, "capture-0123456789ab.png")), `${kept} is left alone`);
      }
      assert.ok(fs.lstatSync(path.join(tmpdir, `sarnet-mcp-${dead}-LiNk00`)).isSymbolicLink());

      // Its own folder, made for the first capture, is private and names its pid.
      await call(mcp.client, "drapix_inspect", { screenshot: true, max_size: 200 });
      const own = fs.readdirSync(tmpdir).filter((name) => name.startsWith(`sarnet-mcp-${pid}-`));
      assert.equal(own.length, 1, fs.readdirSync(tmpdir).join(" "));
      assert.equal(mode(path.join(tmpdir, own[0])), 0o700);
      assert.deepEqual(fs.readdirSync(path.join(tmpdir, own[0])), [], "no capture outlives its call");
    } finally {
      await mcp.close();
    }
    // Removed at a clean exit.
    const left = () => fs.readdirSync(tmpdir).filter((name) => name.startsWith(`sarnet-mcp-${pid}-`));
    for (let k = 0; k < 200 && left().length > 0; k += 1) await sleep(50);
    assert.deepEqual(left(), []);
  });
});
