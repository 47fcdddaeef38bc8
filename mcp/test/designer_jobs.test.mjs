// Jobs an agent does in Qt Designer, a host nobody here wrote, through the
// SDK's client and the real server (started by tools/designer-host), each
// judged by the .ui file Designer saves or by the X server's windows, never
// by the tools' own words. Each step uses only what earlier results
// returned (refs, labels, windows); the only names known in advance are the
// job's goal: a menu path, an action's name and shortcut, a file path. One
// Designer for the table; the jobs run in order on one form. Each job
// prints its calls, its time and the bytes of its results.
import assert from "node:assert/strict";
import * as path from "node:path";
import { after, before, describe, test } from "node:test";
import { job } from "./agent.mjs";
import { Designer, savedUi } from "./designer.mjs";
import { sleep, tempDir } from "./host.mjs";

/** The one element with these keys ("label" compared without a trailing ellipsis). */
function one(elements, what, match) {
  const found = elements.filter((e) => Object.entries(match).every(([k, v]) =>
    (k === "label" ? (e.label ?? "").replace(/(\.\.\.|…)$/, "") : e[k]) === v));
  assert.equal(found.length, 1, `one ${what} (${JSON.stringify(match)}) among ${JSON.stringify(elements)}`);
  return found[0];
}

/** The one window an action opened. */
function opened(acted, what) {
  const windows = acted.effect.opened ?? [];
  assert.equal(windows.length, 1, `${what} opened, in ${JSON.stringify(acted.effect)}`);
  return windows[0];
}

const closedIds = (acted) => (acted.effect.closed ?? []).map((w) => w.window_id);

/** Opens a menu of the menu bar and chooses an item; what the item did. */
async function choose(agent, elements, menu, item) {
  const shown = await agent.ok("drapix_press", { ref: one(elements, `the menu ${menu}`, { role: "menu", label: menu }).ref });
  const items = opened(shown, `the menu ${menu}`).elements;
  return agent.ok("drapix_press", { ref: one(items, `the item ${item}`, { label: item }).ref });
}

/** Saves the form where it was saved before: File → Save, which asks nothing. */
async function save(agent, main) {
  const saved = await choose(agent, main.elements, "File", "Save");
  assert.deepEqual(saved.effect.opened ?? [], []);
}

/**
 * A Property Editor row by the property's name: the grid groups properties
 * under their classes, so the agent filters the grid by the name (its
 * Filter field) and takes the one row the filtered grid shows by that name.
 */
async function propertyRow(agent, main, grid, name) {
  const filter = one(main.elements, "the Property Editor's filter", { role: "textbox", section: "Property Editor", label: "Filter" });
  const filtered = await agent.ok("drapix_set_field", { ref: filter.ref, value: name });
  const shown = [...(filtered.effect.appeared ?? []), ...(filtered.effect.changed ?? [])]
    .filter((e) => e.role === "treeitem" && e.label === name);
  if (shown.length === 1 && shown[0].path) return shown[0];
  // Not among what changed: the filtered grid's rows, as the snapshot of the grid lists them.
  const grid2 = await agent.ok("drapix_inspect", { root: grid.ref });
  return one(grid2.elements, `the property ${name}`, { role: "treeitem", label: name });
}

