// ui_qt's real results against their written shape (src/ui_qt_results.ts):
// every operation asked of devhost through the bridge, in the states that
// give each of its shapes. A result passes when the server's own check reads
// it and every key it holds, at any depth, is named in the shape: a key ui_qt
// gives and the shape leaves out fails here, so the shape stays the one
// place where ui_qt's results are written.
import assert from "node:assert/strict";
import * as fs from "node:fs";
import * as path from "node:path";
import { after, before, describe, test } from "node:test";
import { z } from "zod";
import { BUILD, Host, SOURCE } from "./host.mjs";

const { Exchange } = await import(path.join(BUILD, "mcp", "dist", "exchange.js"));
const { uiQtResults } = await import(path.join(BUILD, "mcp", "dist", "ui_qt_results.js"));

/** Paths of the keys in value that schema (JSON Schema) does not name. */
export function unnamedKeys(value, schema, at = "result") {
  for (const key of ["anyOf", "oneOf"]) {
    if (schema[key]) return schema[key].map((s) => unnamedKeys(value, s, at)).reduce((a, b) => (a.length <= b.length ? a : b));
  }
  if (Array.isArray(value)) {
    const items = schema.items ?? {};
    return value.flatMap((v, i) => unnamedKeys(v, Array.isArray(items) ? items[i] ?? {} : items, `${at}[${i}]`));
  }
  if (value === null || typeof value !== "object") return [];
  const named = schema.properties ?? {};
  return Object.entries(value).flatMap(([key, v]) => {
    if (named[key]) return unnamedKeys(v, named[key], `${at}.${key}`);
    if (schema.additionalProperties === false) return [`${at}.${key}`];
    return unnamedKeys(v, typeof schema.additionalProperties === "object" ? schema.additionalProperties : {}, `${at}.${key}`);
  });
}

