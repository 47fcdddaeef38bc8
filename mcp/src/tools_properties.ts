// Reading and writing values: the Property Editor's rows and the current window's fields.
import { z } from "zod";
import type { JsonObject } from "./exchange.js";
import { defineTool, type ServedTool } from "./registry.js";
import { success, ToolFailure } from "./results.js";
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
    title: "Properties",
    description: "The Property Editor's rows for the selection (label, value, section, kind, writable, "
      + "number range and decimals, the fields of a row of several such as Shrinkage) and selection_token. open: show "
      + "a hidden editor.",
    input: { open: z.boolean().default(true) },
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
      // The rows are in the JSON, said once.
      return success(`${rows.length} Property Editor rows.`, result);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_set_number",
    title: "Set a number",
    description: "Writes a number row (Pressure, Layer…) as a user types it, if selection_token holds; "
      + "answers the value read back. field: one of a row's fields (Shrinkage: warp); section: of a label in several. "
      + "Refusals say why and list the rows.",
    input: {
      label: z.string().min(1),
      value: z.number().finite(),
      selection_token: z.string().regex(/^[0-9a-f]{24}$/),
      section: z.string().optional(),
      field: z.string().min(1).optional(),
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
        return success(`${name}: ${String(result.before)} -> ${String(result.value)} written; ${result.unconfirmed}`, result,
          [], ["unconfirmed"]);
      }
      return success(`${name}: ${String(result.before)} -> ${String(result.value)} (read back).`, result);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_set_field",
    title: "Set a field",
    description: "Sets a check box (true/false), spin box (number), line edit (text), combo box or choice "
      + "row (an item's text), radio button (true) or any Property Editor row (a row of several fields by a field's "
      + "ref) as a user edits it (one undo step); read back. Presses no button.",
    input: {
      ...target,
      value: z.union([z.boolean(), z.number().finite(), z.string().max(4096)]),
      selection_token: z.string().optional(),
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
