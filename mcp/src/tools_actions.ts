// Acting in Drapix: its commands, the garment canvases, and pressing controls.
import { z } from "zod";
import { withoutKeys } from "./calls.js";
import type { Json, JsonObject } from "./exchange.js";
import type { Call } from "./messages.js";
import { defineTool, type ServedTool } from "./registry.js";
import { isObject, success, successOutline, ToolFailure } from "./results.js";
import * as out from "./schemas.js";
import { withEffect } from "./elements.js";
import { CANVAS_2D, CANVAS_3D, MAIN_WINDOW_CLASS } from "./host_names.js";
import { point, target, targetOf, type ToolKit, windowId } from "./tool_kit.js";

/** A catalog row, [name, title, shortcut, enabled], as an object with the checked state the catalog gives beside it. */
function actionRow(row: Json, checked: JsonObject): JsonObject | null {
  if (!Array.isArray(row)) return null;
  const [name, title, shortcut, enabled] = row;
  const entry: JsonObject = { name: String(name ?? ""), title: String(title ?? ""), shortcut: String(shortcut ?? ""),
    enabled: enabled === true };
  const state = checked[entry.name as string];
  if (typeof state === "boolean") {
    entry.checkable = true;
    entry.checked = state;
  }
  return entry;
}

/** One command with every key of its row: `actionNew "New" Ctrl+N (disabled, not checked)`. */
function actionLine(a: JsonObject): string {
  const notes: string[] = [];
  if (a.enabled !== true) notes.push("disabled");
  if (a.checkable === true) notes.push(a.checked === true ? "checked" : "not checked");
  return `${String(a.name)} ${JSON.stringify(String(a.title))}${a.shortcut ? ` ${String(a.shortcut)}` : ""}`
    + `${notes.length ? ` (${notes.join(", ")})` : ""}`;
}

/** Commands whose object name or title is like the name asked for, as a model guesses them ("actionSave"). */
function similarActions(asked: string, rows: JsonObject[]): JsonObject[] {
  const key = (s: string) => s.toLowerCase().replace(/^action/, "").replace(/[^a-z0-9]/g, "");
  const want = key(asked);
  if (!want) return [];
  return rows.filter((r) => [key(String(r.name)), key(String(r.title))]
    .some((k) => k && (k.includes(want) || want.includes(k)))).slice(0, 5);
}

/** A canvas's rectangle as fractions of the window's frame, and the frame's size in pixels. */
function inWindow(canvas: JsonObject): { rect: number[]; window_size: number[] } {
  const [x, y, w, h] = Array.isArray(canvas.bounds) ? canvas.bounds.map(Number) : [0, 0, 0, 0];
  const [fw, fh] = Array.isArray(canvas.window_size) ? canvas.window_size.map(Number) : [1, 1];
  const f = (v: number, d: number): number => Math.round((v / Math.max(d, 1)) * 1000) / 1000;
  return { rect: [f(x, fw), f(y, fh), f(w, fw), f(h, fh)], window_size: [fw, fh] };
}

