// The jobs of a design application's widget kinds, done as an agent does
// them: through the SDK's client and the real server, using only what
// earlier results returned (refs from snapshots, rows found by text, the
// selection_token), and judged by devhost's state file. Each job prints its
// calls, time and bytes of results.
import assert from "node:assert/strict";
import * as fs from "node:fs";
import * as path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";
import { closeLeftDialog, job } from "./agent.mjs";
import { connect, Host, pattern } from "./host.mjs";

/** Every element of a snapshot's windows. */
function all(snap) {
  return [...snap.elements, ...(snap.windows ?? []).flatMap((w) => w.elements)];
}

function one(list, role, label) {
  const found = list.filter((e) => e.role === role && (label === undefined || e.label === label));
  assert.equal(found.length, 1, `one ${role} ${label ?? ""} among ${JSON.stringify(list.map((e) => [e.role, e.label]))}`);
  return found[0];
}

/** The command with that title, triggered; its effect. */
async function trigger(agent, title) {
  const { actions } = await agent.ok("drapix_actions");
  const found = actions.find((a) => a.title.replace(/…$/, "") === title);
  assert.ok(found, `a command "${title}"`);
  return (await agent.ok("drapix_trigger", { action: found.name })).effect;
}

/** A row of the view with that role, found by text or path. */
async function row(agent, viewRole, how, windows = "current") {
  const view = one(all(await agent.ok("drapix_inspect", { windows })), viewRole);
  return (await agent.ok("drapix_view", { ref: view.ref, action: "find", ...how })).row;
}

