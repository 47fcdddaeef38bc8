// What sarnet_ui_qt answers, per operation: the one written shape of
// libdrapix_ui_qt's results (the fixed keys and ours), which the server's
// types come from and which calls.ts checks every ui_qt answer against.
// Objects name every key ui_qt may give (mcp/test/ui_qt_contract.test.mjs
// fails on a key of a real result that is not named here); the check itself
// lets unnamed keys through, so a newer library still works. No
// descriptions: none of this is in tools/list.
import { z } from "zod";
import { CANVAS_2D, CANVAS_3D } from "./host_names.js";
import type { JsonObject } from "./messages.js";

const id = z.number().int();
const pair = z.tuple([z.number(), z.number()]);
const quad = z.tuple([z.number(), z.number(), z.number(), z.number()]);
const scalar = z.union([z.string(), z.number(), z.boolean()]);

/** Keys the frame adds to a result: a capture when asked, deferred work that was dropped, the effect when asked. */
const cancellation = z.object({ seq: id, at: z.number(), operation: z.string(), message: z.string() });
const framed = {
  screenshot: z.string().optional(),
  screenshot_scale: z.number().optional(),
  cancelled: z.array(cancellation).optional(),
  effect_id: id.optional(),
};
function result<Shape extends z.ZodRawShape>(shape: Shape) {
  return z.object({ ...framed, ...shape });
}

const control = z.object({ role: z.string(), title: z.string(), value: z.string(), field_label: z.string().optional() });

const range = { minimum: z.number().optional(), maximum: z.number().optional(), decimals: z.number().int().optional() };
const rowKind = z.enum(["number", "integer", "text", "bool", "choice", "buttons", "multi"]);
const rowField = z.object({
  field: z.string(), kind: rowKind, value: scalar.nullable(), writable: z.boolean(), choices: z.array(z.string()).optional(),
  ...range,
});
export const propertyRow = z.object({
  label: z.string(), section: z.string().optional(), value: scalar.optional(), kind: rowKind, writable: z.boolean(),
  choices: z.array(z.string()).optional(), fields: z.array(rowField).optional(), ...range,
});

const actionState = z.object({ name: z.string(), enabled: z.boolean(), checked: z.boolean(), checkable: z.boolean().optional() });

const element = z.object({
  ref: z.string(), role: z.string(), label: z.string().optional(), value: scalar.optional(),
  states: z.array(z.string()).optional(), section: z.string().optional(), kind: rowKind.optional(),
  range: pair.optional(), choices: z.array(z.string()).optional(),
  fields: z.array(z.object({ ref: z.string(), name: z.string(), kind: rowKind, value: scalar.nullable(),
    range: pair.optional(), states: z.array(z.string()).optional() })).optional(),
  // Item views and their rows, text areas, radio groups, menu buttons.
  rows: id.optional(), shown: z.tuple([z.string(), z.string()]).optional(), columns: z.array(z.string()).optional(),
  multiple: z.literal(true).optional(), cells: z.array(z.string()).optional(), path: z.string().optional(),
  editable: z.array(id).optional(), length: id.optional(), disabled_choices: z.array(z.string()).optional(),
  items: z.array(z.string()).optional(),
  rect: quad,
});
const snapshotWindow = z.object({ window_id: id, title: z.string(), size: pair, modal: z.boolean(), elements: z.array(element) });
const changedElement = element.omit({ rect: true }).extend({
  window: id.optional(),
  was: z.object({ label: z.string().optional(), value: scalar.nullable().optional(), states: z.array(z.string()).optional(),
    fields: z.array(z.unknown()).nullable().optional() }),
});
const openedWindow = snapshotWindow.omit({ elements: true }).extend({ elements: z.array(element), omitted: id.optional() });

const numberWrite = result({
  label: z.string(), field: z.string().optional(), before: z.number(), minimum: z.number(), maximum: z.number(),
  value: z.number(), unconfirmed: z.string().optional(),
});

const dialogAnswered = { queued: z.literal(true), dialog: z.string(), button: z.string(), window_id: id };
const outcome = z.object({
  kind: z.enum(["file", "colour", "progress"]), title: z.string(), accepted: z.boolean(), seq: id,
  path: z.string().nullable().optional(), colour: z.string().nullable().optional(), cancelled: z.literal(true).optional(),
});