// Long because it lists the family's tools, one definition each.
export function actionTools(kit: ToolKit): ServedTool[] {
  const { run, openDialog, uiQt, viewport } = kit;
  const tools: ServedTool[] = [];

  tools.push(defineTool({
    name: "drapix_actions",
    title: "Commands",
    description: "The commands of the current window or open menu: object name, title, shortcut, enabled, "
      + "and checked for a checkable one (a tool, a display toggle).",
    input: {},
    output: out.actions,
    annotations: { readOnlyHint: true, openWorldHint: false },
    run: (_args, extra) => run(extra, async (call) => {
      const result = await uiQt({ op: "action_catalog" }, call);
      const checked = isObject(result.checked) ? result.checked : {};
      const rows = (Array.isArray(result.actions) ? result.actions : []).map((r) => actionRow(r, checked))
        .filter((r): r is JsonObject => r !== null);
      if (rows.length === 0) {
        const dialog = await openDialog(call);
        if (dialog) throw new ToolFailure(`${dialog}; it has no commands. Answer it with drapix_modal.`);
      }
      // The rows carry the checked states now. The text is a line a command, each with all its row
      // says, so the JSON is only in structuredContent, as a snapshot's is.
      const structured: JsonObject = { ...withoutKeys(result, "checked"), actions: rows };
      return successOutline(`${rows.length} commands in window_id ${String(result.window_id)}:\n`
        + rows.map(actionLine).join("\n"), structured);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_trigger",
    title: "Run a command",
    description: "Runs a command by its object name (a checkable one toggles); with window_id only while "
      + "that window is current.",
    input: {
      action: z.string().min(1),
      window_id: windowId.optional(),
    },
    output: out.acted,
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      try {
        const triggered = await withEffect(uiQt, args.window_id === undefined
          ? { op: "trigger", name: args.action, queued: true, effect: true }
          : { op: "trigger_named", window_id: args.window_id, action_id: args.action, effect: true }, call,
        () => `Triggered ${args.action}.`);
        // "checked" is a state only a checkable command has.
        const result = triggered.structuredContent;
        if (result && result.checkable !== true) delete result.checked;
        return triggered;
      } catch (e) {
        // The library's sentence alone leaves a guessed name a dead end.
        if (!(e instanceof ToolFailure) || e.message !== `Drapix command is not uniquely available: ${args.action}`) throw e;
        let rows: JsonObject[];
        try {
          const catalog = await uiQt({ op: "action_catalog" }, call);
          rows = (Array.isArray(catalog.actions) ? catalog.actions : []).map((r) => actionRow(r, {}))
            .filter((r): r is JsonObject => r !== null);
        } catch {
          throw e;
        }
        if (rows.some((r) => r.name === args.action)) throw e;
        const similar = similarActions(args.action, rows);
        throw new ToolFailure(`${e.message}; no command of the current window has that object name`
          + (similar.length ? `; similar: ${similar.map((r) => `${String(r.name)} "${String(r.title)}"`).join(", ")}.`
            : "; drapix_actions lists them."));
      }
    }),
  }));

  tools.push(defineTool({
    name: "drapix_canvas",
    title: "Canvas input",
    description: "The 2D and 3D garment canvases: 'at' (the canvas under point, its rect); 'click', "
      + "'double_click', 'drag' (point to to), button right opening the 2D context menu; 'key' (key or text into "
      + "canvas, else the one under point; refused while a dialog, menu or other field has focus); 'wheel' (delta in "
      + "1/8°, 120 a notch, positive zooms in).",
    input: {
      action: z.enum(["at", "click", "double_click", "drag", "key", "wheel"]),
      point: point.optional(),
      to: point.optional(),
      button: z.enum(["left", "right"]).default("left"),
      canvas: z.enum(["2d", "3d"]).optional(),
      key: z.enum(["enter", "tab", "escape", "backspace", "left", "right", "up", "down", "space", "f", "+", "-"]).optional(),
      text: z.string().max(2048).optional(),
      delta: z.number().int().min(-480).max(480).refine((v) => v !== 0, "not 0").optional(),
    },
    output: out.canvas,
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      if (args.action === "key") {
        if (args.text === undefined && args.key === undefined) throw new ToolFailure("Give key or text.");
        // One of them would be dropped without a word.
        if (args.text !== undefined && args.key !== undefined) throw new ToolFailure("Give key or text, not both.");
        // Keys go to a named canvas only, never to whatever has focus (a dialog's field).
        let target: string;
        if (args.canvas) {
          target = args.canvas === "2d" ? CANVAS_2D : CANVAS_3D;
        } else if (args.point) {
          target = String((await uiQt({ op: "canvas_at", point: args.point }, call)).canvas);
        } else {
          throw new ToolFailure("key needs canvas (\"2d\" or \"3d\") or a point on the canvas.");
        }
        const request: JsonObject = args.text !== undefined ? { op: "key", text: args.text } : { op: "key", key: args.key ?? "" };
        return withEffect(uiQt, { ...request, canvas: target, effect: true }, call, () => `Typed into ${target}.`);
      }
      if (!args.point) throw new ToolFailure(`${args.action} needs a point.`);
      const at = args.point;
      if (args.action === "wheel") {
        if (args.delta === undefined) throw new ToolFailure("wheel needs a delta.");
        const windows = await viewport({ op: "windows" }, call);
        const main = Array.isArray(windows.windows)
          ? windows.windows.find((w) => isObject(w) && w.class === MAIN_WINDOW_CLASS) : undefined;
        if (!isObject(main) || !Array.isArray(main.frame)) throw new ToolFailure("Drapix's main window was not found.");
        const [fx, fy, fw, fh] = main.frame.map(Number);
        const x = Math.round(fx + at[0] * (fw - 1));
        const y = Math.round(fy + at[1] * (fh - 1));
        const seen = await viewport({ op: "inspect", x, y }, call);
        const result = await viewport({ op: "wheel", x, y, delta_y: args.delta, expected_class: seen.class ?? "",
          expected_name: seen.name ?? "", expected_bounds: seen.bounds ?? [] }, call);
        return success(`Wheel ${args.delta} on ${String(result.name)}.`, withoutKeys(result, "canvas"));
      }
      const canvas = await uiQt({ op: "canvas_at", point: at }, call);
      const place = inWindow(canvas);
      if (args.action === "at") {
        return success(`The canvas ${String(canvas.canvas)} is under the point.`, { canvas: String(canvas.canvas), ...place });
      }
      let steps: Json[];
      if (args.action === "drag") {
        const end = args.to;
        if (!end) throw new ToolFailure("drag needs to.");
        const moves: Json[] = [];
        for (let k = 1; k <= 10; k += 1) {
          moves.push(["move", [at[0] + (end[0] - at[0]) * k / 10, at[1] + (end[1] - at[1]) * k / 10]]);
        }
        steps = [["press", at], ...moves, ["release", end]];
      } else if (args.action === "double_click") {
        steps = [["press", at], ["release", at], ["double", at], ["release", at]];
      } else {
        steps = [["press", at], ["release", at]];
      }
      const done = await withEffect(uiQt, { op: "mouse", steps, button: args.button, expected_canvas: canvas, effect: true },
        call, (result) => `${args.action} on ${String(result.target_name)} (${String(result.queued)} steps).`);
      Object.assign(done.structuredContent ?? {}, { canvas: String(canvas.canvas), ...place });
      return done;
    }),
  }));

  tools.push(defineTool({
    name: "drapix_press",
    title: "Press",
    description: "Clicks a button or check box, shows a tab, opens a menu bar's menu, chooses a menu item; "
      + "item: a menu button's item; button right: the context menu. A label several share is refused listing each "
      + "ref.",
    input: {
      ...target,
      button: z.enum(["left", "right"]).default("left"),
      item: z.string().optional(),
      selection_token: z.string().optional(),
    },
    output: out.acted,
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, (call) => {
      const request: JsonObject = { op: "act", do: args.item !== undefined ? "choose"
        : args.button === "right" ? "context_menu" : "press", ...targetOf(args) };
      if (args.item !== undefined) request.item = args.item;
      if (args.selection_token !== undefined) request.selection_token = args.selection_token;
      return withEffect(uiQt, request, call, (answer) => `${args.button === "right" ? "Right-clicked" : "Pressed"} `
        + `${String(answer.ref)} ${String(answer.role)}${answer.label === undefined ? "" : ` "${String(answer.label)}"`}.`);
    }),
  }));

  /** The element that has keyboard focus, or null when no listed one has. */
  async function focusedElement(call: Call): Promise<JsonObject | null> {
    const snapshot = await uiQt({ op: "snapshot" }, call);
    const windows = [snapshot, ...(Array.isArray(snapshot.windows) ? snapshot.windows.filter(isObject) : [])];
    return windows.flatMap((w) => (Array.isArray(w.elements) ? w.elements.filter(isObject) : []))
      .find((e) => Array.isArray(e.states) && e.states.includes("focused")) ?? null;
  }

  tools.push(defineTool({
    name: "drapix_type",
    title: "Type",
    description: "Types text or one key into an element (focused first) or, without ref and label, the "
      + "focused field, as keystrokes (enter commits a line edit). Canvases: drapix_canvas.",
    input: {
      ...target,
      text: z.string().max(2048).optional(),
      key: z.enum(["enter", "tab", "escape", "backspace", "left", "right", "up", "down", "space"]).optional(),
      selection_token: z.string().optional(),
    },
    output: out.acted,
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      if ((args.text === undefined) === (args.key === undefined)) throw new ToolFailure("Give text or key (one of them).");
      const request: JsonObject = { op: "act", do: "type" };
      if (args.ref !== undefined || args.label !== undefined) Object.assign(request, targetOf(args));
      if (args.text !== undefined) request.text = args.text;
      if (args.key !== undefined) request.key = args.key;
      if (args.selection_token !== undefined) request.selection_token = args.selection_token;
      // Without a ref the focused field is named as the snapshot names it, not by its Qt class.
      const focused = args.ref === undefined && args.label === undefined ? await focusedElement(call) : null;
      const named = focused === null ? null : typeof focused.label === "string" && focused.label !== ""
        ? `${String(focused.ref)} ${JSON.stringify(focused.label)}` : String(focused.ref);
      const typed = await withEffect(uiQt, request, call, (answer) => `Typed into ${named ?? String(answer.ref ?? answer.target)}.`);
      // The ref the text names is the result's too.
      if (focused && typed.structuredContent && typed.structuredContent.ref === undefined) {
        typed.structuredContent.ref = String(focused.ref);
      }
      return typed;
    }),
  }));

  return tools;
}
