// A Drapix user's ordinary jobs, done as an agent does them: through the SDK's
// client and the real server, using only what earlier tool results returned
// (refs from snapshots and effects, rectangles from screenshots, tokens from
// properties), and judged by devhost's state file, never by the tools' own
// words. Each job prints its tool calls, its time and the bytes of all its
// results (text and images): an agent's context cost.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { closeLeftDialog, job } from "./agent.mjs";
import { call, connect, Host, pattern, sleep } from "./host.mjs";

/** A point of the 2D view, as a fraction of the window, from a screenshot's view rectangle. */
function viewPoint(shot, fx, fy) {
  const [x, y, w, h] = shot.view_rect;
  return [x + fx * w, y + fy * h];
}

/** The one element of a snapshot window (or an effect's list) with that label. */
function element(list, label, more = {}) {
  const found = list.filter((e) => e.label === label && Object.entries(more).every(([k, v]) => e[k] === v));
  assert.equal(found.length, 1, `one ${label} among ${JSON.stringify(list)}`);
  return found[0];
}

/** A job's bar: one snapshot, one call per action, at most one read. */
function withinBar(agent, actions) {
  assert.ok(agent.calls.length <= 1 + actions + 1, `${agent.calls.length} calls for ${actions} actions`);
}

/** Clicks along the middle of the 2D view until the Property Editor's Name is `name`; that point. */
async function findPattern(agent, name) {
  const shot = await agent.ok("drapix_screenshot", { view: "2d", max_size: 800 });
  for (let k = 0; k < 10; k += 1) {
    const point = viewPoint(shot, (k + 0.5) / 10, 0.5);
    await agent.ok("drapix_canvas", { action: "click", point });
    const { rows } = await agent.ok("drapix_properties");
    if (rows.find((r) => r.label === "Name")?.value === name) return point;
  }
  throw new Error(`no pattern ${name} along the 2D view`);
}

/** The command whose title starts with `title`, from drapix_actions. */
async function command(agent, title) {
  const { actions } = await agent.ok("drapix_actions");
  const found = actions.find((a) => a.title.replace(/…$/, "") === title);
  assert.ok(found, `a command "${title}" among ${actions.map((a) => a.title).join(", ")}`);
  return found;
}

/** Opens Preferences through its command; the dialog as the trigger's effect describes it. */
async function openPreferences(agent) {
  const triggered = await agent.ok("drapix_trigger", { action: (await command(agent, "Preferences")).name });
  // A command that cannot be checked has no "checked" to tell.
  assert.equal("checked" in triggered, false, JSON.stringify(triggered));
  const { effect } = triggered;
  const dialog = effect.opened?.find((w) => w.title === "Preferences");
  assert.ok(dialog, JSON.stringify(effect));
  return dialog;
}

const settingsOf = (s) => ({ auto_save: s.settings.auto_save, undo_levels: s.settings.undo_levels });

const displayOf = (s) => ({ lines: s.actions.action_ShowClothSeamLine, springs: s.actions.actionShow_Seam_Spring,
  sewing: s.actions.actionEdit_Sewing_3D, move: s.actions.actionMove_Pattern });

