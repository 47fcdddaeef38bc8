// The shape of each tool's structured content. Library results pass through
// with their own keys, so objects are open; the keys an agent relies on are
// named and typed.
import { z } from "zod";

const fractions = z.array(z.number()).length(4).describe("[x, y, w, h] as fractions of the window's frame");
const size = z.object({ width: z.number().int(), height: z.number().int() });

export const automaticAnswer = z.object({
  bridge_pid: z.number().int(),
  seq: z.number().int(),
  at: z.number().describe("Unix time in seconds"),
  rule: z.string(),
  dialog: z.string().describe("the dialog's title"),
  text: z.string(),
  answer: z.string().describe("the button the bridge pressed"),
});

/** Keys any result may carry: what happened meanwhile without a call of the agent's. */
const news = {
  automatic_answers: z.array(automaticAnswer).optional()
    .describe("dialogs Drapix's bridge answered by itself since the previous result"),
  notices: z.array(z.string()).optional().describe("what went wrong after an earlier call had ended"),
};

function result<Shape extends z.ZodRawShape>(shape: Shape) {
  return z.looseObject({ ...news, ...shape });
}

export const dialog = z.looseObject({
  modal: z.boolean(),
  window_id: z.number().int().optional(),
  class: z.string().optional(),
  title: z.string().optional(),
  text: z.string().optional(),
  buttons: z.array(z.string()).optional(),
});

const lateReply = z.object({ id: z.string(), type: z.string(), reply: z.unknown() });

export const status = result({
  comm: z.string().describe("the communication directory"),
  bridge: z.boolean().describe("a Sarnet bridge answers there"),
  bridge_problem: z.string().optional(),
  modal: dialog.nullable().describe("the open modal dialog, or null"),
  python: z.boolean().nullable().describe("Drapix's Python ran the handler; null when it was not asked"),
  python_problem: z.string().optional(),
  pending: z.object({ id: z.string(), type: z.string(), why: z.string(), seconds: z.number() }).nullable()
    .describe("a request Drapix took and has not answered yet"),
  late_reply: lateReply.nullable().describe("the reply of a request that answered after its call ended"),
  drapix_ui: z.looseObject({ path: z.string(), installed: z.boolean() }),
  automatic_answers: z.array(automaticAnswer),
  server: z.object({ name: z.string(), version: z.string() }).describe("this MCP server"),
  bridge_version: z.string().describe("the bridge's version as ping gives it, or unknown"),
  bridge_build: z.string().describe("the bridge's build id as ping gives it, or unknown"),
  handler: z.string().describe("the handler module's path and version as ping gives them, or unknown"),
});

const element = z.looseObject({ ref: z.string(), role: z.string() });
const snapshotWindow = z.looseObject({ window_id: z.number().int(), title: z.string(), elements: z.array(element) });

export const snapshot = result({
  window_id: z.number().int(),
  title: z.string(),
  elements: z.array(element),
  windows: z.array(snapshotWindow).optional(),
  image: size.optional(),
});

/** An action on an element: what it named, and its effect (changed, appeared, gone, opened, closed, selection_token). */
export const acted = result({
  ref: z.string().optional(),
  effect: z.looseObject({}),
});

export const screenshot = result({
  view: z.enum(["main", "chat", "2d", "3d"]),
  title: z.string().nullable().optional(),
  window_id: z.number().int().nullable().optional(),
  image: size,
  view_rect: fractions.optional().describe("2d / 3d: the view's rectangle in the window (and so in the image)"),
});

const numberRange = {
  minimum: z.number().optional(),
  maximum: z.number().optional(),
  decimals: z.number().int().optional(),
};

export const propertyRow = z.looseObject({
  label: z.string(),
  section: z.string().optional(),
  value: z.unknown().optional(),
  kind: z.enum(["number", "integer", "text", "bool", "choice", "buttons", "multi"]).optional(),
  writable: z.boolean().optional(),
  ...numberRange,
  fields: z.array(z.looseObject({ field: z.string(), value: z.unknown().optional(), writable: z.boolean().optional(),
    ...numberRange })).optional().describe("a row of several fields: each by its name, for drapix_set_number's field"),
});

export const properties = result({
  window_id: z.number().int(),
  status: z.string(),
  rows: z.array(propertyRow),
  selection_token: z.string().optional(),
});

export const setNumber = result({
  label: z.string().optional(),
  value: z.unknown(),
  before: z.unknown().optional(),
  unconfirmed: z.string().optional().describe("the value was written, but this could not be confirmed afterwards"),
});

export const setField = result({
  label: z.string(),
  kind: z.enum(["check_box", "spin_box", "double_spin_box", "line_edit", "combo_box"]),
  value: z.union([z.boolean(), z.number(), z.string()]),
  window_id: z.number().int().optional(),
});

export const actions = result({
  window_id: z.number().int(),
  actions: z.array(z.object({
    name: z.string().describe("the object name drapix_trigger takes"),
    title: z.string(),
    shortcut: z.string(),
    enabled: z.boolean(),
    checkable: z.boolean().optional(),
    checked: z.boolean().optional().describe("for a checkable command: whether it is on now"),
  })),
});

/** Open results of a library operation: what it queued or changed, in its own keys. */
export const libraryResult = result({});

export const canvas = result({
  canvas: z.string().optional().describe("the canvas under the point: widget2d or widget3d"),
  rect: fractions.optional(),
  window_size: z.array(z.number()).length(2).optional().describe("the window's frame in pixels"),
  effect: z.looseObject({}).optional(),
});

export const modal = result({
  modal: z.boolean().optional(),
  late_reply: lateReply.optional(),
});

export const layout = result({});

export const outside = result({});
