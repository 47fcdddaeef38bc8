// The exchange, case by case, each tied to the fault it prevents.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";
import { after, describe, test } from "node:test";
import { BUILD, call, connect, Host, SOURCE, sleep } from "./host.mjs";

const inFolder = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir) : []);
const leftovers = (comm) => [
  ...["request.json", "modal-v1/request.json"].filter((name) => fs.existsSync(path.join(comm, name))),
  ...inFolder(path.join(comm, "queue")).map((name) => `queue/${name}`),
  ...inFolder(path.join(comm, "modal-v1", "queue")).map((name) => `modal-v1/queue/${name}`),
];
const queued = (comm) => inFolder(path.join(comm, "queue")).some((name) => name.endsWith(".json"));

async function timed(promise) {
  const start = Date.now();
  const result = await promise;
  return { result, ms: Date.now() - start };
}

describe("no host", () => {
  const host = new Host();
  fs.mkdirSync(host.comm, { recursive: true, mode: 0o700 });
  let mcp;
  after(async () => {
    await mcp?.close();
    await host.stop();
  });

  test("an error within 2 s, nothing left behind, and a host started afterwards runs nothing", async () => {
    mcp = await connect(host.comm);
    const { result, ms } = await timed(mcp.client.callTool({ name: "drapix_trigger",
      arguments: { action: "action_ShowClothSeamLine" } }));
    assert.equal(result.isError, true);
    assert.match(result.content[0].text, /No Drapix bridge answers in .*nothing ran/);
    assert.ok(ms < 2500, `${ms} ms`); // 1.5 s untaken, then 0.3 s for the dialog check
    assert.deepEqual(leftovers(host.comm), []);

    // Cancelled by the client before anything took it: withdrawn at once.
    const cancel = new AbortController();
    const cancelled = mcp.client.callTool({ name: "drapix_trigger", arguments: { action: "actionShow_Seam_Spring" } },
      undefined, { signal: cancel.signal });
    await sleep(300);
    assert.ok(queued(host.comm), "the request waits to be taken");
    cancel.abort();
    await assert.rejects(cancelled);
    await sleep(300);
    assert.deepEqual(leftovers(host.comm), []);

    await host.start();
    await sleep(1500);
    const state = host.state();
    assert.equal(state.actions.action_ShowClothSeamLine, false);
    assert.equal(state.actions.actionShow_Seam_Spring, false);
    const { structuredContent: status } = await call(mcp.client, "drapix_status");
    assert.equal(status.bridge, true);
    assert.equal(host.state().actions.action_ShowClothSeamLine, false);
  });
});

const dialogHandler = () => ({
  DRAPIX_MCP_HANDLER_PATH: path.join(SOURCE, "mcp", "test", "dialog_handler.py"),
  SARNET_SHIPPED_HANDLER: path.join(BUILD, "plugins", "bridge", "sarnet_bridge", "plugin", "drapix_handlers.py"),
  SARNET_TEST_SUPPORT: path.join(BUILD, "tests", "system", "handlers", "libsarnet_test_support.so"),
});