describe("agent jobs against devhost", () => {
  let host;
  let mcp;
  before(async () => {
    host = await new Host().start();
    mcp = await connect(host.comm);
  });
  after(async () => {
    await mcp?.close();
    await host?.stop();
  });
  afterEach(() => closeLeftDialog(host, mcp.client));

  test("set the selected pattern's Pressure to 12.5", (t) => job(t, mcp.client, async (agent) => {
    const before = host.state();
    const editor = await agent.ok("drapix_properties");
    const row = editor.rows.find((r) => r.label === "Pressure");
    // The row says it is a writable number and that 12.5 is in range, before any write.
    assert.equal(row.kind, "number", JSON.stringify(row));
    assert.equal(row.writable, true);
    assert.ok(row.minimum <= 12.5 && 12.5 <= row.maximum, JSON.stringify(row));
    const written = await agent.ok("drapix_set_number",
      { label: row.label, value: 12.5, selection_token: editor.selection_token });
    assert.equal(written.value, 12.5);
    const state = await host.waitState((s) => pattern(s, before.selection).properties.pressure === 12.5, "Pressure 12.5");
    assert.equal(state.undo_steps, before.undo_steps + 1, "one undo step");
    // The next write takes the token the first answered, with no read between.
    assert.notEqual(written.selection_token, editor.selection_token);
    await agent.ok("drapix_set_number", { label: row.label, value: 13, selection_token: written.selection_token });
    await host.waitState((s) => pattern(s, before.selection).properties.pressure === 13, "Pressure 13");
  }));

  test("set Shrinkage warp to 97, weft unchanged", (t) => job(t, mcp.client, async (agent) => {
    const before = host.state();
    const editor = await agent.ok("drapix_properties");
    const row = editor.rows.find((r) => r.label === "Shrinkage");
    assert.equal(row.kind, "multi", JSON.stringify(row));
    const warp = row.fields.find((f) => f.field === "warp");
    assert.ok(warp && warp.minimum <= 97 && 97 <= warp.maximum, JSON.stringify(row.fields));
    await agent.ok("drapix_set_number",
      { label: row.label, field: warp.field, value: 97, selection_token: editor.selection_token });
    const weft = pattern(before, before.selection).properties.shrinkage_weft;
    await host.waitState((s) => pattern(s, before.selection).properties.shrinkage_warp === 97
      && pattern(s, before.selection).properties.shrinkage_weft === weft, "warp 97 with weft unchanged");
  }));

  test("turn Show Seam Springs on through the actions, seeing it off before and on after", (t) => job(t, mcp.client, async (agent) => {
    const springs = await command(agent, "Show Seam Springs");
    assert.equal(springs.checkable, true, JSON.stringify(springs));
    assert.equal(springs.checked, false);
    assert.equal(host.state().actions[springs.name], false);
    const triggered = await agent.ok("drapix_trigger", { action: springs.name });
    assert.equal(typeof triggered.checked, "boolean", JSON.stringify(triggered));
    await agent.until("Show Seam Springs checked", "drapix_actions", {},
      (c) => c.actions.find((a) => a.name === springs.name)?.checked === true);
    await host.waitState((s) => s.actions[springs.name] === true, "seam springs on");
  }));

  test("with Preferences open, a canvas key is refused naming the dialog, and the settings stay", (t) => job(t, mcp.client, async (agent) => {
    const before = settingsOf(host.state());
    const dialog = await openPreferences(agent);
    const key = await agent.use("drapix_canvas", { action: "key", key: "space", canvas: "2d" });
    assert.equal(key.isError, true, JSON.stringify(key));
    assert.match(key.content[0].text, /Preferences/);
    await agent.ok("drapix_modal", { button: "OK", window_id: dialog.window_id });
    const state = await host.waitState((s) => s.modal === null && s.dialogs.Preferences === "OK", "Preferences closed with OK");
    assert.deepEqual(settingsOf(state), before);
  }));

  test("in Preferences, set Undo Levels to 120 and Auto Save off, press Apply, then OK", (t) => job(t, mcp.client, async (agent) => {
    const stores = host.state().settings.stored_by.length;
    const dialog = await openPreferences(agent);
    const apply = element(dialog.elements, "Apply");
    assert.deepEqual(apply.states, ["disabled"]);
    const levels = await agent.ok("drapix_set_field", { ref: element(dialog.elements, "Undo Levels").ref, value: 120 });
    assert.equal(levels.value, 120);
    // Apply became enabled through the user's path, and the answer says so: it was disabled, it is not now.
    const enabled = element(levels.effect.changed, "Apply");
    assert.deepEqual([enabled.states ?? [], enabled.was.states], [[], ["disabled"]], JSON.stringify(levels.effect));
    const save = await agent.ok("drapix_set_field", { ref: element(dialog.elements, "Auto Save").ref, value: false });
    assert.equal(save.value, false);
    await agent.ok("drapix_press", { ref: apply.ref });
    await host.waitState((s) => s.modal === "Preferences" && s.settings.undo_levels === 120 && s.settings.auto_save === false,
      "the settings applied with the dialog still open");
    await agent.ok("drapix_press", { ref: element(dialog.elements, "OK").ref });
    const state = await host.waitState((s) => s.modal === null && s.dialogs.Preferences === "OK"
      && s.settings.undo_levels === 120 && s.settings.auto_save === false, "Preferences closed with OK");
    assert.deepEqual(state.settings.stored_by.slice(stores), ["Apply", "OK"]);
  }));

  test("delete the pattern Back through the 2D context menu", (t) => job(t, mcp.client, async (agent) => {
    const point = await findPattern(agent, "Back");
    // The right click's answer is the menu that opened, its items with their refs.
    const { effect } = await agent.ok("drapix_canvas", { action: "click", point, button: "right" });
    await agent.ok("drapix_press", { ref: element(effect.opened[0].elements, "Delete Pattern").ref });
    const state = await host.waitState((s) => !pattern(s, "Back"), "a scene without Back");
    assert.ok(pattern(state, "Front") && pattern(state, "Sleeve"));
  }));

  test("Check Memory, then status reports the bridge's automatic Proceed", (t) => job(t, mcp.client, async (agent) => {
    // The answer is reported once, in the first result after the bridge gave
    // it: the trigger's own when the bridge was quicker than its effect.
    const trigger = await agent.ok("drapix_trigger", { action: (await command(agent, "Check Memory")).name });
    await host.waitState((s) => s.dialogs.Warning === "Proceed", "the warning answered", 30000);
    const status = await agent.ok("drapix_status");
    const reported = [...(trigger.automatic_answers ?? []), ...status.automatic_answers];
    const warnings = reported.filter((a) => a.dialog === "Warning");
    assert.equal(warnings.length, 1, JSON.stringify(reported));
    assert.equal(warnings[0].answer, "Proceed");
    assert.equal(warnings[0].text, "Available memory is low.");
    const again = await agent.ok("drapix_status");
    assert.deepEqual(again.automatic_answers, [], "reported once");
  }));

  // The element model's jobs: one snapshot, then one call per action, each answered with its effect.
  test("rename the pattern Sleeve to Sleeve_L, make it Denim, Layer 3, Symmetric on", (t) => job(t, mcp.client, async (agent) => {
    const before = host.state();
    const main = await agent.ok("drapix_inspect");
    // Sleeve is selected in the Object Browser, a tab behind the Property Editor.
    const browser = await agent.ok("drapix_press", { ref: element(main.elements, "Object Browser", { role: "tab" }).ref });
    await agent.ok("drapix_press", { ref: element(browser.effect.appeared, "Sleeve").ref });
    const editor = await agent.ok("drapix_press", { ref: element(main.elements, "Property Editor", { role: "tab" }).ref });
    const rows = editor.effect.appeared.filter((e) => e.role === "row");
    assert.equal(element(rows, "Name").value, "Sleeve");
    let token = editor.effect.selection_token;
    const writes = [["Name", "Sleeve_L"], ["Fabric", "Denim"], ["Layer", 3], ["Symmetric", true]];
    for (const [label, value] of writes) {
      const { effect } = await agent.ok("drapix_set_field", { ref: element(rows, label).ref, value, selection_token: token });
      assert.equal(element(effect.changed, label).role, "row", JSON.stringify(effect));
      token = effect.selection_token;
    }
    const state = await host.waitState((s) => pattern(s, "Sleeve_L")?.properties.symmetric === true, "Sleeve_L symmetric");
    assert.deepEqual([pattern(state, "Sleeve_L").properties.fabric, pattern(state, "Sleeve_L").properties.layer], ["Denim", 3]);
    assert.equal(state.undo_steps, before.undo_steps + 4, "four undo steps");
    withinBar(agent, 7);
  }));

  test("with the Python editor open, close it through its own Close button", async (t) => {
    await call(mcp.client, "drapix_trigger", { action: "action_Python_Script_Drapix" });
    const before = await host.waitState((s) => s.python.editor_visible, "the Python editor open");
    await job(t, mcp.client, async (agent) => {
      const all = await agent.ok("drapix_inspect", { windows: "all" });
      const editor = all.windows.find((w) => w.title === "Python Editor");
      // Other "Close" buttons exist: the docks'. This one is the editor's own.
      assert.ok(all.elements.filter((e) => e.label === "Close").length >= 4);
      const { effect } = await agent.ok("drapix_press", { ref: element(editor.elements, "Close").ref });
      assert.deepEqual(effect.closed, [{ window_id: editor.window_id, title: "Python Editor" }]);
      const state = await host.waitState((s) => !s.python.editor_visible, "the editor hidden");
      assert.deepEqual(state.docks, before.docks, "nothing else closed");
      withinBar(agent, 1);
    });
  });

  test("a key typed into the focused field names that field, not its class", (t) => job(t, mcp.client, async (agent) => {
    const dialog = await openPreferences(agent);
    const levels = element(dialog.elements, "Undo Levels");
    await agent.ok("drapix_type", { ref: levels.ref, key: "right" });
    const typed = await agent.use("drapix_type", { key: "left" });
    assert.equal(typed.isError, undefined, typed.content[0].text);
    assert.match(typed.content[0].text, new RegExp(`^Typed into ${levels.ref} "Undo Levels"\\.`));
    // The ref the text names is in the result too.
    assert.equal(typed.structuredContent.ref, levels.ref);
    await agent.ok("drapix_press", { ref: element(dialog.elements, "Cancel").ref });
    await host.waitState((s) => s.modal === null && s.dialogs.Preferences === "Cancel", "Preferences cancelled");
  }));

  test("Preferences: see Apply disabled, change Undo Levels, see Apply enabled, Cancel", (t) => job(t, mcp.client, async (agent) => {
    const settings = settingsOf(host.state());
    const stored = host.state().settings.stored_by;
    const main = await agent.ok("drapix_inspect");
    const menu = await agent.ok("drapix_press", { ref: element(main.elements, "Edit", { role: "menu" }).ref });
    const opened = await agent.ok("drapix_press", { ref: element(menu.effect.opened[0].elements, "Preferences…").ref });
    const dialog = opened.effect.opened.find((w) => w.title === "Preferences");
    assert.deepEqual(element(dialog.elements, "Apply").states, ["disabled"]);
    // Pressing it is refused as disabled, without sending the agent to drapix_modal for the dialog it works in.
    const refused = await agent.use("drapix_press", { ref: element(dialog.elements, "Apply").ref });
    assert.equal(refused.isError, true);
    assert.match(refused.content[0].text, /^e\d+ \(the button 'Apply' in the dialog 'Preferences'\) is disabled; nothing was done\.$/);
    const { effect } = await agent.ok("drapix_set_field", { ref: element(dialog.elements, "Undo Levels").ref, value: 7 });
    const apply = element(effect.changed, "Apply");
    assert.deepEqual([apply.states ?? [], apply.was.states], [[], ["disabled"]], "Apply's change told without a read");
    const cancel = await agent.ok("drapix_press", { ref: element(dialog.elements, "Cancel").ref });
    assert.equal(cancel.effect.closed[0].title, "Preferences");
    const state = await host.waitState((s) => s.modal === null && s.dialogs.Preferences === "Cancel", "Preferences cancelled");
    assert.deepEqual(settingsOf(state), settings, "settings unchanged");
    assert.deepEqual(state.settings.stored_by, stored, "nothing applied");
    withinBar(agent, 5);
  }));

  test("rename the Custom View entry Side to Front view through its right-click menu", async (t) => {
    await call(mcp.client, "drapix_trigger", { action: "action_Custom_View" });
    await host.waitState((s) => JSON.stringify(s.custom_views) === '["Default","Side","Detail"]', "the custom views");
    await job(t, mcp.client, async (agent) => {
      const all = await agent.ok("drapix_inspect", { windows: "all", interactive: false });
      const list = all.windows.find((w) => w.title === "Custom View");
      const menu = await agent.ok("drapix_press", { ref: element(list.elements, "Side").ref, button: "right" });
      const rename = await agent.ok("drapix_press", { ref: element(menu.effect.opened[0].elements, "Rename").ref });
      const dialog = rename.effect.opened.find((w) => w.modal);
      const field = dialog.elements.find((e) => e.role === "textbox");
      assert.equal(field.value, "Side");
      await agent.ok("drapix_set_field", { ref: field.ref, value: "Front view" });
      await agent.ok("drapix_press", { ref: element(dialog.elements, "OK").ref });
      await host.waitState((s) => JSON.stringify(s.custom_views) === '["Default","Front view","Detail"]', "Side renamed");
      withinBar(agent, 4);
    });
  });

  test("open the 2D menu of the menu bar and choose Edit Pattern", (t) => job(t, mcp.client, async (agent) => {
    assert.equal(host.state().actions.actionEdit_Pattern, false);
    const main = await agent.ok("drapix_inspect");
    const opening = await agent.use("drapix_press", { ref: element(main.elements, "2D", { role: "menu" }).ref });
    const menu = opening.structuredContent;
    // A menu is named a menu, open or closed, and is no modal dialog.
    assert.match(opening.content[0].text, /\nOpened menu \(window_id \d+, \d+x\d+ px\)\n/);
    const item = menu.effect.opened[0].elements.find((e) => e.label === "Edit Pattern");
    assert.ok(item, JSON.stringify(menu.effect));
    const chosen = await agent.use("drapix_press", { ref: item.ref });
    assert.match(chosen.content[0].text, new RegExp(`\nClosed: menu \\(window_id ${menu.effect.opened[0].window_id}\\)`));
    await host.waitState((s) => s.actions.actionEdit_Pattern === true, "Edit Pattern chosen");
    withinBar(agent, 2);
  }));
});

