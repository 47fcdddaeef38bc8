// The tools: one per user intention, each a thin mapping onto what the
// handler module and the libraries already do.
import type { CallToolResult } from "@modelcontextprotocol/sdk/types.js";
import { z } from "zod";
import { answerJson, describeAnswer } from "./answers.js";
import { makeCalls, type ToolOptions, withoutKeys } from "./calls.js";
import { DisplayGuard, restoreWithin } from "./display.js";
import { type Call, type Json, type JsonObject, type ModalInfo, describeDialog, plainDialogText, sleep } from "./exchange.js";
import { capturePath, DEFAULT_MAX_SIZE, discardCapture, takeCapture } from "./images.js";
import { packageVersion } from "./installation.js";
import { helperInstalled, runHelper } from "./outside.js";
import { defineTool, type ServedTool } from "./registry.js";
import { bridgeResult, DialogInTheWay, isObject, success, ToolFailure } from "./results.js";
import * as out from "./schemas.js";

const point = z.tuple([z.number().min(0).max(1), z.number().min(0).max(1)])
  .describe("[x, y] as fractions (0..1) of the current window's frame, e.g. read off a screenshot");
const maxSize = z.number().int().min(64).max(8192).default(DEFAULT_MAX_SIZE)
  .describe("longest side of the returned image in pixels");
const windowId = z.number().int().positive();

/** A catalog row, [name, title, shortcut, enabled] with the checked state where the library gives it, as an object. */
function actionRow(row: Json): JsonObject | null {
  let entry: JsonObject;
  if (Array.isArray(row)) {
    const [name, title, shortcut, enabled, ...rest] = row;
    entry = { name: String(name ?? ""), title: String(title ?? ""), shortcut: String(shortcut ?? ""), enabled: enabled === true };
    for (const extra of rest) if (isObject(extra)) Object.assign(entry, extra);
  } else if (isObject(row)) {
    entry = { name: String(row.name ?? ""), title: String(row.title ?? ""), shortcut: String(row.shortcut ?? ""),
      enabled: row.enabled === true };
    if (typeof row.checkable === "boolean") entry.checkable = row.checkable;
    if (typeof row.checked === "boolean") entry.checked = row.checked;
  } else {
    return null;
  }
  if (typeof entry.checkable !== "boolean") delete entry.checkable;
  if (typeof entry.checked !== "boolean") delete entry.checked;
  return entry;
}

function actionLine(a: JsonObject): string {
  const notes: string[] = [];
  if (a.enabled !== true) notes.push("disabled");
  if (a.checkable === true) notes.push(a.checked === true ? "checked" : "not checked");
  return `${String(a.name)} "${String(a.title)}"${notes.length ? ` (${notes.join(", ")})` : ""}`;
}

export interface Served {
  tools: ServedTool[];
  /** Waits for running 3D screenshots and their restores, at most ms. */
  settle(ms: number): Promise<void>;
}