describe("widget jobs against devhost", () => {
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

  test("in the Scene tree, expand Front and select Dart_1, then set its Fold Angle to 90", (t) => job(t, mcp.client, async (agent) => {
    await trigger(agent, "Scene");
    const front = await row(agent, "tree", { path: "Front" });
    await agent.ok("drapix_view", { ref: front.ref, action: "expand" });
    const dart = await row(agent, "tree", { path: "Front/Dart_1" });
    const selected = await agent.ok("drapix_view", { ref: dart.ref, action: "select" });
    assert.ok(selected.states.includes("selected"), JSON.stringify(selected));
    await host.waitState((s) => s.selection === "Dart_1" && s.scene_tree.expanded.includes("Front"), "Dart_1 selected");
    const editor = await agent.ok("drapix_properties");
    await agent.ok("drapix_set_number", { label: "Fold Angle", value: 90, selection_token: editor.selection_token });
    await host.waitState((s) => pattern(s, "Dart_1").properties.fold_angle === 90, "the fold angle 90");
  }));

  test("filter the Fabric Library for denim and assign Raw Denim to Back by double click", (t) => job(t, mcp.client, async (agent) => {
    await trigger(agent, "Scene");
    await agent.ok("drapix_view", { ref: (await row(agent, "tree", { path: "Back" })).ref, action: "select" });
    await host.waitState((s) => s.selection === "Back", "Back selected");
    await trigger(agent, "Fabric Library");
    const filter = one((await agent.ok("drapix_inspect")).elements, "textbox", "Filter fabrics");
    await agent.ok("drapix_set_field", { ref: filter.ref, value: "denim" });
    const raw = await row(agent, "list", { text: "Raw Denim" });
    await agent.ok("drapix_view", { ref: raw.ref, action: "activate" });
    await host.waitState((s) => pattern(s, "Back").properties.fabric === "Raw Denim", "Raw Denim on Back");
    await agent.ok("drapix_set_field", { ref: filter.ref, value: "" });
  }));

  test("drag Silk Charmeuse from the Fabric Library onto Sleeve in the 2D view", (t) => job(t, mcp.client, async (agent) => {
    // Where Sleeve is: clicked along the 2D canvas until the Property Editor names it.
    const canvas = one((await agent.ok("drapix_inspect")).elements, "canvas", "widget2d");
    const [x, y, w, h] = canvas.rect;
    let point;
    for (let k = 0; k < 10 && !point; k += 1) {
      const at = [(k + 0.5) / 10, 0.5];
      await agent.ok("drapix_canvas", { action: "click", point: [x + at[0] * w, y + at[1] * h] });
      const { rows } = await agent.ok("drapix_properties");
      if (rows.find((r) => r.label === "Name")?.value === "Sleeve") point = at;
    }
    assert.ok(point, "Sleeve along the 2D view");
    await trigger(agent, "Fabric Library");
    const silk = await row(agent, "list", { text: "Silk Charmeuse" });
    const target = one((await agent.ok("drapix_inspect")).elements, "canvas", "widget2d");
    await agent.ok("drapix_drag", { ref: silk.ref, to: target.ref, point });
    await host.waitState((s) => pattern(s, "Sleeve").properties.fabric === "Silk Charmeuse", "Silk Charmeuse on Sleeve");
  }));

  test("set Sleeve's width to 250 in the Measurements table", (t) => job(t, mcp.client, async (agent) => {
    await trigger(agent, "Measurements");
    const sleeve = await row(agent, "table", { text: "Sleeve" });
    const edited = await agent.ok("drapix_view", { ref: sleeve.ref, action: "edit", column: "Width", value: 250 });
    assert.equal(edited.value, "250.0");
    await host.waitState((s) => pattern(s, "Sleeve").properties.width === 250, "the width committed");
    // The derived Area is read-only: refused, nothing changes.
    const area = await agent.use("drapix_view", { ref: sleeve.ref, action: "edit", column: "Area", value: 1 });
    assert.equal(area.isError, true);
    assert.match(area.content[0].text, /read-only/);
  }));

  test("find row 4,321 of the large table and read its area", (t) => job(t, mcp.client, async (agent) => {
    await trigger(agent, "Measurements");
    const tab = one((await agent.ok("drapix_inspect")).elements, "tab", "Large Table");
    await agent.ok("drapix_press", { ref: tab.ref });
    const table = (await agent.ok("drapix_inspect")).elements.find((e) => e.role === "table" && e.rows === 5000);
    assert.ok(table, "the large table in the snapshot");
    const found = await agent.ok("drapix_view", { ref: table.ref, action: "find", text: "Row 4321" });
    const area = found.row.cells[table.columns.indexOf("Area") - 1];
    const width = 100 + (37 * 4321) % 900;
    const height = 100 + (53 * 4321) % 900;
    assert.equal(area, (width * height / 100).toFixed(1));
  }));

  test("Preferences, Display: Seam Width 6, Units cm, Theme Dark, OK", (t) => job(t, mcp.client, async (agent) => {
    const opened = (await trigger(agent, "Preferences")).opened.find((w) => w.title === "Preferences");
    await agent.ok("drapix_press", { ref: one(opened.elements, "tab", "Display").ref });
    const dialog = (await agent.ok("drapix_inspect")).elements;
    await agent.ok("drapix_set_field", { ref: one(dialog, "slider", "Seam Width").ref, value: 6 });
    await agent.ok("drapix_set_field", { ref: one(dialog, "radiogroup", "Units").ref, value: "cm" });
    await agent.ok("drapix_set_field", { ref: one(dialog, "combobox", "Theme").ref, value: "Dark" });
    await agent.ok("drapix_press", { ref: one(dialog, "button", "OK").ref });
    const state = await host.waitState((s) => s.modal === null, "Preferences closed");
    assert.deepEqual([state.settings.seam_width, state.settings.units, state.settings.theme], [6, "cm", "Dark"]);
  }));

  test("type print(6*7) into the Python editor's code box and run it", (t) => job(t, mcp.client, async (agent) => {
    await trigger(agent, "Python Script");
    const every = all(await agent.ok("drapix_inspect", { windows: "all" }));
    await agent.ok("drapix_set_field", { ref: one(every, "textarea").ref, value: "print(6*7)" });
    await agent.ok("drapix_press", { ref: one(every, "button", "Run").ref });
    const state = await host.waitState((s) => s.python.runs.length === 1, "the run");
    assert.deepEqual([state.python.runs, state.python.run_texts], [[true], ["print(6*7)"]]);
  }));

  test("Save As coat.proj through the file dialog", (t) => job(t, mcp.client, async (agent) => {
    const coat = path.join(host.home, "coat.proj");
    await trigger(agent, "Save As");
    const saved = await agent.ok("drapix_dialog", { action: "file", path: coat });
    assert.equal(saved.outcome.path, coat);
    await host.waitState((s) => s.saved_path === coat && !s.modified, "saved");
    assert.ok(fs.existsSync(coat));
  }));

  test("Export over an existing pieces.dxf: the replace question told with its text, answered Yes", (t) => job(t, mcp.client, async (agent) => {
    const pieces = path.join(host.home, "pieces.dxf");
    fs.writeFileSync(pieces, "an older file\n");
    await trigger(agent, "Export");
    const asked = await agent.use("drapix_dialog", { action: "file", path: pieces, filter: "DXF Pattern (*.dxf)" });
    assert.notEqual(asked.isError, true, asked.content[0].text);
    assert.equal(asked.structuredContent.outcome, null);
    // The question's own words and buttons, though it has the file dialog's title.
    const question = /^"Export" has not closed: Drapix shows the modal dialog "Export": pieces\.dxf already exists\. Do you want to replace it\? \(buttons: "Yes", "No"; window_id (\d+)\); answer it with drapix_modal\.$/
      .exec(asked.content[0].text.split("\n")[0]);
    assert.ok(question, asked.content[0].text);
    assert.equal(fs.readFileSync(pieces, "utf8"), "an older file\n", "nothing written before the answer");
    await agent.ok("drapix_modal", { button: "Yes", window_id: Number(question[1]) });
    await host.waitState((s) => s.modal === null && s.exported_path === pieces, "exported");
    assert.match(fs.readFileSync(pieces, "utf8"), /^Drapix export dxf\n/);
  }));

  test("Add File lining.proj, told that the options dialog was accepted", (t) => job(t, mcp.client, async (agent) => {
    const lining = path.join(host.home, "lining.proj");
    fs.writeFileSync(lining, "Drapix project\n");
    await trigger(agent, "Add File");
    const added = await agent.use("drapix_dialog", { action: "file", path: lining });
    assert.equal(added.isError, undefined, added.content[0].text);
    const told = added.structuredContent.automatic_answers ?? [];
    assert.deepEqual(told.map((a) => [a.rule, a.dialog, a.answer]), [["add_file_ok", "Add File", "OK"]]);
    await host.waitState((s) => s.added_files.includes(lining), "the file added");
  }));

  test("Fabric Colour of Front to #3366cc", (t) => job(t, mcp.client, async (agent) => {
    await trigger(agent, "Scene");
    await agent.ok("drapix_view", { ref: (await row(agent, "tree", { path: "Front" })).ref, action: "select" });
    await host.waitState((s) => s.selection === "Front", "Front selected");
    await trigger(agent, "Fabric Colour");
    const set = await agent.ok("drapix_dialog", { action: "colour", colour: "#3366cc" });
    assert.equal(set.outcome.colour, "#3366cc");
    await host.waitState((s) => pattern(s, "Front").properties.colour === "#3366cc", "the colour");
  }));

  test("Simulate and wait for it with progress; Simulate again and cancel it", (t) => job(t, mcp.client, async (agent) => {
    await trigger(agent, "Simulate");
    const notified = [];
    const waited = await agent.ok("drapix_dialog", { action: "wait", timeout_s: 30 },
      { onprogress: (p) => notified.push(p.message) });
    assert.ok(notified.some((m) => /Simulation Progress: \d+ %/.test(m)), JSON.stringify(notified));
    assert.equal(waited.now_open, "Simulation");
    await agent.ok("drapix_press", { label: "OK" });
    await host.waitState((s) => s.modal === null && s.simulation.runs.join() === "finished", "finished");
    await trigger(agent, "Simulate");
    await agent.ok("drapix_dialog", { action: "cancel" });
    await host.waitState((s) => s.modal === null && s.simulation.runs.join() === "finished,cancelled", "cancelled");
  }));
});
