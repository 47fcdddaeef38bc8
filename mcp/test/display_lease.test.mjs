// What a screenshot changes in Drapix's display (a 3D one: seam lines, seam
// springs, the Edit Sewing tool; a 2D one: the 2D tab in front of the 3D
// view) is held by the host for the server's process and put back by the
// host itself: when the capture is done, when the process is gone, or after a
// while. Judged by devhost's state file, never by the server's words.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import * as fs from "node:fs";
import * as path from "node:path";
import { after, before, describe, test } from "node:test";
import { isDeepStrictEqual } from "node:util";
import { call, connect, Host, SERVER, SOURCE, sleep } from "./host.mjs";

const TOGGLES = ["action_ShowClothSeamLine", "actionShow_Seam_Spring", "actionEdit_Sewing_3D", "actionMove_Pattern"];
const display = (state) => ({ layout: state.layout, ...Object.fromEntries(TOGGLES.map((n) => [n, state.actions[n]])) });
// devhost's display at start: the state every test here expects back.
const AT_START = { layout: "split", action_ShowClothSeamLine: false, actionShow_Seam_Spring: false,
  actionEdit_Sewing_3D: false, actionMove_Pattern: true };
const seamsOn = (state) => state.actions.action_ShowClothSeamLine && state.actions.actionEdit_Sewing_3D;
const queued = (comm) => {
  try {
    return fs.readdirSync(path.join(comm, "queue")).filter((f) => f.endsWith(".json"));
  } catch {
    return [];
  }
};

describe("a server SIGKILLed at random points of 3D screenshots", () => {
  const host = new Host();
  before(() => host.start());
  after(() => host.stop());

  test("50 kills: the display is as before after every one", async () => {
    const before = AT_START;
    assert.deepEqual(display(host.state()), before);
    // An undisturbed screenshot gives the span the kills are spread over.
    const first = await connect(host.comm);
    const started = Date.now();
    await call(first.client, "drapix_screenshot", { view: "3d", max_size: 300 });
    const span = Date.now() - started;
    await first.close();
    await host.waitState((s) => isDeepStrictEqual(display(s), before), "the display as before");

    const kills = 50;
    let changedAtKill = 0;
    let putBack = 0;
    let longest = 0;
    for (let i = 0; i < kills; i += 1) {
      const mcp = await connect(host.comm);
      const shot = mcp.client.callTool({ name: "drapix_screenshot", arguments: { view: "3d", max_size: 300 } })
        .catch(() => undefined);
      await sleep(Math.random() * span * 1.2);
      if (!isDeepStrictEqual(display(host.state()), before)) changedAtKill += 1;
      process.kill(mcp.transport.pid, "SIGKILL");
      const killed = Date.now();
      await shot;
      await mcp.close();
      await host.waitState((s) => isDeepStrictEqual(display(s), before), `the display as before after kill ${i + 1}`);
      putBack += 1;
      longest = Math.max(longest, Date.now() - killed);
    }
    console.log(`reliability display lease: ${kills} SIGKILLs spread over a ${span} ms 3D screenshot; display changed at `
      + `${changedAtKill} of them; display as before after ${putBack} of ${kills}; longest wait ${longest} ms`);
    assert.equal(putBack, kills);
    // Dead servers' requests are never run and never wait for a host.
    await host.waitState(() => queued(host.comm).length === 0, "no request left queued");
  });

  // A writer of our own, deterministic where the kills above fall at random:
  // agent/sarnet_request.py asks for the capture's display and then exits,
  // or stays alive and silent.
  test("the writer of the change exits: the host puts the display back", async () => {
    const before = AT_START;
    const child = writer(host.comm, { op: "sewing_bounds_3d" }, false);
    assert.match(await child.sent, /'status': 'observed'/);
    assert.equal((await child.done).code, 0, child.stderr());
    await host.waitState((s) => isDeepStrictEqual(display(s), before), "the display as before");
  });

  test("a writer that lives on but asks nothing more loses its hold after the bounded time", async () => {
    const before = AT_START;
    const child = writer(host.comm, { op: "sewing_bounds_3d" }, true);
    try {
      await child.sent;
      await host.waitState(seamsOn, "the seams on for the capture");
      const held = Date.now();
      // Its process lives: only the hold's 20 s end it.
      await host.waitState((s) => isDeepStrictEqual(display(s), before), "the display as before", 40000);
      assert.ok(Date.now() - held >= 15000, `put back after ${Date.now() - held} ms`);
    } finally {
      child.proc.kill("SIGKILL");
    }
  });
});