export function registerTools(options: ToolOptions): Served {
  const { exchange, answers, helper } = options;
  const display = new DisplayGuard();
  const { notices, run, openDialog, host, uiQt, focus, viewport, captured } = makeCalls(options);
  const restoreDisplay = (): Promise<string | null> =>
    restoreWithin((own) => focus({ op: "restore_display_3d" }, own));

  const tools: ServedTool[] = [];

  tools.push(defineTool({
    name: "drapix_status",
    title: "Drapix status",
    description: "Whether Drapix is running with the Sarnet bridge, whether its Python is up, whether a modal dialog is open, "
      + "a request Drapix is still running, the reply of a request that answered after its call ended, dialogs the bridge "
      + "answered by itself, and whether the accessibility helper can reach Drapix. Call this first, and whenever a tool "
      + "reports that Drapix is busy. If a dialog is open, answer it with drapix_modal.",
    input: {},
    output: out.status,
    annotations: { readOnlyHint: true, idempotentHint: false, openWorldHint: false },
    run: (_args, extra) => run(extra, async (call) => {
      // The helper is a process of its own: it runs while the bridge is asked.
      const outside: JsonObject = { path: helper, installed: helperInstalled(helper) };
      const looked = outside.installed
        ? runHelper(helper, { op: "availability" }, 5000, call.signal).then(
          (availability) => { outside.availability = availability; },
          (e: unknown) => { outside.problem = e instanceof Error ? e.message : String(e); })
        : Promise.resolve();
      const state: JsonObject = { comm: exchange.comm };
      let modal: ModalInfo | null = null;
      try {
        modal = await exchange.modalInfo(call);
        state.bridge = true;
        state.modal = modal.modal ? { ...modal } as JsonObject : null;
      } catch (e) {
        state.bridge = false;
        state.bridge_problem = e instanceof Error ? e.message : String(e);
        state.modal = null;
      }
      state.python = null;
      // Which Sarnet answered: this server, the bridge and the handler module as ping names them.
      state.server = { name: "sarnet", version: packageVersion() };
      const provenance = { bridge_version: "unknown", bridge_build: "unknown", handler: "unknown" };
      const pending = exchange.pending;
      if (state.bridge && !modal?.modal && !pending) {
        try {
          // A host whose Python is not up never takes it: a short look, not the whole call.
          const short: Call = { ...call, deadline: Math.min(call.deadline, Date.now() + 3000) };
          const pong = bridgeResult(await host("ping", {}, short));
          state.python = isObject(pong) && pong.pong === true;
          if (isObject(pong)) {
            if (typeof pong.bridge_version === "string") provenance.bridge_version = pong.bridge_version;
            if (typeof pong.bridge_build === "string") provenance.bridge_build = pong.bridge_build;
            if (isObject(pong.handler)) {
              const version = typeof pong.handler.version === "string" ? pong.handler.version : "no version";
              provenance.handler = `${String(pong.handler.path)} (${version})`;
            }
          }
        } catch (e) {
          state.python = false;
          state.python_problem = e instanceof Error ? e.message : String(e);
        }
      }
      if (state.python === true) {
        try {
          // Cancellations not carried by a result yet (the library keeps its last 20).
          await uiQt({ op: "deferred_status" }, call);
        } catch {
          // a library without the operation: nothing to add
        }
      }
      state.pending = pending ? { id: pending.id, type: pending.type, why: pending.why,
        seconds: (Date.now() - pending.sentAt) / 1000 } : null;
      const late = exchange.takeLateReply();
      state.late_reply = late ? { id: late.id, type: late.type, reply: late.reply as unknown as Json } : null;
      const fresh = answers.takeNew();
      state.automatic_answers = fresh.map(answerJson);
      const told = notices.splice(0);
      state.notices = told;
      await looked;
      state.drapix_ui = outside;
      Object.assign(state, provenance);
      const lines = [
        // The reason (a refused directory, no host) is what the agent acts on.
        state.bridge ? `The Sarnet bridge answers in ${exchange.comm}.` : String(state.bridge_problem),
        state.python === true ? "Drapix's Python runs the handler." : state.python === false ? `The handler did not answer: ${String(state.python_problem ?? "")}` : "",
        modal?.modal ? `${describeDialog(modal)}; answer it with drapix_modal.` : "",
        pending ? `Drapix is still inside request ${pending.id} (${pending.type}): ${pending.why}.` : "",
        late ? `Late reply to ${late.id} (${late.type}): ${JSON.stringify(late.reply)}` : "",
        ...fresh.map((a) => `${describeAnswer(a)}.`),
        ...told,
        !outside.installed ? `The accessibility helper is not installed at ${helper}.`
          : isObject(outside.availability) ? `Accessibility helper: ${String(outside.availability.status)}.`
            + (outside.availability.problem ? ` ${String(outside.availability.problem)}` : "")
          : `Accessibility helper: ${String(outside.problem)}`,
        `Sarnet MCP server ${packageVersion()}; bridge ${provenance.bridge_version} (build ${provenance.bridge_build}); `
          + `handler ${provenance.handler}.`,
      ];
      return success(lines.filter(Boolean).join("\n"), state);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_inspect",
    title: "Inspect the current Drapix window",
    description: "Lists the controls of Drapix's current window (the main window, or the open dialog or menu) with their "
      + "roles, labels and values, and the window's window_id; a field of a dialog carries field_label, the label its "
      + "drapix_set_field takes. Set screenshot to also see it as a PNG image. Use the labels with drapix_press and "
      + "drapix_set_field and the window_id with drapix_trigger; inspect again after anything changes.",
    input: { screenshot: z.boolean().default(false).describe("also return an image of the window"), max_size: maxSize },
    output: out.inspect,
    annotations: { readOnlyHint: true, idempotentHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      if (!args.screenshot) {
        const result = await uiQt({ op: "inspect" }, call);
        return success(`Window "${String(result.title)}" (window_id ${String(result.window_id)}).`, result);
      }
      const { result, png } = await captured({ op: "inspect" }, args.max_size, call);
      result.image = { width: png.width, height: png.height };
      return success(`Window "${String(result.title)}" (window_id ${String(result.window_id)}), image ${png.width}x${png.height}.`, result, [png]);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_screenshot",
    title: "Screenshot of Drapix",
    description: "An image of Drapix: 'main' is the current window (the main window unless a dialog or menu is open), "
      + "'chat' the Sarnet chat dock, '2d' / '3d' the main window once the 2D pattern view or the 3D view has drawn a fresh "
      + "frame, with the view's rectangle in the image. '2d' shows the 2D Pattern Window tab; fit zooms it to fit all "
      + "patterns first (the zoom stays). '3d' turns on seam lines, seam springs and the Edit Sewing tool for the capture "
      + "and puts the display back afterwards, however the call ends. Refused while a modal dialog is open.",
    input: {
      view: z.enum(["main", "chat", "2d", "3d"]).default("main"),
      fit: z.boolean().default(false).describe("2d only: zoom to fit all patterns first"),
      max_size: maxSize,
    },
    output: out.screenshot,
    // '2d' switches the tab, fit zooms, '3d' changes the display for a moment.
    annotations: { readOnlyHint: false, destructiveHint: false, idempotentHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      if (args.view === "main") {
        const { result, png } = await captured({ op: "inspect" }, args.max_size, call);
        const structured: JsonObject = { view: "main", title: result.title ?? null, window_id: result.window_id ?? null,
          image: { width: png.width, height: png.height } };
        return success(`Window "${String(result.title)}", image ${png.width}x${png.height}.`, structured, [png]);
      }
      if (args.view === "chat") {
        const file = capturePath();
        try {
          const done = bridgeResult(await host("chat", { call: "capture", path: file }, call));
          if (done !== 1) throw new ToolFailure("The chat dock could not be captured (is the Sarnet chat dock open?).");
          const png = takeCapture(file);
          return success(`Chat dock, image ${png.width}x${png.height}.`, { view: "chat", image: { width: png.width, height: png.height } }, [png]);
        } finally {
          discardCapture(file);
        }
      }
      const view = args.view;
      const shoot = async (): Promise<CallToolResult> => {
        const three = view === "3d";
        let bounds: JsonObject;
        try {
          bounds = await focus({ op: three ? "sewing_bounds_3d" : "bounds" }, call);
        } catch (e) {
          // Refused for the dialog before the probe turned anything on.
          if (e instanceof DialogInTheWay) untouched = true;
          throw e;
        }
        const [x, y, w, h] = Array.isArray(bounds.viewport) ? bounds.viewport.map(Number) : [0, 0, 0, 0];
        const [windowWidth, windowHeight] = Array.isArray(bounds.window_size) ? bounds.window_size.map(Number) : [0, 0];
        // A view tabbed away or hidden has a rectangle outside the window: an image would not show it.
        if (!(w > 0 && h > 0 && x + w > 0 && y + h > 0 && x < windowWidth && y < windowHeight)) {
          throw new ToolFailure(`The ${view.toUpperCase()} view is not shown in Drapix's main window (its rectangle `
            + `${JSON.stringify(bounds.viewport ?? null)} lies outside the window), so no image of it was taken. Show it first: `
            + "drapix_press the tool bar's \"3D/2D\" button or the view's tab, then try again.");
        }
        if (!three && args.fit) await focus({ op: "fit_all" }, call);
        const token = bounds.capture_token;
        call.say("waiting for the view to draw a fresh frame");
        for (;;) {
          const receipt = await focus({ op: "capture_status", capture_token: token ?? "" }, call);
          if (receipt.status === "ready") break;
          if (Date.now() >= call.deadline) throw new ToolFailure("The view did not draw a fresh frame in time; try again.");
          if (call.signal.aborted) throw new ToolFailure("Cancelled before the view drew a fresh frame.");
          await sleep(30);
        }
        const { result, png } = await captured({ op: "inspect" }, args.max_size, call);
        const scale = png.width / windowWidth;
        const structured: JsonObject = {
          view, window_id: result.window_id ?? null,
          image: { width: png.width, height: png.height },
          viewport_in_image: [x, y, w, h].map((v) => Math.round(v * scale)),
        };
        return success(`${view.toUpperCase()} view in the main window, image ${png.width}x${png.height}, view at ${JSON.stringify(structured.viewport_in_image)}.`, structured, [png]);
      };
      let untouched = false;
      if (view === "2d") return shoot();
      let problem: string | null = null;
      const told = (why: string): void => { problem = why; };
      const said = (): string => `the display could not be put back (${String(problem)}); seam lines, seam springs or the `
        + "Edit Sewing tool may still be on: check with drapix_actions";
      let result: CallToolResult;
      try {
        result = await display.guard(shoot, () => (untouched ? Promise.resolve(null) : restoreDisplay()), told);
      } catch (e) {
        if (!problem) throw e;
        process.stderr.write(`sarnet-mcp: the 3D display could not be put back: ${String(problem)}\n`);
        // A cancelled call's answer is never read: the next result tells it.
        if (call.signal.aborted) notices.push(`After a cancelled 3D screenshot, ${said()}.`);
        throw new ToolFailure(`${e instanceof Error ? e.message : String(e)} Also, ${said()}.`);
      }
      if (problem) {
        if (call.signal.aborted) notices.push(`After a cancelled 3D screenshot, ${said()}.`);
        throw new ToolFailure(`The 3D view was captured, but ${said()}.`);
      }
      return result;
    }),
  }));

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
      + "write, and any change in the editor, makes the token stale: call drapix_properties again before the next write.",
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
      const params: JsonObject = { op: "set_inspected_number", label: args.label, value: args.value,
        selection_token: args.selection_token };
      if (args.section) params.section = args.section;
      if (args.field) params.field = args.field;
      const result = await uiQt(params, call);
      const name = args.field ? `${args.label} ${args.field}` : args.label;
      return success(`${name}: ${String(result.before)} -> ${String(result.value)} (read back).`, result);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_set_field",
    title: "Set a field of the current window",
    description: "Sets a check box (true/false), spin box (a number), line edit (text) or combo box (an item's text) of "
      + "Drapix's current window (the open dialog, else the main window) by its field_label from drapix_inspect, the way "
      + "a user edits it (so Drapix reacts as to a user: e.g. Apply becomes enabled), and answers the value read back. "
      + "With window_id it acts only while that window is still current. It presses no button: press Apply or OK with "
      + "drapix_press (or drapix_modal) afterwards.",
    input: {
      label: z.string().min(1).describe("the field's field_label from drapix_inspect"),
      value: z.union([z.boolean(), z.number().finite(), z.string().max(4096)]),
      window_id: windowId.optional().describe("the window_id drapix_inspect reported"),
    },
    output: out.setField,
    annotations: { readOnlyHint: false, destructiveHint: true, idempotentHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      const params: JsonObject = { op: "set_field", label: args.label, value: args.value };
      if (args.window_id !== undefined) params.window_id = args.window_id;
      const result = await uiQt(params, call);
      return success(`${args.label} (${String(result.kind)}) is now ${JSON.stringify(result.value)} (read back).`, result);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_actions",
    title: "List the current window's actions",
    description: "Lists the commands (actions) of Drapix's current window or open menu: object name, title, shortcut, "
      + "whether enabled, and for a checkable command (a tool, a display toggle) whether it is checked now; plus the "
      + "window_id. Trigger one with drapix_trigger.",
    input: {},
    output: out.actions,
    annotations: { readOnlyHint: true, idempotentHint: true, openWorldHint: false },
    run: (_args, extra) => run(extra, async (call) => {
      const result = await uiQt({ op: "action_catalog" }, call);
      const rows = (Array.isArray(result.actions) ? result.actions : []).map(actionRow).filter((r): r is JsonObject => r !== null);
      if (rows.length === 0) {
        const dialog = await openDialog(call);
        if (dialog) throw new ToolFailure(`${dialog}; it has no commands. Answer it with drapix_modal.`);
      }
      const structured: JsonObject = { ...result, actions: rows };
      return success(`${rows.length} actions in window ${String(result.window_id)}:\n${rows.map(actionLine).join("\n")}`, structured);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_trigger",
    title: "Trigger a Drapix command",
    description: "Triggers a Drapix command by its action object name (from drapix_actions), queued so the call returns "
      + "before Drapix reacts; a checkable command toggles. With window_id it runs only while that window is still "
      + "current. A command may open a dialog: check with drapix_status or drapix_inspect afterwards.",
    input: {
      action: z.string().min(1).describe("the action's object name, e.g. actionNew"),
      window_id: windowId.optional().describe("the window_id drapix_actions reported"),
    },
    output: out.libraryResult,
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      const result = args.window_id === undefined
        ? await uiQt({ op: "trigger", name: args.action, queued: true }, call)
        : await uiQt({ op: "trigger_named", window_id: args.window_id, action_id: args.action }, call);
      return success(`Queued ${args.action}; it runs on Drapix's next turn.`, result);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_canvas",
    title: "Use the 2D or 3D canvas",
    description: "Works in Drapix's garment canvases. 'at' tells which canvas lies under a point; 'click', 'double_click' "
      + "and 'drag' (from point to to) send pointer input (button right opens the 2D context menu: inspect it, then "
      + "drapix_press its item); 'key' types a key or text into the canvas named by canvas (or the one under point), "
      + "refused, with nothing typed, while a dialog or menu is open or another field has focus; 'wheel' turns the "
      + "wheel (zoom). Points are fractions of the window, as in a "
      + "screenshot. Input is queued: check the effect with drapix_properties, drapix_inspect or a screenshot.",
    input: {
      action: z.enum(["at", "click", "double_click", "drag", "key", "wheel"]),
      point: point.optional(),
      to: point.optional().describe("drag only: where the drag ends"),
      button: z.enum(["left", "right"]).default("left"),
      canvas: z.enum(["2d", "3d"]).optional().describe("key only: the canvas that gets the key (else the one under point)"),
      key: z.enum(["enter", "tab", "escape", "backspace", "left", "right", "up", "down", "space", "f", "+", "-"]).optional(),
      text: z.string().max(2048).optional(),
      delta: z.number().int().min(-480).max(480).refine((v) => v !== 0, "not 0").optional()
        .describe("wheel only: eighths of a degree, 120 is one notch; positive zooms in"),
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
          target = args.canvas === "2d" ? "widget2d" : "widget3d";
        } else if (args.point) {
          target = String((await uiQt({ op: "canvas_at", point: args.point }, call)).canvas);
        } else {
          throw new ToolFailure("key needs canvas (\"2d\" or \"3d\") or a point on the canvas.");
        }
        const request: JsonObject = args.text !== undefined ? { op: "key", text: args.text } : { op: "key", key: args.key ?? "" };
        const result = await uiQt({ ...request, canvas: target }, call);
        return success(`Key input queued to ${target}.`, { ...result, canvas: target });
      }
      if (!args.point) throw new ToolFailure(`${args.action} needs a point.`);
      const at = args.point;
      if (args.action === "wheel") {
        if (args.delta === undefined) throw new ToolFailure("wheel needs a delta.");
        const windows = await viewport({ op: "windows" }, call);
        const main = Array.isArray(windows.windows)
          ? windows.windows.find((w) => isObject(w) && w.class === "DrapixMainWindow") : undefined;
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
      if (args.action === "at") return success(`Canvas ${String(canvas.canvas)} at ${JSON.stringify(canvas.bounds ?? null)}.`, canvas);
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
      const result = await uiQt({ op: "mouse", steps, button: args.button, expected_canvas: canvas }, call);
      return success(`${args.action} queued on ${String(result.target_name)} (${String(result.queued)} steps).`,
        { ...result, canvas: String(canvas.canvas), canvas_bounds: canvas.bounds ?? null });
    }),
  }));

  tools.push(defineTool({
    name: "drapix_press",
    title: "Press a control",
    description: "Presses a button, tab or menu item that drapix_inspect listed, by its label (in the window it belongs "
      + "to; an open menu's items are pressed as a user's click). Refused unless exactly one enabled control has that "
      + "label. A tab switches at once; a button or menu item acts on Drapix's next turn, and what did not happen then "
      + "is reported by the next result. For a dialog that blocks Drapix use drapix_modal.",
    input: {
      label: z.string().min(1),
      modal_only: z.boolean().default(false).describe("press only while a modal dialog is the current window"),
    },
    output: out.libraryResult,
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      const result = await uiQt({ op: "press", label: args.label, modal_only: args.modal_only }, call);
      // A button or menu item is clicked on a later turn, and only if it is still there and enabled.
      return success(`Press of ${args.label} sent: a tab switches at once; a button or menu item is clicked on Drapix's `
        + "next turn if it is still shown and enabled. Inspect to see the effect.", result);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_modal",
    title: "Describe or answer a modal dialog",
    description: "Without button: describes Drapix's active modal dialog (title, text, buttons, window_id), or says none is "
      + "open. With button: presses that button of the dialog; pass window_id from the description so a different dialog "
      + "is never answered. Works even while Drapix is blocked by the dialog. If a request was waiting on the dialog, its "
      + "reply is returned too.",
    input: {
      button: z.string().min(1).optional().describe("the label of the button to press"),
      window_id: windowId.optional(),
    },
    output: out.modal,
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      const params: JsonObject = {};
      if (args.button !== undefined) params.button = args.button;
      if (args.window_id !== undefined) params.window_id = args.window_id;
      const type = args.button === undefined ? "modal_info" : "modal_click";
      const result = bridgeResult(await exchange.modal({ type, params }, call));
      if (!isObject(result)) throw new ToolFailure("The bridge's dialog answer is not an object.");
      if (typeof result.text === "string") result.text = plainDialogText(result.text);
      if (type === "modal_info") {
        const text = result.modal === true ? `${describeDialog(result as unknown as ModalInfo)}.` : "No modal dialog is open.";
        return success(text, result);
      }
      const structured: JsonObject = { ...result };
      // A request that waited on the dialog usually answers at once.
      for (let k = 0; exchange.pending && k < 40 && !call.signal.aborted; k += 1) await sleep(50);
      const late = exchange.takeLateReply();
      if (late) structured.late_reply = { id: late.id, type: late.type, reply: late.reply as unknown as Json };
      return success(`Pressed ${args.button ?? ""}.${late ? ` Request ${late.id} answered: ${JSON.stringify(late.reply)}` : ""}`, structured);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_layout",
    title: "Arrange Drapix for recording",
    description: "recording_on makes Drapix's main window show only the two garment views, 2D and 3D side by side, "
      + "filling the screen: every other panel is hidden (a Property Editor shown meanwhile hides itself again after "
      + "30 s). recording_off puts back the views, panels and window size as they were. remove_custom_view deletes the "
      + "newest saved custom view, only if the list has count entries and the newest is called name.",
    input: {
      action: z.enum(["recording_on", "recording_off", "remove_custom_view"]),
      count: z.number().int().min(1).optional().describe("remove_custom_view: entries the list must have"),
      name: z.string().min(1).optional().describe("remove_custom_view: name of the newest entry"),
    },
    output: out.layout,
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      if (args.action === "remove_custom_view") {
        if (args.count === undefined || args.name === undefined) throw new ToolFailure("remove_custom_view needs count and name.");
        const result = await uiQt({ op: "remove_custom_view", count: args.count, name: args.name }, call);
        return success(`Deleting the custom view ${args.name}.`, result);
      }
      const on = args.action === "recording_on";
      const result = await uiQt({ op: "recording_layout", owner: "sarnet-mcp", active: on }, call);
      return success(on ? "Recording layout on: the 2D and 3D views side by side, other panels hidden."
        : "Recording layout off: views, panels and window size put back.", result);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_outside",
    title: "Act on Drapix from outside",
    description: "Uses the accessibility helper, from outside Drapix's process: 'availability' (permissions, is Drapix "
      + "running), 'plugin' (pick Sarnet in the Plug-In menu, which starts the bridge), 'layout' (choose the 3D / 2D "
      + "window layout), 'dialog' (read the open dialog with its recognised text). Use it when the bridge does not answer.",
    input: { action: z.enum(["availability", "plugin", "layout", "dialog"]) },
    output: out.outside,
    annotations: { readOnlyHint: false, destructiveHint: false, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      const ops = { availability: "availability", plugin: "startup_plugin", layout: "startup_layout", dialog: "modal" } as const;
      const request: JsonObject = { op: ops[args.action] };
      const file = args.action === "dialog" ? capturePath() : null;
      if (file) request.screenshot = file;
      try {
        const result = await runHelper(helper, request, Math.max(1000, call.deadline - Date.now()), call.signal);
        const structured = withoutKeys(result, "screenshot");
        return success(`${args.action}: ${String(structured.status ?? "done")}.`, structured);
      } finally {
        if (file) discardCapture(file);
      }
    }),
  }));

  return { tools, settle: (ms) => display.settle(ms) };
}