// A directory the server must not use: refused with the reason, at start, in
// drapix_status's text and in every tool error, and nothing written into it.
const refusedDirectories = [
  ["another user's", (tmp) => {
    fs.chmodSync(tmp, 0o711); // the other user passes through to its folder
    const open = path.join(tmp, "open");
    fs.mkdirSync(open, { mode: 0o777 });
    fs.chmodSync(open, 0o777);
    const dir = path.join(open, "comm");
    const made = spawnSync("setpriv", ["--reuid=65534", "--regid=65534", "--clear-groups", "mkdir", "-m", "700", dir]);
    assert.equal(made.status, 0, String(made.stderr));
    return dir;
  }, /is owned by uid 65534, not by this user \(uid \d+\); remove it/],
  ["writable by everyone", (tmp) => {
    const dir = path.join(tmp, "comm");
    fs.mkdirSync(dir);
    fs.chmodSync(dir, 0o777);
    return dir;
  }, /is writable by group or others \(mode 0777\); chmod 700 it or remove it \(chmod 700 \/.*comm\)/],
  ["a link to a directory", (tmp) => {
    fs.mkdirSync(path.join(tmp, "real"), { mode: 0o700 });
    fs.symlinkSync(path.join(tmp, "real"), path.join(tmp, "comm"));
    return path.join(tmp, "comm");
  }, /is not a directory \(a link or a file\); remove it/],
];
for (const [name, make, reason] of refusedDirectories) {
  test(`a communication directory that is ${name} is refused with the reason`, async () => {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "sarnet-mcp-refused-"));
    let mcp;
    try {
      const dir = make(tmp);
      mcp = await connect(dir);
      const status = await mcp.client.callTool({ name: "drapix_status", arguments: {} });
      assert.equal(status.structuredContent.bridge, false);
      assert.match(status.content[0].text, reason);
      const trigger = await mcp.client.callTool({ name: "drapix_trigger", arguments: { action: "actionAbout" } });
      assert.equal(trigger.isError, true);
      assert.match(trigger.content[0].text, reason);
      for (let k = 0; k < 100 && !/communication directory/.test(mcp.stderr()); k += 1) await sleep(50);
      assert.match(mcp.stderr(), reason);
      assert.deepEqual(fs.readdirSync(dir), []);
    } finally {
      await mcp?.close();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}

// The folders are vetted once per identity (device and inode); what changes
// them afterwards is still seen at the next call.
test("a communication directory made unsafe after it was used is refused at the next call", async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "sarnet-mcp-vetted-"));
  const comm = path.join(tmp, "comm");
  let mcp;
  try {
    mcp = await connect(comm);
    const first = await mcp.client.callTool({ name: "drapix_properties", arguments: {} });
    assert.match(first.content[0].text, /^No Drapix bridge answers/); // usable, only nobody serves it
    fs.chmodSync(comm, 0o777);
    const opened = await mcp.client.callTool({ name: "drapix_properties", arguments: {} });
    assert.match(opened.content[0].text, /is writable by group or others \(mode 0777\)/);
    fs.chmodSync(comm, 0o700);
    const queue = path.join(comm, "queue");
    fs.renameSync(queue, path.join(tmp, "elsewhere"));
    fs.symlinkSync(path.join(tmp, "elsewhere"), queue);
    const linked = await mcp.client.callTool({ name: "drapix_properties", arguments: {} });
    assert.match(linked.content[0].text, /queue is not a directory \(a link or a file\); remove it/);
    assert.deepEqual(fs.readdirSync(path.join(tmp, "elsewhere")), []);
  } finally {
    await mcp?.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

// A server that ends in the middle of a call must not leave its request for
// a host that starts later; ways an MCP client ends a server.
const endings = [
  ["the client closes the connection", (mcp) => mcp.close()],
  ["SIGTERM", (mcp) => { process.kill(mcp.transport.pid, "SIGTERM"); }],
  // Nothing withdraws at a SIGKILL: the host finds the writer gone and never runs it.
  ["SIGKILL", (mcp) => { process.kill(mcp.transport.pid, "SIGKILL"); }],
];
for (const [name, end] of endings) {
  describe(`a server ended while its request waits untaken: ${name}`, () => {
    const host = new Host();
    fs.mkdirSync(host.comm, { recursive: true, mode: 0o700 });
    const servers = [];
    after(async () => {
      for (const s of servers) await s.close();
      await host.stop();
    });

    test("nothing is left behind and a host started afterwards runs nothing", async () => {
      const mcp = await connect(host.comm);
      servers.push(mcp);
      const pending = mcp.client.callTool({ name: "drapix_trigger", arguments: { action: "action_ShowClothSeamLine" } })
        .catch(() => undefined);
      for (let k = 0; k < 40 && !queued(host.comm); k += 1) await sleep(25);
      assert.ok(queued(host.comm), "the request waits to be taken");
      const killed = name === "SIGKILL";
      await end(mcp, host);
      await pending;
      for (let k = 0; k < 40 && !killed && leftovers(host.comm).length; k += 1) await sleep(25);
      if (!killed) assert.deepEqual(leftovers(host.comm), []);
      await host.start();
      await sleep(1500);
      assert.equal(host.state().actions.action_ShowClothSeamLine, false);
      assert.deepEqual(leftovers(host.comm), []);
      if (killed) assert.match(host.log(), /queue: mcp-\d+-\d+-[0-9a-f]+ not run: its writer \(pid \d+\) is gone/);
    });
  });
}

describe("the host dies while a request waits on its dialog", () => {
  const host = new Host();
  let mcp;
  after(async () => {
    await mcp?.close();
    await host.stop();
  });

  test("the request is abandoned with an error reply", async () => {
    await host.start({ env: dialogHandler() });
    mcp = await connect(host.comm);
    const opened = await mcp.client.callTool({ name: "drapix_trigger", arguments: { action: "actionAbout" } });
    assert.match(opened.content[0].text, /modal dialog "About Drapix".*took request/s);
    host.proc.kill("SIGKILL");
    let status;
    for (let k = 0; k < 100; k += 1) {
      ({ structuredContent: status } = await call(mcp.client, "drapix_status"));
      if (status.pending === null) break;
      await sleep(100);
    }
    assert.equal(status.pending, null, JSON.stringify(status));
    assert.equal(status.late_reply.reply.status, "error");
    assert.match(status.late_reply.reply.message, /went away without answering request .*whether the request finished is unknown/i);
    assert.deepEqual(leftovers(host.comm), []);
    const after = await mcp.client.callTool({ name: "drapix_properties", arguments: {} });
    assert.match(after.content[0].text, /^No Drapix bridge answers/);
  });
});

describe("two servers and a Python client on one directory", () => {
  const host = new Host();
  const servers = [];
  after(async () => {
    for (const s of servers) await s.close();
    await host.stop();
  });

  test("3 x 100 requests at once: all answered, none lost, none with another's id", async () => {
    await host.start();
    servers.push(await connect(host.comm), await connect(host.comm));
    const python = spawn("/usr/bin/python3", ["-c", `
import sys
sys.path.insert(0, ${JSON.stringify(path.join(SOURCE, "agent"))})
import sarnet_request
ok = 0
for i in range(100):
    rid = f"py-{i}"
    reply = sarnet_request.send(sys.argv[1], {"id": rid, "type": "ping"}, timeout=60)
    assert reply["id"] == rid and reply["status"] == "ok", reply
    ok += 1
print(ok)
`, host.comm], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    python.stdout.on("data", (c) => { out += c; });
    python.stderr.on("data", (c) => { err += c; });
    const pythonDone = new Promise((resolve) => python.on("exit", resolve));
    const run = async (server) => {
      let answered = 0;
      for (let i = 0; i < 100; i += 1) {
        const result = await server.client.callTool({ name: "drapix_canvas", arguments: { action: "at", point: [0.2, 0.5] } },
          undefined, { timeout: 120000 });
        assert.notEqual(result.isError, true, result.content?.[0]?.text);
        assert.equal(result.structuredContent.canvas, "widget2d");
        answered += 1;
      }
      return answered;
    };
    const counts = await Promise.all(servers.map(run));
    assert.equal(await pythonDone, 0, err);
    assert.deepEqual([...counts, Number(out.trim())], [100, 100, 100]);
    // Each server's start-up dialog check may still wait on its reply under
    // load: a live writer's reply in flight is not a leftover.
    while (!servers.every((s) => s.stderr().includes("sarnet-mcp: communication directory"))) await sleep(20);
    assert.deepEqual(leftovers(host.comm), []);
  });
});

describe("a main thread busy with another agent's request", () => {
  const host = new Host();
  let mcp;
  after(async () => {
    await mcp?.close();
    await host.stop();
  });

  test("drapix_modal says Drapix is busy, not that the bridge failed to start", async () => {
    await host.start({ env: {
      DRAPIX_MCP_HANDLER_PATH: path.join(SOURCE, "tests", "system", "handlers", "host_handler.py"),
      SARNET_TEST_SUPPORT: path.join(BUILD, "tests", "system", "handlers", "libsarnet_test_support.so"),
    } });
    mcp = await connect(host.comm);
    assert.equal((await call(mcp.client, "drapix_status")).structuredContent.bridge, true);
    // Another agent written to request.json holds the main thread for 8 s.
    const tmp = path.join(host.comm, "busy.tmp");
    fs.writeFileSync(tmp, JSON.stringify({ id: "busy", type: "sleep", params: { seconds: 8 } }));
    fs.renameSync(tmp, path.join(host.comm, "request.json"));
    for (let k = 0; fs.existsSync(path.join(host.comm, "request.json")); k += 1) {
      assert.ok(k < 200, "request.json was never taken");
      await sleep(50);
    }
    const result = await mcp.client.callTool({ name: "drapix_modal", arguments: {} });
    assert.equal(result.isError, true, JSON.stringify(result));
    assert.match(result.content[0].text, /Drapix is busy/);
    assert.doesNotMatch(result.content[0].text, /not fully started/);
  });
});

describe("an unsaved-changes prompt the user opened", () => {
  const host = new Host();
  let mcp;
  after(async () => {
    await mcp?.close();
    await host.stop();
  });

  test("the tool reports the dialog and the scene stays modified", async () => {
    await host.start({ args: ["--modified"], env: dialogHandler() });
    // The user's File > New, as the real host runs it: its prompt keeps the
    // main thread from taking requests. Here a request file outside any lock
    // runs it inside the bridge's snippet, which blocks the same way.
    const tmp = path.join(host.comm, "user.tmp");
    fs.writeFileSync(tmp, JSON.stringify({ id: "user-new", type: "ui_qt", params: { op: "trigger", name: "actionNew" } }));
    fs.renameSync(tmp, path.join(host.comm, "request.json"));
    await host.waitState((s) => s.modal !== null, "the unsaved-changes prompt");
    mcp = await connect(host.comm);
    const { result, ms } = await timed(mcp.client.callTool({ name: "drapix_properties", arguments: {} }));
    assert.equal(result.isError, true, JSON.stringify(result));
    assert.match(result.content[0].text, /not saved.*"Save As", "No", "Cancel".*nothing ran.*drapix_modal/s);
    assert.ok(ms < 3000, `${ms} ms`);
    await sleep(2500); // past the bridge's 2 s rule, which must never have been armed for us
    const state = host.state();
    assert.equal(state.modified, true);
    assert.notEqual(state.modal, null);
    assert.doesNotMatch(host.log(), /Tier2/);
    assert.deepEqual(leftovers(host.comm), []);
    const { structuredContent: info } = await call(mcp.client, "drapix_modal");
    await call(mcp.client, "drapix_modal", { button: "Cancel", window_id: info.window_id });
    await host.waitState((s) => s.modal === null && s.modified, "the prompt cancelled, the project still modified");
  });
});

describe("a dialog opened synchronously inside a handler", () => {
  const host = new Host();
  let mcp;
  after(async () => {
    await mcp?.close();
    await host.stop();
  });

  test("reported within 4 s with progress all along; drapix_modal answers it and returns the late reply", async () => {
    await host.start({ env: dialogHandler() });
    mcp = await connect(host.comm);
    const seen = [];
    const { result, ms } = await timed(mcp.client.callTool({ name: "drapix_trigger", arguments: { action: "actionAbout" } },
      undefined, { timeout: 1200, resetTimeoutOnProgress: true, onprogress: (p) => seen.push([Date.now(), p.message]) }));
    assert.equal(result.isError, true);
    assert.match(result.content[0].text, /modal dialog "About Drapix".*"OK".*took request .* drapix_modal/s);
    assert.ok(ms < 4000, `${ms} ms`);
    assert.ok(seen.length >= 5, JSON.stringify(seen));
    const gaps = seen.slice(1).map(([t], i) => t - seen[i][0]);
    assert.ok(Math.max(...gaps) < 700, JSON.stringify(gaps));
    assert.ok(seen.some(([, m]) => m === "Drapix is running the request"), JSON.stringify(seen));

    const busy = await timed(mcp.client.callTool({ name: "drapix_properties", arguments: {} }));
    assert.equal(busy.result.isError, true);
    assert.match(busy.result.content[0].text, /still inside request .*\(ui_qt/);
    assert.ok(busy.ms < 500, `${busy.ms} ms`);

    const { structuredContent: info } = await call(mcp.client, "drapix_modal");
    const { structuredContent: pressed } = await call(mcp.client, "drapix_modal", { button: "OK", window_id: info.window_id });
    assert.equal(pressed.clicked, "OK");
    assert.deepEqual(pressed.late_reply.reply.result, { triggered: 1, synchronous: true });
    assert.deepEqual(leftovers(host.comm), []);
  });

  test("cancelled after the host took it: its reply is kept, and status returns it", async () => {
    // The state file may still show the previous test's dialog: a stale one
    // would let the cancel land before the host took the request.
    await host.waitState((s) => s.modal === null, "the previous dialog closed");
    const cancel = new AbortController();
    const cancelled = mcp.client.callTool({ name: "drapix_trigger", arguments: { action: "actionAbout" } },
      undefined, { signal: cancel.signal });
    await host.waitState((s) => s.modal !== null, "the About dialog");
    cancel.abort();
    await assert.rejects(cancelled);
    await sleep(200);
    const busy = await mcp.client.callTool({ name: "drapix_actions", arguments: {} });
    assert.match(busy.content[0].text, /still inside request/);
    const { structuredContent: info } = await call(mcp.client, "drapix_modal");
    const { structuredContent: pressed } = await call(mcp.client, "drapix_modal", { button: "OK", window_id: info.window_id });
    await host.waitState((s) => s.modal === null, "the dialog closed");
    const { structuredContent: status } = await call(mcp.client, "drapix_status");
    assert.equal(status.pending, null);
    // The click collects the reply when it comes at once; status otherwise.
    const late = pressed.late_reply ?? status.late_reply;
    assert.deepEqual(late.reply.result, { triggered: 1, synchronous: true });
    assert.deepEqual(leftovers(host.comm), []);
  });
  test("a call made beside it hears soon of the dialog, and nothing of it runs", async () => {
    const first = mcp.client.callTool({ name: "drapix_trigger", arguments: { action: "actionAbout" } });
    await host.waitState((s) => s.modal !== null, "the About dialog");
    const beside = timed(mcp.client.callTool({ name: "drapix_properties", arguments: {} }));
    const opened = await first;
    assert.match(opened.content[0].text, /modal dialog "About Drapix".*took request/s);
    const { result, ms } = await beside;
    assert.equal(result.isError, true);
    // Queued behind the dialog it is withdrawn untaken; queued after the first
    // was kept, it is refused at once.
    assert.match(result.content[0].text, /About Drapix.*(withdrawn and nothing ran|still inside request).*drapix_modal/s);
    assert.ok(ms < 2500, `${ms} ms`);
    const { structuredContent: info } = await call(mcp.client, "drapix_modal");
    await call(mcp.client, "drapix_modal", { button: "OK", window_id: info.window_id });
    await host.waitState((s) => s.modal === null, "the dialog closed");
    assert.deepEqual(leftovers(host.comm), []);
  });
});

describe("calls cancelled as their reply arrives", () => {
  const host = new Host();
  let mcp;
  after(async () => {
    await mcp?.close();
    await host.stop();
  });

  // The client drops the result of a call it cancelled: a request that ran
  // reaches the agent as a late reply, in status and named in the next result.
  test("every request that ran reaches the agent, and none that did not", async () => {
    await host.start();
    mcp = await connect(host.comm);
    const zoom = () => host.state().view2d.zoom;
    const before = zoom();
    let received = 0;
    const calls = 6;
    for (let i = 0; i < calls; i += 1) {
      const cancel = new AbortController();
      const watcher = fs.watch(path.join(host.comm, "queue"), (_event, name) => {
        if (String(name).endsWith(".reply")) cancel.abort();
      });
      await mcp.client.callTool({ name: "drapix_trigger", arguments: { action: "actionZoom_In_2D" } },
        undefined, { signal: cancel.signal }).then(() => { received += 1; }, () => undefined);
      watcher.close();
    }
    // Triggers are queued: the zooms land a turn after their replies.
    for (let seen = zoom(), k = 0; k < 10; k += 1) {
      await sleep(200);
      if (zoom() === seen) break;
      seen = zoom();
    }
    const next = await mcp.client.callTool({ name: "drapix_modal", arguments: {} });
    let late = 0;
    for (;;) {
      const { structuredContent: status } = await call(mcp.client, "drapix_status");
      if (!status.late_reply) break;
      // The trigger's own answer: a call also waits on the trigger's effect
      // with a request of its own, whose reply is kept too but zooms nothing.
      const { reply } = status.late_reply;
      if (reply.status === "ok" && reply.result?.name === "actionZoom_In_2D") late += 1;
    }
    const zoomed = Math.round(Math.log(zoom() / before) / Math.log(1.25));
    // A result the client got may be reported late too (a cancellation after
    // it cannot be told from one before it); none is lost.
    assert.ok(late >= zoomed - received && late <= zoomed, `${received} results, ${late} late replies, ${zoomed} zooms`);
    const counts = `${received} results, ${late} late replies, ${zoomed} zooms`;
    if (late) assert.match(next.content[0].text, /answered as its call was cancelled or after it ended; if its result did not reach you, drapix_status returns the reply/, counts);
  });
});