/** sarnet_request.py sending one focus_2d request; alive: it then sleeps until killed. */
function writer(comm, params, alive) {
  const proc = spawn("/usr/bin/python3", ["-c", `
import sys, time
sys.path.insert(0, ${JSON.stringify(path.join(SOURCE, "agent"))})
import sarnet_request
print(sarnet_request.send(${JSON.stringify(comm)}, {"type": "focus_2d", "params": ${JSON.stringify(params)}}), flush=True)
if ${alive ? "True" : "False"}:
    time.sleep(600)
`], { stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  let told;
  const sent = new Promise((resolve) => { told = resolve; });
  proc.stdout.setEncoding("utf8").on("data", (chunk) => { stdout += chunk; if (stdout.includes("\n")) told(stdout); });
  proc.stderr.setEncoding("utf8").on("data", (chunk) => { stderr += chunk; });
  const done = new Promise((resolve) => proc.once("exit", (code) => resolve({ code })));
  return { proc, sent, done, stderr: () => stderr };
}

describe("a 2D screenshot in the user's 3D-only layout", () => {
  const host = new Host();
  before(() => host.start({ args: ["--layout", "3d"] }));
  after(() => host.stop());

  test("the layout is 3D again once the capture is done", async () => {
    assert.equal(host.state().layout, "3d");
    const mcp = await connect(host.comm);
    try {
      const shot = await call(mcp.client, "drapix_screenshot", { view: "2d", max_size: 300 });
      assert.equal(shot.content.filter((c) => c.type === "image").length, 1);
      await host.waitState((s) => s.layout === "3d", "the 3D layout back");
    } finally {
      await mcp.close();
    }
  });

  test("the writer that brought the 2D tab forward exits: the host puts the 3D layout back", async () => {
    const child = writer(host.comm, { op: "bounds" }, false);
    assert.match(await child.sent, /'status': 'observed'/);
    assert.equal((await child.done).code, 0, child.stderr());
    await host.waitState((s) => s.layout === "3d", "the 3D layout back");
  });
});

describe("a client that closes its pipes with a 3D screenshot among 30 calls", () => {
  const host = new Host();
  before(() => host.start());
  after(() => host.stop());

  test("the server exits cleanly, withdraws what is untaken and puts the display back", async () => {
    const before = AT_START;
    assert.deepEqual(display(host.state()), before);
    const proc = spawn(process.execPath, [SERVER, "--comm", host.comm], { stdio: ["pipe", "pipe", "pipe"],
      env: { PATH: process.env.PATH } });
    let stderr = "";
    proc.stderr.setEncoding("utf8").on("data", (chunk) => { stderr += chunk; });
    let answered = "";
    proc.stdout.setEncoding("utf8").on("data", (chunk) => { answered += chunk; });
    const exited = new Promise((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal })));
    const send = (message) => proc.stdin.write(`${JSON.stringify({ jsonrpc: "2.0", ...message })}\n`);
    send({ id: 1, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {},
      clientInfo: { name: "raw", version: "1" } } });
    for (let k = 0; k < 200 && !answered.includes('"id":1'); k += 1) await sleep(50);
    send({ method: "notifications/initialized" });
    send({ id: 2, method: "tools/call", params: { name: "drapix_screenshot", arguments: { view: "3d", max_size: 300 } } });
    for (let i = 0; i < 29; i += 1) {
      send({ id: 10 + i, method: "tools/call", params: { name: "drapix_properties", arguments: {} } });
    }
    // Gone while its calls wait in the queue or run.
    for (let k = 0; k < 200 && queued(host.comm).length === 0; k += 1) await sleep(10);
    proc.stdout.destroy();
    proc.stdin.end();
    const { code, signal } = await exited;
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, stderr);
    assert.doesNotMatch(stderr, /Unhandled|\n\s+at /, stderr);
    await host.waitState((s) => isDeepStrictEqual(display(s), before), "the display as before");
    assert.deepEqual(queued(host.comm), []);
  });
});
