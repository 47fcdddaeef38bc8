// The tools: one per user intention, each a thin mapping onto what the
// handler module and the libraries already do.
import type { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import type { RequestHandlerExtra } from "@modelcontextprotocol/sdk/shared/protocol.js";
import type { CallToolResult, ServerNotification, ServerRequest } from "@modelcontextprotocol/sdk/types.js";
import { z } from "zod";
import {
  type BridgeReply, type Call, type Exchange, ExchangeRefusal, type Json, type JsonObject, type ModalInfo,
  describeDialog, sleep,
} from "./exchange.js";
import { capturePath, DEFAULT_MAX_SIZE, discardCapture, type Png, takeCapture } from "./images.js";
import { helperInstalled, runHelper } from "./outside.js";
import {
  bridgeResult, failure, focusResult, isObject, success, ToolFailure, uiQtResult, viewportResult,
} from "./results.js";

export interface ToolOptions {
  exchange: Exchange;
  helper: string;
  timeoutMs: number;
}

type Extra = RequestHandlerExtra<ServerRequest, ServerNotification>;
const PROGRESS_MS = 400;

/** Runs one tool body with its time budget, progress every 0.4 s and errors as tool errors. */
async function run(extra: Extra, timeoutMs: number, body: (call: Call) => Promise<CallToolResult>): Promise<CallToolResult> {
  let status = "working";
  let step = 0;
  const token = extra._meta?.progressToken;
  const tick = token === undefined ? null : setInterval(() => {
    step += 1;
    extra.sendNotification({
      method: "notifications/progress",
      params: { progressToken: token, progress: step, message: status },
    }).catch(() => undefined);
  }, PROGRESS_MS);
  const call: Call = { signal: extra.signal, deadline: Date.now() + timeoutMs, say: (s) => { status = s; } };
  try {
    return await body(call);
  } catch (e) {
    if (e instanceof ToolFailure || e instanceof ExchangeRefusal) return failure(e.message);
    return failure(`Unexpected failure in the Sarnet MCP server: ${e instanceof Error ? e.message : String(e)}`);
  } finally {
    if (tick) clearInterval(tick);
  }
}

const point = z.tuple([z.number().min(0).max(1), z.number().min(0).max(1)])
  .describe("[x, y] as fractions (0..1) of the current window's frame, e.g. read off a screenshot");
const maxSize = z.number().int().min(64).max(8192).default(DEFAULT_MAX_SIZE)
  .describe("longest side of the returned image in pixels");
const windowId = z.number().int().positive();

function withoutKeys(object: JsonObject, ...keys: string[]): JsonObject {
  const copy: JsonObject = { ...object };
  for (const key of keys) delete copy[key];
  return copy;
}

function summary(object: JsonObject): string {
  return JSON.stringify(object).slice(0, 2000);
}

export function registerTools(server: McpServer, options: ToolOptions): void {
  const { exchange, helper, timeoutMs } = options;

  const host = (type: string, params: JsonObject, call: Call): Promise<BridgeReply> =>
    exchange.send(type, params, call);
  const uiQt = async (params: JsonObject, call: Call): Promise<JsonObject> =>
    uiQtResult(await host("ui_qt", params, call));
  const focus = async (params: JsonObject, call: Call): Promise<JsonObject> =>
    focusResult(await host("focus_2d", params, call));
  const viewport = async (params: JsonObject, call: Call): Promise<JsonObject> =>
    viewportResult(await host("viewport_event", params, call));

  /** A ui_qt request that writes a capture; the result without its path, and the image. */
  const captured = async (params: JsonObject, size: number, call: Call): Promise<{ result: JsonObject; png: Png }> => {
    const file = capturePath();
    try {
      const result = await uiQt({ ...params, screenshot: file, max_size: size }, call);
      return { result: withoutKeys(result, "screenshot"), png: takeCapture(file) };
    } finally {
      discardCapture(file);
    }
  };

  server.registerTool("drapix_status", {
    title: "Drapix status",
    description: "Whether Drapix is running with the Sarnet bridge, whether its Python is up, whether a modal dialog is open, "
      + "and the reply of a request that answered after its call ended. Call this first, and whenever a tool reports that "
      + "Drapix is busy. If a dialog is open, answer it with drapix_modal.",
    inputSchema: {},
    annotations: { readOnlyHint: true, idempotentHint: true, openWorldHint: false },
  }, (_args, extra) => run(extra, timeoutMs, async (call) => {
    const state: JsonObject = { comm: exchange.comm };
    // The helper is a process of its own: it runs while the bridge is asked.
    const outside: JsonObject = { path: helper, installed: helperInstalled(helper) };
    const looked = outside.installed
      ? runHelper(helper, { op: "availability" }, 5000, call.signal).then(
        (availability) => { outside.availability = availability; },
        (e: unknown) => { outside.problem = e instanceof Error ? e.message : String(e); })
      : Promise.resolve();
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
    const pending = exchange.pending;
    if (state.bridge && !modal?.modal && !pending) {
      try {
        // A host whose Python is not up never takes it: a short look, not the whole call.
        const short: Call = { ...call, deadline: Math.min(call.deadline, Date.now() + 3000) };
        const pong = bridgeResult(await host("ping", {}, short));
        state.python = isObject(pong) && pong.pong === true;
      } catch (e) {
        state.python = false;
        state.python_problem = e instanceof Error ? e.message : String(e);
      }
    }
    state.pending = pending ? { id: pending.id, type: pending.type, why: pending.why,
      seconds: (Date.now() - pending.sentAt) / 1000 } : null;
    const late = exchange.takeLateReply();
    state.late_reply = late ? { id: late.id, type: late.type, reply: late.reply as unknown as Json } : null;
    await looked;
    state.drapix_ui = outside;
    const lines = [
      // The reason (a refused directory, no host) is what the agent acts on.
      state.bridge ? `The Sarnet bridge answers in ${exchange.comm}.` : String(state.bridge_problem),
      state.python === true ? "Drapix's Python runs the handler." : state.python === false ? `The handler did not answer: ${String(state.python_problem ?? "")}` : "",
      modal?.modal ? `${describeDialog(modal)}; answer it with drapix_modal.` : "",
      pending ? `Drapix is still inside request ${pending.id} (${pending.type}): ${pending.why}.` : "",
      late ? `Late reply to ${late.id} (${late.type}): ${JSON.stringify(late.reply)}` : "",
      !outside.installed ? `The accessibility helper is not installed at ${helper}.`
        : isObject(outside.availability) ? `Accessibility helper: ${String(outside.availability.status)}.`
        : `Accessibility helper: ${String(outside.problem)}`,
    ];
    return success(lines.filter(Boolean).join("\n"), state);
  }));

  server.registerTool("drapix_inspect", {
    title: "Inspect the current Drapix window",
    description: "Lists the controls of Drapix's current window (the main window, or the open dialog or menu) with their "
      + "roles, labels and values, and the window's window_id. Set screenshot to also see it as a PNG image. Use the labels "
      + "with drapix_press and the window_id with drapix_trigger; inspect again after anything changes.",
    inputSchema: { screenshot: z.boolean().default(false).describe("also return an image of the window"), max_size: maxSize },
    annotations: { readOnlyHint: true, openWorldHint: false },
  }, (args, extra) => run(extra, timeoutMs, async (call) => {
    if (!args.screenshot) {
      const result = await uiQt({ op: "inspect" }, call);
      return success(`Window "${String(result.title)}" (window_id ${String(result.window_id)}): ${summary(result)}`, result);
    }
    const { result, png } = await captured({ op: "inspect" }, args.max_size, call);
    result.image = { width: png.width, height: png.height };
    return success(`Window "${String(result.title)}" (window_id ${String(result.window_id)}), image ${png.width}x${png.height}: ${summary(result)}`, result, [png]);
  }));

  server.registerTool("drapix_screenshot", {
    title: "Screenshot of Drapix",
    description: "An image of Drapix: 'main' is the current window (the main window unless a dialog or menu is open), "
      + "'chat' the Sarnet chat dock, '2d' / '3d' the main window once the 2D pattern view or the 3D view has drawn a fresh "
      + "frame (3d shows seams; the display is restored afterwards). The result gives the view's rectangle in the image.",
    inputSchema: {
      view: z.enum(["main", "chat", "2d", "3d"]).default("main"),
      fit: z.boolean().default(false).describe("2d only: zoom to fit all patterns first"),
      max_size: maxSize,
    },
    annotations: { readOnlyHint: true, openWorldHint: false },
  }, (args, extra) => run(extra, timeoutMs, async (call) => {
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
    const three = args.view === "3d";
    const bounds = await focus({ op: three ? "sewing_bounds_3d" : "bounds" }, call);
    try {
      const [x, y, w, h] = Array.isArray(bounds.viewport) ? bounds.viewport.map(Number) : [0, 0, 0, 0];
      const [windowWidth, windowHeight] = Array.isArray(bounds.window_size) ? bounds.window_size.map(Number) : [0, 0];
      // A view tabbed away or hidden has a rectangle outside the window: an image would not show it.
      if (!(w > 0 && h > 0 && x + w > 0 && y + h > 0 && x < windowWidth && y < windowHeight)) {
        throw new ToolFailure(`The ${args.view.toUpperCase()} view is not shown in Drapix's main window (its rectangle `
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
        await sleep(30);
      }
      const { result, png } = await captured({ op: "inspect" }, args.max_size, call);
      const scale = png.width / windowWidth;
      const structured: JsonObject = {
        view: args.view, window_id: result.window_id ?? null,
        image: { width: png.width, height: png.height },
        viewport_in_image: [x, y, w, h].map((v) => Math.round(v * scale)),
      };
      return success(`${args.view.toUpperCase()} view in the main window, image ${png.width}x${png.height}, view at ${JSON.stringify(structured.viewport_in_image)}.`, structured, [png]);
    } finally {
      if (three) await focus({ op: "restore_display_3d" }, { ...call, deadline: Math.max(call.deadline, Date.now() + 5000) }).catch(() => undefined);
    }
  }));

  server.registerTool("drapix_properties", {
    title: "Read the Property Editor",
    description: "Reads Drapix's Property Editor for the current selection: its rows (label, value, section) and a "
      + "selection_token. Opens the editor when it is hidden unless open is false. Pass the token to drapix_set_number.",
    inputSchema: { open: z.boolean().default(true).describe("show the Property Editor if it is hidden") },
    annotations: { readOnlyHint: true, openWorldHint: false },
  }, (args, extra) => run(extra, timeoutMs, async (call) => {
    const result = await uiQt({ op: "property_editor", open: args.open }, call);
    const rows = Array.isArray(result.rows) ? result.rows : [];
    return success(`${rows.length} Property Editor rows, selection_token ${String(result.selection_token)}: ${summary(result)}`, result);
  }));

  server.registerTool("drapix_set_number", {
    title: "Set a numeric property",
    description: "Writes one numeric field of the Property Editor (for example Pressure or Particle Distance), only if the "
      + "editor still shows what drapix_properties read (its selection_token). Answers the value read back. Every write, "
      + "and any change in the editor, makes the token stale: call drapix_properties again before the next write.",
    inputSchema: {
      label: z.string().min(1).describe("the row's label exactly as drapix_properties reported it"),
      value: z.number().finite(),
      selection_token: z.string().regex(/^[0-9a-f]{24}$/).describe("from drapix_properties"),
      section: z.string().optional().describe("the row's section, when the label occurs in several"),
    },
    annotations: { readOnlyHint: false, destructiveHint: true, idempotentHint: true, openWorldHint: false },
  }, (args, extra) => run(extra, timeoutMs, async (call) => {
    const params: JsonObject = { op: "set_inspected_number", label: args.label, value: args.value,
      selection_token: args.selection_token };
    if (args.section) params.section = args.section;
    const result = await uiQt(params, call);
    return success(`${args.label}: ${String(result.before)} -> ${String(result.value)}`, result);
  }));

  server.registerTool("drapix_actions", {
    title: "List the current window's actions",
    description: "Lists the commands (actions) of Drapix's current window or open menu with their object names and enabled "
      + "and checked states, plus the window_id. Trigger one with drapix_trigger.",
    inputSchema: {},
    annotations: { readOnlyHint: true, openWorldHint: false },
  }, (_args, extra) => run(extra, timeoutMs, async (call) => {
    const result = await uiQt({ op: "action_catalog" }, call);
    const actions = Array.isArray(result.actions) ? result.actions.length : 0;
    return success(`${actions} actions in window ${String(result.window_id)}: ${summary(result)}`, result);
  }));

  server.registerTool("drapix_trigger", {
    title: "Trigger a Drapix command",
    description: "Triggers a Drapix command by its action object name (from drapix_actions), queued so the call returns "
      + "before Drapix reacts. With window_id it runs only while that window is still current. A command may open a "
      + "dialog: check with drapix_status or drapix_inspect afterwards.",
    inputSchema: {
      action: z.string().min(1).describe("the action's object name, e.g. actionNew"),
      window_id: windowId.optional().describe("the window_id drapix_actions reported"),
    },
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
  }, (args, extra) => run(extra, timeoutMs, async (call) => {
    const result = args.window_id === undefined
      ? await uiQt({ op: "trigger", name: args.action, queued: true }, call)
      : await uiQt({ op: "trigger_named", window_id: args.window_id, action_id: args.action }, call);
    return success(`Queued ${args.action}.`, result);
  }));

  server.registerTool("drapix_canvas", {
    title: "Use the 2D or 3D canvas",
    description: "Works in Drapix's garment canvases. 'at' tells which canvas lies under a point; 'click', 'double_click' "
      + "and 'drag' (from point to to) send pointer input; 'key' types a key or text into the focused canvas; 'wheel' "
      + "turns the wheel (zoom). Points are fractions of the window, as in a screenshot. Check the effect with "
      + "drapix_properties or a screenshot.",
    inputSchema: {
      action: z.enum(["at", "click", "double_click", "drag", "key", "wheel"]),
      point: point.optional(),
      to: point.optional().describe("drag only: where the drag ends"),
      button: z.enum(["left", "right"]).default("left"),
      key: z.enum(["enter", "tab", "escape", "backspace", "left", "right", "up", "down", "space", "f", "+", "-"]).optional(),
      text: z.string().max(2048).optional(),
      delta: z.number().int().min(-480).max(480).refine((v) => v !== 0, "not 0").optional()
        .describe("wheel only: eighths of a degree, 120 is one notch; positive zooms in"),
    },
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
  }, (args, extra) => run(extra, timeoutMs, async (call) => {
    if (args.action === "key") {
      if (args.text === undefined && args.key === undefined) throw new ToolFailure("Give key or text.");
      // One of them would be dropped without a word.
      if (args.text !== undefined && args.key !== undefined) throw new ToolFailure("Give key or text, not both.");
      const result = await uiQt(args.text !== undefined ? { op: "key", text: args.text } : { op: "key", key: args.key ?? "" }, call);
      return success(`Key input queued to ${String(result.target)}.`, result);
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
      return success(`Wheel ${args.delta} on ${String(result.name)}.`, result);
    }
    const canvas = await uiQt({ op: "canvas_at", point: at }, call);
    if (args.action === "at") return success(`Canvas ${String(canvas.canvas)}: ${summary(canvas)}`, canvas);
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
    return success(`${args.action} queued on ${String(result.target_name)} (${String(result.queued)} steps).`, { ...result, canvas });
  }));

  server.registerTool("drapix_press", {
    title: "Press a control",
    description: "Presses a button, tab or open-menu item of Drapix's current window by the label drapix_inspect reported. "
      + "Refused unless exactly one enabled control has that label. For a dialog that blocks Drapix use drapix_modal.",
    inputSchema: {
      label: z.string().min(1),
      modal_only: z.boolean().default(false).describe("press only while a modal dialog is the current window"),
    },
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
  }, (args, extra) => run(extra, timeoutMs, async (call) => {
    const result = await uiQt({ op: "press", label: args.label, modal_only: args.modal_only }, call);
    // A button or menu item is clicked on a later turn, and only if it is still there and enabled.
    return success(`Press of ${args.label} sent: a tab switches at once; a button or menu item is clicked on Drapix's `
      + "next turn if it is still shown and enabled. Inspect to see the effect.", result);
  }));

  server.registerTool("drapix_modal", {
    title: "Describe or answer a modal dialog",
    description: "Without button: describes Drapix's active modal dialog (title, text, buttons, window_id), or says none is "
      + "open. With button: presses that button of the dialog; pass window_id from the description so a different dialog "
      + "is never answered. Works even while Drapix is blocked by the dialog. If a request was waiting on the dialog, its "
      + "reply is returned too.",
    inputSchema: {
      button: z.string().min(1).optional().describe("the label of the button to press"),
      window_id: windowId.optional(),
    },
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
  }, (args, extra) => run(extra, timeoutMs, async (call) => {
    const params: JsonObject = {};
    if (args.button !== undefined) params.button = args.button;
    if (args.window_id !== undefined) params.window_id = args.window_id;
    const type = args.button === undefined ? "modal_info" : "modal_click";
    const result = bridgeResult(await exchange.modal({ type, params }, call));
    if (!isObject(result)) throw new ToolFailure("The bridge's dialog answer is not an object.");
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
  }));

  server.registerTool("drapix_layout", {
    title: "Arrange Drapix for recording",
    description: "recording_on arranges Drapix's main window for a screen recording (one garment view, side panels hidden); "
      + "recording_off puts it back. remove_custom_view deletes the newest saved custom view, only if the list has count "
      + "entries and the newest is called name.",
    inputSchema: {
      action: z.enum(["recording_on", "recording_off", "remove_custom_view"]),
      count: z.number().int().min(1).optional().describe("remove_custom_view: entries the list must have"),
      name: z.string().min(1).optional().describe("remove_custom_view: name of the newest entry"),
    },
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
  }, (args, extra) => run(extra, timeoutMs, async (call) => {
    if (args.action === "remove_custom_view") {
      if (args.count === undefined || args.name === undefined) throw new ToolFailure("remove_custom_view needs count and name.");
      const result = await uiQt({ op: "remove_custom_view", count: args.count, name: args.name }, call);
      return success(`Deleting the custom view ${args.name}.`, result);
    }
    const result = await uiQt({ op: "recording_layout", owner: "sarnet-mcp", active: args.action === "recording_on" }, call);
    return success(`Recording layout ${args.action === "recording_on" ? "on" : "off"}: ${summary(result)}`, result);
  }));

  server.registerTool("drapix_outside", {
    title: "Act on Drapix from outside",
    description: "Uses the accessibility helper, from outside Drapix's process: 'availability' (permissions, is Drapix "
      + "running), 'plugin' (pick Sarnet in the Plug-In menu, which starts the bridge), 'layout' (choose the 3D / 2D "
      + "window layout), 'dialog' (read the open dialog with its recognised text). Use it when the bridge does not answer.",
    inputSchema: { action: z.enum(["availability", "plugin", "layout", "dialog"]) },
    annotations: { readOnlyHint: false, destructiveHint: false, openWorldHint: false },
  }, (args, extra) => run(extra, timeoutMs, async (call) => {
    const ops = { availability: "availability", plugin: "startup_plugin", layout: "startup_layout", dialog: "modal" } as const;
    const request: JsonObject = { op: ops[args.action] };
    const file = args.action === "dialog" ? capturePath() : null;
    if (file) request.screenshot = file;
    try {
      const result = await runHelper(helper, request, Math.max(1000, call.deadline - Date.now()), call.signal);
      const structured = withoutKeys(result, "screenshot");
      return success(`${args.action}: ${summary(structured)}`, structured);
    } finally {
      if (file) discardCapture(file);
    }
  }));
}