/** The success of each operation, by its "op". */
export const uiQtResults = {
  window_identity: result({ window_id: id }),
  inspect: result({
    window_id: id, title: z.string(), modal: z.boolean(), width: z.number().int(), height: z.number().int(),
    controls: z.array(control), visible_text: z.string().optional(),
  }),
  property_editor: result({
    window_id: id,
    status: z.enum(["modal_open", "property_editor_unavailable", "visible", "no_readable_rows"]),
    rows: z.array(propertyRow).optional(),
    bounds: quad.optional(),
    chosen: z.array(z.string()).optional(),
    selection_token: z.string().regex(/^[0-9a-f]{24}$/).optional(),
    opened: z.enum(["menu", "tab"]).optional(),
  }),
  set_property: numberWrite,
  set_inspected_number: numberWrite,
  set_number: numberWrite,
  trigger: result(actionState.shape),
  action_catalog: result({
    window_id: id,
    actions: z.array(z.tuple([z.string(), z.string(), z.string(), z.boolean()])),
    checked: z.record(z.string(), z.boolean()).optional(),
  }),
  trigger_named: result({ queued: z.string(), window_id: id }),
  actions: result({ actions: z.record(z.string(), actionState) }),
  canvas_at: result({ canvas: z.enum([CANVAS_2D, CANVAS_3D]), bounds: quad, window_size: pair }),
  mouse: result({ queued: z.number().int(), target: z.string(), target_name: z.string() }),
  key: result({ queued: z.number().int(), target: z.string(), target_name: z.string().optional() }),
  press: result({ pressed: z.string() }),
  set_field: result({
    label: z.string(), kind: z.enum(["check_box", "spin_box", "double_spin_box", "line_edit", "combo_box"]),
    value: scalar, window_id: id, unconfirmed: z.string().optional(),
  }),
  remove_custom_view: result({ queued: z.literal(true) }),
  deferred_status: result({ pending: z.number().int(), cancelled: z.array(cancellation) }),
  recording_layout: result({ active: z.boolean(), window: quad }),
  recording_window: result({ window_id: id }),
  snapshot: result({
    ...snapshotWindow.shape, windows: z.array(snapshotWindow).optional(), omitted: id.optional(),
    selection_token: z.string().optional(),
    native_dialog: z.object({ kind: z.enum(["file", "colour", "font"]), title: z.string() }).optional(),
  }),
  act: result({
    do: z.string(), ref: z.string().optional(), role: z.string().optional(), label: z.string().optional(),
    effect_id: id, opens: z.literal("menu").optional(), value: scalar.optional(), uncertain: z.string().optional(),
    target: z.string().optional(), queued: z.literal(true).optional(), states: z.array(z.string()).optional(),
    column: z.string().optional(), length: id.optional(), item: z.string().optional(), to: z.string().optional(),
  }),
  find_row: result({ row: element, rows: id }),
  view_rows: result({ rows: id, first: id, listed: z.array(element) }),
  read_text: result({ text: z.string(), offset: id, length: id, truncated: z.boolean() }),
  file_dialog: result({ ...dialogAnswered, path: z.string() }),
  colour_dialog: result({ ...dialogAnswered, colour: z.string().regex(/^#[0-9a-f]{6}$/) }),
  progress_dialog: result({
    open: z.boolean(), title: z.string().optional(), label: z.string().optional(), value: z.number().int().optional(),
    minimum: z.number().int().optional(), maximum: z.number().int().optional(),
    percent: z.number().int().nullable().optional(), cancellable: z.boolean().optional(), window_id: id.optional(),
    cancelling: z.literal(true).optional(),
  }),
  dialog_outcome: result({ outcomes: z.array(outcome) }),
  effect: result({
    effect_id: id, settled: z.boolean(), changed: z.array(changedElement).optional(), appeared: z.array(element.extend({ window: id.optional() })).optional(),
    gone: z.array(z.string()).optional(), opened: z.array(openedWindow).optional(),
    closed: z.array(z.object({ window_id: id, title: z.string() })).optional(), omitted: id.optional(),
    selection_token: z.string().optional(),
  }),
};

export type UiQtOp = keyof typeof uiQtResults;
/** The typed result of one operation; keys beyond the named ones pass through as JSON. */
export type UiQtResult<Op extends UiQtOp> = z.output<(typeof uiQtResults)[Op]> & JsonObject;

export function isUiQtOp(op: unknown): op is UiQtOp {
  return typeof op === "string" && Object.hasOwn(uiQtResults, op);
}