describe("agent jobs in Qt Designer", () => {
  let designer;
  const form = path.join(tempDir("sarnet-designer-forms-"), "customer.ui");
  before(async () => {
    designer = await new Designer().start();
  });
  after(async () => {
    await designer?.stop();
  });

  test("from New Form, create a \"Dialog with Buttons Bottom\"", (t) => job(t, designer.client, async (agent) => {
    // Designer shows New Form once it has started, a moment after its plug-ins loaded.
    let dialog;
    for (let k = 0; k < 200 && !dialog?.modal; k += 1) {
      dialog = await agent.ok("drapix_inspect");
      if (!dialog.modal) await sleep(50);
    }
    assert.equal(dialog.modal, true, JSON.stringify(dialog));
    const template = one(dialog.elements, "the template", { role: "treeitem", label: "Dialog with Buttons Bottom" });
    const chosen = await agent.ok("drapix_view", { ref: template.ref, action: "select" });
    assert.ok(chosen.states.includes("selected"), JSON.stringify(chosen));
    const created = await agent.ok("drapix_press", { ref: one(dialog.elements, "the Create button", { role: "button", label: "Create" }).ref });
    assert.deepEqual(closedIds(created), [dialog.window_id]);
  }));

  test("save the form through File → Save As, naming a path in Qt's file dialog", (t) => job(t, designer.client, async (agent) => {
    const main = await agent.ok("drapix_inspect");
    const dialog = opened(await choose(agent, main.elements, "File", "Save As"), "the file dialog");
    assert.equal(dialog.modal, true);
    const name = one(dialog.elements, "the file name field", { role: "textbox", label: "File name" });
    const set = await agent.ok("drapix_set_field", { ref: name.ref, value: form });
    assert.equal(set.value, form);
    const saved = await agent.ok("drapix_press", { ref: one(dialog.elements, "the Save button", { role: "button", label: "Save" }).ref });
    assert.deepEqual(closedIds(saved), [dialog.window_id]);
    // The first job's form, as the file shows it: a dialog whose button box lies at its bottom.
    const ui = await savedUi(form);
    assert.equal(ui.class, "QDialog", JSON.stringify(ui));
    const boxes = Object.values(ui.widgets).filter((w) => w.class === "QDialogButtonBox");
    assert.equal(boxes.length, 1, JSON.stringify(ui.widgets));
    assert.equal(boxes[0].properties.orientation, "Qt::Horizontal");
    const { height } = ui.widgets[ui.name].properties.geometry;
    assert.ok(boxes[0].properties.geometry.y > height / 2, JSON.stringify(ui.widgets));
  }));

  test("set the form's windowTitle to \"Customer\" and its width to 480 in the Property Editor", (t) => job(t, designer.client, async (agent) => {
    const main = await agent.ok("drapix_inspect");
    const grid = one(main.elements, "the Property Editor's grid", { role: "tree", section: "Property Editor" });
    // Its columns are a property's name and its value: values are edited in the second.
    assert.equal(grid.columns.length, 2, JSON.stringify(grid));
    const title = await propertyRow(agent, main, grid, "windowTitle");
    const titled = await agent.ok("drapix_view", { ref: title.ref, action: "edit", column: grid.columns[1], value: "Customer" });
    assert.equal(titled.value, "Customer");
    // The width is a row inside geometry's, shown once that row is expanded.
    const geometry = await propertyRow(agent, main, grid, "geometry");
    await agent.ok("drapix_view", { ref: geometry.ref, action: "expand" });
    const width = await agent.ok("drapix_view", { ref: grid.ref, action: "find", path: `${geometry.path}/Width` });
    const widened = await agent.ok("drapix_view", { ref: width.row.ref, action: "edit", column: grid.columns[1], value: 480 });
    assert.equal(widened.value, "480");
    await save(agent, main);
    const ui = await savedUi(form, (u) => u.widgets[u.name].properties.windowTitle === "Customer"
      && u.widgets[u.name].properties.geometry.width === 480);
    assert.equal(ui.widgets[ui.name].properties.geometry.height, 300, "the height as it was");
  }));

  test("select the button box in the Object Inspector; set its objectName, orientation and standardButtons", (t) => job(t, designer.client, async (agent) => {
    const main = await agent.ok("drapix_inspect");
    const inspector = one(main.elements, "the Object Inspector's tree", { role: "tree", section: "Object Inspector" });
    // The form's objects as the tree shows them: the button box is the row of that class.
    const objects = (await agent.ok("drapix_inspect", { root: inspector.ref })).elements.filter((e) => e.role === "treeitem");
    const box = one(objects.filter((e) => (e.cells ?? []).includes("QDialogButtonBox")), "the button box's row", {});
    const selected = await agent.ok("drapix_view", { ref: box.ref, action: "select" });
    assert.ok(selected.states.includes("selected"), JSON.stringify(selected));
    const grid = one(main.elements, "the Property Editor's grid", { role: "tree", section: "Property Editor" });
    const edits = [["objectName", "buttons"], ["orientation", "Vertical"]];
    for (const [name, value] of edits) {
      const row = await propertyRow(agent, main, grid, name);
      const edited = await agent.ok("drapix_view", { ref: row.ref, action: "edit", column: grid.columns[1], value });
      assert.equal(edited.value, value, JSON.stringify(edited));
    }
    // A flags row: one check box row under it for each flag.
    const flags = await propertyRow(agent, main, grid, "standardButtons");
    await agent.ok("drapix_view", { ref: flags.ref, action: "expand" });
    const current = new Set(flags.cells[0].split("|"));
    const wanted = new Set(["Ok", "Help"]);
    for (const name of new Set([...current, ...wanted])) {
      if (current.has(name) === wanted.has(name)) continue;
      const flag = await agent.ok("drapix_view", { ref: grid.ref, action: "find", path: `${flags.path}/${name}` });
      const set = await agent.ok("drapix_view",
        { ref: flag.row.ref, action: "edit", column: grid.columns[1], value: String(wanted.has(name)) });
      assert.equal(set.value, wanted.has(name), JSON.stringify(set));
    }
    await save(agent, main);
    const ui = await savedUi(form, (u) => "buttons" in u.widgets);
    assert.equal(ui.widgets.buttons.class, "QDialogButtonBox");
    assert.equal(ui.widgets.buttons.properties.orientation, "Qt::Vertical");
    assert.deepEqual(ui.widgets.buttons.properties.standardButtons.split("|").sort(),
      ["QDialogButtonBox::Help", "QDialogButtonBox::Ok"]);
  }));

  test("add an action actionExport with the shortcut Ctrl+E in the Action Editor", (t) => job(t, designer.client, async (agent) => {
    const main = await agent.ok("drapix_inspect");
    const tab = await agent.ok("drapix_press", { ref: one(main.elements, "the Action Editor's tab", { role: "tab", label: "Action Editor" }).ref });
    // The editor's tool bar appeared with its dock.
    const editor = (tab.effect.appeared ?? []).filter((e) => e.section === "Action Editor");
    const dialog = opened(await agent.ok("drapix_press",
      { ref: one(editor, "the Action Editor's New button", { role: "button", label: "New" }).ref }), "the new action dialog");
    const fields = dialog.elements;
    const named = await agent.ok("drapix_set_field",
      { ref: one(fields, "the object name field", { role: "textbox", label: "Object name" }).ref, value: "actionExport" });
    assert.equal(named.value, "actionExport");
    const ok = one(fields, "the OK button", { role: "button", label: "OK" });
    const enabled = (named.effect.changed ?? []).find((c) => c.ref === ok.ref);
    if ((enabled ? enabled.states ?? [] : ok.states ?? []).includes("disabled")) {
      // Designer asks for a text first; the object name must stay as set.
      const text = await agent.ok("drapix_set_field", { ref: one(fields, "the text field", { role: "textbox", label: "Text" }).ref, value: "Export" });
      const renamed = (text.effect.changed ?? []).find((c) => c.label === "Object name");
      assert.ok(!renamed || renamed.value === "actionExport", JSON.stringify(text.effect));
    }
    const shortcut = await agent.ok("drapix_set_field", { ref: one(fields, "the shortcut field", { label: "Shortcut" }).ref, value: "Ctrl+E" });
    assert.equal(shortcut.value, "Ctrl+E");
    assert.deepEqual(closedIds(await agent.ok("drapix_press", { ref: ok.ref })), [dialog.window_id]);
    // Saved where the form was saved: File → Save asks nothing.
    const save = await choose(agent, main.elements, "File", "Save");
    assert.deepEqual(save.effect.opened ?? [], []);
    const ui = await savedUi(form, (u) => "actionExport" in u.actions);
    assert.equal(ui.actions.actionExport.properties.shortcut, "Ctrl+E", JSON.stringify(ui.actions));
  }));

  test("open Form → Preview, read the preview's window title, close the preview", (t) => job(t, designer.client, async (agent) => {
    const saved = await savedUi(form);
    const title = saved.widgets[saved.name].properties.windowTitle;
    assert.equal(title, "Customer", "the title the earlier job set");
    const main = await agent.ok("drapix_inspect");
    const preview = opened(await choose(agent, main.elements, "Form", "Preview"), "the preview");
    const read = preview.title;
    assert.ok(read.includes(title), `the preview's title ${read} names the form's ${title}`);
    // X shows it with the application's name after it.
    assert.ok(designer.shownWindowTitles().some((w) => w.startsWith(read)), designer.shownWindowTitles().join(", "));
    // The preview is the form itself, running: Escape in it closes it, as for any dialog.
    const closed = await agent.ok("drapix_type", { ref: preview.elements[0].ref, key: "escape" });
    assert.deepEqual(closedIds(closed), [preview.window_id]);
    assert.ok(!designer.shownWindowTitles().some((w) => w.startsWith(read)), designer.shownWindowTitles().join(", "));
  }));
});