describe("cancel a 3D screenshot at several delays, close the client during one, SIGTERM the server during one", () => {
  let host;
  let initial;
  before(async () => {
    host = await new Host().start();
    initial = displayOf(host.state());
  });
  after(async () => {
    await host?.stop();
  });

  // Each way out ends the server afterwards: its exit waits for the restore,
  // so the state is judged once nothing of the call can still act.
  const ways = [
    ...[5, 20, 40, 70, 150].map((ms) => [`cancelled after ${ms} ms`, async (mcp, call) => {
      const abort = new AbortController();
      const pending = call({ signal: abort.signal });
      await sleep(ms);
      abort.abort();
      await pending.catch(() => undefined);
      await mcp.close();
    }]),
    ["the client gone during the call", async (mcp, call) => {
      const pending = call({});
      await sleep(30);
      await mcp.close();
      await pending.catch(() => undefined);
    }],
    ["SIGTERM during the call", async (mcp, call) => {
      const pending = call({});
      await sleep(30);
      process.kill(mcp.transport.pid, "SIGTERM");
      await pending.catch(() => undefined);
    }],
  ];
  for (const [name, end] of ways) {
    test(`seam lines, seam springs and the 3D tool are as before: ${name}`, async (t) => {
      const before = initial;
      const mcp = await connect(host.comm);
      const exited = new Promise((resolve) => mcp.transport._process.once("exit", resolve));
      const start = performance.now();
      await end(mcp, (options) => mcp.client.callTool({ name: "drapix_screenshot", arguments: { view: "3d" } }, undefined, options));
      await exited;
      t.diagnostic(`1 tool call, server gone after ${Math.round(performance.now() - start)} ms`);
      const state = await host.waitState((s) => JSON.stringify(displayOf(s)) === JSON.stringify(before), "the display as before");
      assert.deepEqual(displayOf(state), before);
    });
  }
});