describe("ui_qt's results match their written shape", () => {
  let host;
  let exchange;
  const seen = new Map();

  async function send(params) {
    const reply = await exchange.send("ui_qt", params,
      { signal: new AbortController().signal, deadline: Date.now() + 20000, say() {} });
    assert.equal(reply.status, "ok", JSON.stringify(reply));
    return reply.result;
  }

  /** A success of ui_qt checked against the shape of its op. */
  function verify(params, result) {
    assert.equal(result.error, undefined, `${params.op}: ${result.error}`);
    const schema = uiQtResults[params.op];
    assert.ok(schema, `no shape is written for "${params.op}"`);
    const parsed = schema.safeParse(result);
    assert.ok(parsed.success, `${params.op}: ${JSON.stringify(parsed.error?.issues)}\n${JSON.stringify(result)}`);
    assert.deepEqual(unnamedKeys(result, z.toJSONSchema(schema, { target: "draft-7", io: "output" })), [],
      `${params.op} gave keys its shape does not name: ${JSON.stringify(result)}`);
    seen.set(params.op, (seen.get(params.op) ?? 0) + 1);
    return result;
  }

  /** One ui_qt request through the bridge; its result, checked. */
  const ask = async (params) => verify(params, await send(params));

  /** Asks until check(result) holds, for what ui_qt does on a later turn; a refusal meanwhile is asked again. */
  async function askUntil(params, check, what) {
    for (const end = Date.now() + 10000; ;) {
      const result = await send(params);
      if (result.error === undefined && check(verify(params, result))) return result;
      assert.ok(Date.now() < end, `never ${what}: ${JSON.stringify(result)}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  before(async () => {
    host = await new Host().start();
    exchange = new Exchange(host.comm);
  });
  after(async () => {
    await host?.stop();
  });

  test("the main window: identity, inspect with a capture, actions, canvases and the recording layout", async () => {
    const { window_id: main } = await ask({ op: "window_identity" });
    const shot = path.join(host.tmp, "main.png");
    const inspected = await ask({ op: "inspect", screenshot: shot, max_size: 400 });
    assert.equal(inspected.window_id, main);
    assert.ok(fs.existsSync(shot) && inspected.screenshot_scale < 1, JSON.stringify(inspected));
    await ask({ op: "action_catalog" });
    await ask({ op: "actions", names: ["actionMove_Pattern", "actionZoom_In_2D"] });
    await ask({ op: "trigger", name: "actionShow_Seam_Spring" });
    await ask({ op: "trigger", name: "actionShow_Seam_Spring", queued: true });
    await ask({ op: "trigger_named", window_id: main, action_id: "actionZoom_In_2D" });
    await ask({ op: "deferred_status" });
    const at = await ask({ op: "canvas_at", point: [0.2, 0.5] });
    await ask({ op: "mouse", steps: [["press", [0.2, 0.5]], ["release", [0.2, 0.5]]], button: "left",
      expected_canvas: at });
    await ask({ op: "key", canvas: at.canvas, key: "escape" });
    await ask({ op: "recording_window" });
    await ask({ op: "recording_layout", owner: "contract", active: true });
    await ask({ op: "recording_layout", owner: "contract", active: false });
  });

  test("Qt's own dialogs: a file chosen, a colour set, a progress read and cancelled, and their outcomes", async () => {
    const modal = (title) => (r) => r.modal && r.title === title;
    // The colour dialog is for the selected pattern.
    await ask({ op: "press", label: "Object Browser" });
    await askUntil({ op: "press", label: "Back" }, () => true, "the Object Browser's buttons");
    assert.equal((await ask({ op: "progress_dialog" })).open, false);
    await ask({ op: "trigger", name: "actionSave_As", queued: true });
    await askUntil({ op: "inspect" }, modal("Save As"), "the Save As dialog");
    await ask({ op: "file_dialog", path: path.join(host.home, "coat") });
    await askUntil({ op: "inspect" }, (r) => !r.modal, "Save As closed");
    await ask({ op: "trigger", name: "actionFabric_Colour", queued: true });
    await askUntil({ op: "inspect" }, modal("Fabric Colour"), "the colour dialog");
    await ask({ op: "colour_dialog", colour: "#336699" });
    await askUntil({ op: "inspect" }, (r) => !r.modal, "the colour dialog closed");
    await ask({ op: "trigger", name: "actionSimulate", queued: true });
    await askUntil({ op: "progress_dialog" }, (r) => r.open, "the progress dialog");
    await ask({ op: "progress_dialog", cancel: true });
    await askUntil({ op: "dialog_outcome" }, (r) => r.outcomes.length === 3, "three outcomes kept");
  });

  test("the Property Editor in each of its shapes, and the three number writes", async () => {
    await ask({ op: "press", label: "Object Browser" });
    await askUntil({ op: "press", label: "Front" }, () => true, "the Object Browser's buttons");
    const front = (r) => r.status === "visible" && r.rows.some((row) => row.label === "Name" && row.value === "Front");
    await askUntil({ op: "property_editor" }, front, "Front's rows");
    const shown = await ask({ op: "property_editor", screenshot: path.join(host.tmp, "editor.png") });
    assert.ok(fs.existsSync(path.join(host.tmp, "editor.png")), JSON.stringify(shown));
    await ask({ op: "set_property", label: "Pressure" });
    const token = (await ask({ op: "property_editor" })).selection_token;
    await ask({ op: "set_inspected_number", label: "Pressure", value: 12, selection_token: token });
    const again = (await ask({ op: "property_editor" })).selection_token;
    await ask({ op: "set_number", label: "Shrinkage", field: "weft", value: 90, selection_token: again });

    await ask({ op: "trigger", name: "Action Show Property Editor" });
    assert.equal((await ask({ op: "property_editor", open: false })).status, "property_editor_unavailable");
    assert.ok((await ask({ op: "property_editor" })).opened, "the editor was not opened");

    // A click on the empty canvas clears the selection: the editor shows no rows.
    const empty = [0.02, 0.1];
    await ask({ op: "mouse", steps: [["press", empty], ["release", empty]], button: "left",
      expected_canvas: await ask({ op: "canvas_at", point: empty }) });
    await askUntil({ op: "property_editor" }, (r) => r.status === "no_readable_rows", "an editor without rows");
  });

  test("a dialog: inspect with its text, a field set, the editor behind it, a press", async () => {
    await ask({ op: "trigger", name: "actionPreferences", queued: true });
    const dialog = await askUntil({ op: "inspect" }, (r) => r.modal, "the Preferences dialog");
    assert.equal(typeof dialog.visible_text, "string");
    await ask({ op: "set_field", label: "Auto Save", value: true, window_id: dialog.window_id });
    assert.equal((await ask({ op: "property_editor" })).status, "modal_open");
    await ask({ op: "press", label: "Cancel", window_id: dialog.window_id });
    await askUntil({ op: "inspect" }, (r) => !r.modal, "the dialog closed");
  });

  test("the Custom View list: an entry removed", async () => {
    await ask({ op: "trigger", name: "action_Custom_View" });
    // The newest entry (the lowest) is the one removed.
    await ask({ op: "remove_custom_view", count: 3, name: "Detail" });
  });

  test("elements: a snapshot of every window, an action on one, and its effect", async () => {
    const snap = await ask({ op: "snapshot", windows: "all" });
    await ask({ op: "snapshot", interactive: false, max: 5 });
    const tab = snap.elements.find((e) => e.role === "tab" && e.label === "Object Browser");
    assert.ok(tab, JSON.stringify(snap.elements.map((e) => [e.role, e.label])));
    const acted = await ask({ op: "act", do: "press", ref: tab.ref });
    await askUntil({ op: "effect", effect_id: acted.effect_id }, (r) => r.settled, "the press settled");
    const row = (await ask({ op: "snapshot" })).elements.find((e) => e.role === "row" && e.label === "Pressure");
    if (row) {
      const set = await ask({ op: "act", do: "set", ref: row.ref, value: 14,
        selection_token: (await ask({ op: "snapshot" })).selection_token });
      await askUntil({ op: "effect", effect_id: set.effect_id }, (r) => r.settled, "the write settled");
    }
  });

  test("item views and text areas: a row found, rows paged, a row selected, a script typed and read", async () => {
    await ask({ op: "trigger", name: "actionShow_Measurements" });
    const snap = await askUntil({ op: "snapshot" }, (r) => r.elements.some((e) => e.role === "table"), "the table shown");
    const table = snap.elements.find((e) => e.role === "table");
    const found = await ask({ op: "find_row", ref: table.ref, text: "Sleeve" });
    await ask({ op: "view_rows", ref: table.ref, first: 0, count: 2 });
    const selected = await ask({ op: "act", do: "select", ref: found.row.ref });
    await askUntil({ op: "effect", effect_id: selected.effect_id }, (r) => r.settled, "the selection settled");
    await ask({ op: "trigger", name: "action_Python_Script_Drapix" });
    const all = await askUntil({ op: "snapshot", windows: "all" },
      (r) => (r.windows ?? []).some((w) => w.elements.some((e) => e.role === "textarea")), "the code box shown");
    const code = all.windows.flatMap((w) => w.elements).find((e) => e.role === "textarea");
    const typed = await ask({ op: "act", do: "append", ref: code.ref, text: "x = 1" });
    await askUntil({ op: "effect", effect_id: typed.effect_id }, (r) => r.settled, "the text settled");
    await ask({ op: "read_text", ref: code.ref, max: 3 });
  });

  test("every operation with a written shape was asked", () => {
    assert.deepEqual(Object.keys(uiQtResults).filter((op) => !seen.has(op)), []);
  });

  test("every operation of ui_qt's dispatch table has a written shape", () => {
    const frame = fs.readFileSync(path.join(SOURCE, "ui_qt", "frame.cpp"), "utf8");
    const table = /const OperationRow operations\[\] = \{([\s\S]*?)\n\};/.exec(frame);
    assert.ok(table, "ui_qt/frame.cpp has no operations[] table");
    const ops = [...table[1].matchAll(/^\s*\{"([a-z_0-9]+)",/gm)].map((m) => m[1]);
    assert.ok(ops.length > 20, ops.join(" "));
    assert.deepEqual(ops.filter((op) => !Object.hasOwn(uiQtResults, op)), []);
  });
});
