// Reading and writing values: the Property Editor's rows and the current window's fields.
import { z } from "zod";
import type { JsonObject } from "./exchange.js";
import { defineTool, type ServedTool } from "./registry.js";
import { isObject, success, ToolFailure } from "./results.js";
import * as out from "./schemas.js";
import { effectOf, withEffect } from "./elements.js";
import { target, targetOf, type ToolKit } from "./tool_kit.js";

/** ui_qt's fixed refusal of a selection_token that no longer matches the editor. */
const STALE_SELECTION = "Property Editor selection changed. Inspect the selection again.";

// Long because it lists the family's tools, one definition each.
export function propertyTools(kit: ToolKit): ServedTool[] {
  const { run, openDialog, uiQt } = kit;
  const tools: ServedTool[] = [];

  tools.push(defineTool({
    name: "drapix_properties",
    title: "Read the Property Editor",
    description: "Reads Drapix's Property Editor for the current selection: its rows (label, value, section; kind, "
      + "writable, and for numbers minimum, maximum and decimals; a row of several fields such as Shrinkage lists them "
      + "under fields) and a selection_token for drapix_set_number. Shows the Property Editor when it is hidden unless "
      + "open is false. Refused while a modal dialog is open.",
    input: { open: z.boolean().default(true).describe("show the Property Editor if it is hidden") },
    output: out.properties,
    // It may show the Property Editor dock.
    annotations: { readOnlyHint: false, destructiveHint: false, idempotentHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      const result = await uiQt({ op: "property_editor", open: args.open }, call);
      if (result.status === "modal_open") {
        const dialog = await openDialog(call);
        throw new ToolFailure(`${dialog ?? "A modal dialog is open in Drapix"}, so the Property Editor cannot be read; `
          + "answer the dialog with drapix_modal first.");
      }
      if (result.status === "property_editor_unavailable") {
        throw new ToolFailure(args.open ? "Drapix's Property Editor could not be shown, so nothing was read."
          : "Drapix's Property Editor is hidden and open is false, so nothing was read.");
      }
      // One unit with every tool: [x, y, w, h] fractions of the window, not the edges.
      if (Array.isArray(result.bounds) && result.bounds.length === 4) {
        const [l, t, r, b] = result.bounds.map(Number);
        result.rect = [l, t, r - l, b - t].map((v) => Math.round(v * 1000) / 1000);
        delete result.bounds;
      }
      const rows = Array.isArray(result.rows) ? result.rows : [];
      if (rows.length === 0) {
        return success("The Property Editor shows no rows: nothing is selected (select a pattern, line or button first).", { ...result, rows: [] });
      }
      const listed = rows.filter(isObject).map((r) => `${String(r.label)}${r.value === undefined ? "" : ` = ${JSON.stringify(r.value)}`}`);
      return success(`${rows.length} Property Editor rows (selection_token ${String(result.selection_token)}): ${listed.join("; ")}.`, result);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_set_number",
    title: "Set a numeric property",
    description: "Writes one number field of the Property Editor (for example Pressure, Layer or Particle Distance), only "
      + "if the editor still shows what drapix_properties read (its selection_token), the way a user types it, and "
      + "answers the value read back. For a row of several fields (Shrinkage) name one with field. Refusals say why: "
      + "out of the row's range, not a whole number for an integer row, no such row (with the rows there are). Every "
      + "write makes the token stale; the answer carries the new one (any other change in the editor needs drapix_properties).",
    input: {
      label: z.string().min(1).describe("the row's label exactly as drapix_properties reported it"),
      value: z.number().finite(),
      selection_token: z.string().regex(/^[0-9a-f]{24}$/).describe("from drapix_properties"),
      section: z.string().optional().describe("the row's section, when the label occurs in several"),
      field: z.string().min(1).optional().describe("one field of a row of several, by the name drapix_properties lists (e.g. warp)"),
    },
    output: out.setNumber,
    annotations: { readOnlyHint: false, destructiveHint: true, idempotentHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      // ui_qt's own guarded write, whose refusals say what the editor shows instead.
      // Its effect carries the token the editor shows after the write, for the next one.
      const params: JsonObject = { op: "set_number", label: args.label, value: args.value,
        selection_token: args.selection_token, effect: true };
      if (args.section) params.section = args.section;
      if (args.field) params.field = args.field;
      let result: JsonObject;
      try {
        result = await uiQt(params, call);
      } catch (e) {
        // Also the answer to a token this tool's own last write made stale, which reads as someone else's doing.
        if (e instanceof ToolFailure && e.message === STALE_SELECTION) {
          throw new ToolFailure(`${e.message} The selection_token changes with every write and with any change in `
            + "the editor; drapix_properties reads the current one.");
        }
        throw e;
      }
      const effect = await effectOf(uiQt, result, call);
      delete result.effect_id;
      result.selection_token = typeof effect.selection_token === "string" ? effect.selection_token : args.selection_token;
      const name = args.field ? `${args.label} ${args.field}` : args.label;
      // Written but not confirmed is still written: an error would invite a retry.
      if (typeof result.unconfirmed === "string") {
        return success(`${name}: ${String(result.before)} -> ${String(result.value)} written; ${result.unconfirmed} selection_token ${String(result.selection_token)}.`, result);
      }
      return success(`${name}: ${String(result.before)} -> ${String(result.value)} (read back); selection_token ${String(result.selection_token)}.`, result);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_set_field",
    title: "Set a field or a Property Editor row",
    description: "Sets an element from drapix_inspect by its ref (or its label): a check box (true/false), spin box (a "
      + "number), line edit (text), combo box (an item's text), radio button (true), or a Property Editor row of any "
      + "kind (Name, Layer, Symmetric, Fabric, a choice row such as Fold Direction by a choice's text; a row of several "
      + "fields through one field's ref) with the selection_token of the snapshot or of the last effect. It edits as a "
      + "user does, so Drapix reacts as to a user (one undo step; a dialog's Apply becomes enabled), reads the value "
      + "back, and answers with the effect (changed elements, the new selection_token). It presses no button.",
    input: {
      ...target,
      value: z.union([z.boolean(), z.number().finite(), z.string().max(4096)]),
      selection_token: z.string().optional().describe("for a Property Editor row: from the snapshot or last effect"),
    },
    output: out.acted,
    annotations: { readOnlyHint: false, destructiveHint: true, idempotentHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, (call) => {
      const request: JsonObject = { op: "act", do: "set", value: args.value, ...targetOf(args) };
      if (args.selection_token !== undefined) request.selection_token = args.selection_token;
      return withEffect(uiQt, request, call, (answer) => `${String(answer.ref)} ${String(answer.role)}`
        + `${answer.label === undefined ? "" : ` "${String(answer.label)}"`} is now ${JSON.stringify(answer.value)} (read back)`
        + `${typeof answer.uncertain === "string" ? `; ${answer.uncertain}` : ""}.`);
    }),
  }));

  return tools;
}
