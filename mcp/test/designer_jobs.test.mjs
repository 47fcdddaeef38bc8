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
import { Designer, job, savedUi } from "./designer.mjs";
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

describe("agent jobs in Qt Designer", () => {
  let designer;
  const form = path.join(tempDir("sarnet-designer-forms-"), "customer.ui");
  before(async () => {
    designer = await new Designer().start();
  });
  after(async () => {
    await designer?.stop();
  });

  test("from New Form, create a form", (t) => job(t, designer.client, async (agent) => {
    // Designer shows New Form once it has started, a moment after its plug-ins loaded.
    let dialog;
    for (let k = 0; k < 200 && !dialog?.modal; k += 1) {
      dialog = await agent.ok("drapix_inspect");
      if (!dialog.modal) await sleep(50);
    }
    assert.equal(dialog.modal, true, JSON.stringify(dialog));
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
    assert.equal((await savedUi(form)).class, "QDialog");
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
    const title = Object.values((await savedUi(form)).widgets)[0].properties.windowTitle;
    const main = await agent.ok("drapix_inspect");
    const preview = opened(await choose(agent, main.elements, "Form", "Preview"), "the preview");
    const read = preview.title;
    assert.ok(read.includes(title), `the preview's title ${read} names the form's ${title}`);
    // X shows it with the application's name after it.
    assert.ok(designer.shownWindowTitles().some((w) => w.startsWith(read)), designer.shownWindowTitles().join(", "));
    // The preview is the form itself, running: its own Cancel closes it.
    const cancel = one(preview.elements, "the preview's Cancel", { role: "button", label: "Cancel" });
    assert.deepEqual(closedIds(await agent.ok("drapix_press", { ref: cancel.ref })), [preview.window_id]);
    assert.ok(!designer.shownWindowTitles().some((w) => w.startsWith(read)), designer.shownWindowTitles().join(", "));
  }));
});
