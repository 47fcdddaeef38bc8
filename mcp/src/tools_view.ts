// Seeing Drapix: its state, the current window's controls, and screenshots.
import type { CallToolResult } from "@modelcontextprotocol/sdk/types.js";
import { z } from "zod";
import { type AutomaticAnswer, answerJson, describeAnswer } from "./answers.js";
import { withoutKeys } from "./calls.js";
import { leaseEnd } from "./display.js";
import { outline } from "./elements.js";
import {
  type Call, type Json, type JsonObject, type LateReply, type ModalInfo, type Pending, sleep,
} from "./exchange.js";
import { capturePath, discardCapture, takeCapture } from "./images.js";
import { packageVersion } from "./installation.js";
import { helperInstalled, runHelper } from "./outside.js";
import { defineTool, type ServedTool } from "./registry.js";
import { bridgeResult, DialogInTheWay, isObject, NO_VISIBLE_3D_VIEW, success, successOutline, ToolFailure } from "./results.js";
import * as out from "./schemas.js";
import { maxSize, ref, type ToolKit, windowId } from "./tool_kit.js";

/** Which Sarnet answered: the bridge and the handler module as ping names them. */
interface Provenance { bridge_version: string; bridge_build: string; handler: string }

function provenanceOf(pong: Json | null): Provenance {
  const provenance = { bridge_version: "unknown", bridge_build: "unknown", handler: "unknown" };
  if (!isObject(pong)) return provenance;
  if (typeof pong.bridge_version === "string") provenance.bridge_version = pong.bridge_version;
  if (typeof pong.bridge_build === "string") provenance.bridge_build = pong.bridge_build;
  if (isObject(pong.handler)) {
    const version = typeof pong.handler.version === "string" ? pong.handler.version : "no version";
    provenance.handler = `${String(pong.handler.path)} (${version})`;
  }
  return provenance;
}

/** Ping's answer into state.python (or python_problem), and what it says of the build. */
async function readPing(pinged: ReturnType<ToolKit["host"]>, state: JsonObject): Promise<Provenance> {
  try {
    const pong = bridgeResult(await pinged);
    state.python = isObject(pong) && pong.pong === true;
    return provenanceOf(pong);
  } catch (e) {
    state.python = false;
    state.python_problem = e instanceof Error ? e.message : String(e);
    return provenanceOf(null);
  }
}

/**
 * The accessibility helper's availability. The helper is a process of its
 * own, started once the requests are written (its start blocks this process
 * for a while): it runs while the bridge answers. `looked` settles once
 * `outside` holds the availability or the problem.
 */
function lookOutside(helper: string, signal: AbortSignal): { outside: JsonObject; looked: Promise<void> } {
  const outside: JsonObject = { path: helper, installed: helperInstalled(helper) };
  const looked = outside.installed
    ? runHelper(helper, { op: "availability" }, 5000, signal).then(
      (availability) => { outside.availability = availability; },
      (e: unknown) => { outside.problem = e instanceof Error ? e.message : String(e); })
    : Promise.resolve();
  return { outside, looked };
}

/** What drapix_status saw besides its state's keys, for the words. */
interface StatusSeen {
  comm: string;
  helper: string;
  modal: ModalInfo | null;
  pending: Pending | null;
  late: LateReply | null;
  fresh: AutomaticAnswer[];
  told: string[];
  outside: JsonObject;
  provenance: Provenance;
}

/**
 * The status in words, a line a fact, the empty ones left out, and the keys
 * those lines state in full (the text's JSON leaves them out). What the
 * JSON holds anyway (the dialog's text, the pending request, the helper's
 * availability) is named, not repeated.
 */
function statusText(state: JsonObject, seen: StatusSeen): { text: string; said: string[] } {
  const { comm, helper, modal, pending, late, fresh, told, outside, provenance } = seen;
  const said = ["comm", "bridge_problem", "python_problem", "automatic_answers", "notices", "server", "bridge_version",
    "bridge_build", "handler"];
  const lines = [
    // The reason (a refused directory, no host) is what the agent acts on.
    state.bridge ? `The Sarnet bridge answers in ${comm}.` : String(state.bridge_problem),
    state.python === true ? "Drapix's Python runs the handler." : state.python === false ? `The handler did not answer: ${String(state.python_problem ?? "")}` : "",
    modal?.modal ? `Drapix shows the modal dialog ${modal.title ? `"${modal.title}"` : "without a title"}; answer it with drapix_modal.` : "",
    pending ? `Drapix is still inside request ${pending.id} (${pending.type}).` : "",
    late ? `Request ${late.id} (${late.type}) answered after its call ended: late_reply holds the reply.` : "",
    ...fresh.map((a) => `${describeAnswer(a)}.`),
    ...told,
    !outside.installed ? `The accessibility helper is not installed at ${helper}.`
      : isObject(outside.availability) ? `Accessibility helper: ${String(outside.availability.status)}`
        + `${outside.availability.problem ? " (drapix_ui.availability.problem says why)" : ""}.`
      : "The accessibility helper could not be asked (drapix_ui.problem says why).",
    `Sarnet MCP server ${packageVersion()}; bridge ${provenance.bridge_version} (build ${provenance.bridge_build}); `
      + `handler ${provenance.handler}.`,
  ];
  return { text: lines.filter(Boolean).join("\n"), said };
}

type MaxSize = Parameters<ToolKit["captured"]>[1];

/** The current window's image. */
async function shootMain(kit: ToolKit, maxSize: MaxSize, call: Call): Promise<CallToolResult> {
  // A one-element snapshot names the window in any Qt host, not only in Drapix.
  const { result, png } = await kit.captured({ op: "snapshot", max: 1 }, maxSize, call);
  const structured: JsonObject = { view: "main", title: result.title ?? null, window_id: result.window_id ?? null,
    image: { width: png.width, height: png.height } };
  return success(`Window "${String(result.title)}", image ${png.width}x${png.height}.`, structured, [png]);
}

/** The chat dock's image, which the bridge writes to a file of ours. */
async function shootChat(kit: ToolKit, call: Call): Promise<CallToolResult> {
  const file = capturePath();
  try {
    const done = bridgeResult(await kit.host("chat", { call: "capture", path: file }, call));
    if (done !== 1) throw new ToolFailure("The chat dock could not be captured (is the Sarnet chat dock open?).");
    const png = takeCapture(file);
    return success(`Chat dock, image ${png.width}x${png.height}.`, { view: "chat", image: { width: png.width, height: png.height } }, [png]);
  } finally {
    discardCapture(file);
  }
}

function notShown(view: string, why: string): ToolFailure {
  return new ToolFailure(`The ${view.toUpperCase()} view is not shown in `
    + `Drapix's main window (${why}), so no image of it was taken. Show it first: drapix_press the tool bar's `
    + "\"3D/2D\" button or the view's tab, then try again.");
}

/**
 * The 2D or 3D view's rectangle in the main window and the token of its next
 * frame; refused as not shown where the user cannot see it. `untouched` is
 * told when a dialog refused the request before the probe turned anything on.
 */
async function viewBounds(kit: ToolKit, view: string, call: Call, untouched: () => void) {
  const three = view === "3d";
  let bounds: JsonObject;
  try {
    bounds = await kit.focus({ op: three ? "sewing_bounds_3d" : "bounds" }, call);
  } catch (e) {
    if (e instanceof DialogInTheWay) untouched();
    // The probe finds only a 3D view the user can see; a tabbed-away one is refused.
    if (three && e instanceof ToolFailure && e.message === NO_VISIBLE_3D_VIEW) {
      throw notShown(view, `Drapix: "${NO_VISIBLE_3D_VIEW}"`);
    }
    throw e;
  }
  const [x, y, w, h] = Array.isArray(bounds.viewport) ? bounds.viewport.map(Number) : [0, 0, 0, 0];
  const [windowWidth, windowHeight] = Array.isArray(bounds.window_size) ? bounds.window_size.map(Number) : [0, 0];
  // A view hidden after all has a rectangle outside the window: an image would not show it.
  if (!(w > 0 && h > 0 && x + w > 0 && y + h > 0 && x < windowWidth && y < windowHeight)) {
    throw notShown(view, `its rectangle ${JSON.stringify(bounds.viewport ?? null)} lies outside the window`);
  }
  return { x, y, w, h, windowWidth, windowHeight, token: bounds.capture_token };
}

/** Waits until the view has drawn a frame since its token was given. */
async function freshFrame(kit: ToolKit, token: Json | undefined, call: Call): Promise<void> {
  call.say("waiting for the view to draw a fresh frame");
  for (;;) {
    const receipt = await kit.focus({ op: "capture_status", capture_token: token ?? "" }, call);
    if (receipt.status === "ready") break;
    if (Date.now() >= call.deadline) throw new ToolFailure("The view did not draw a fresh frame in time; try again.");
    if (call.signal.aborted) throw new ToolFailure("Cancelled before the view drew a fresh frame.");
    await sleep(30);
  }
}

// Long because it lists the family's tools, one definition each.
export function viewTools(kit: ToolKit): ServedTool[] {
  const { options: { exchange, answers, helper }, display, restoreDisplay, notices, run, host, uiQt, focus, captured }
    = kit;
  const tools: ServedTool[] = [];

  tools.push(defineTool({
    name: "drapix_status",
    title: "Status",
    description: "Drapix's bridge, Python, open modal dialog, running request, late reply and automatic "
      + "answers; whether the accessibility helper reaches Drapix; the versions of server, bridge and handler.",
    input: {},
    output: out.status,
    annotations: { readOnlyHint: true, openWorldHint: false },
    run: (_args, extra) => run(extra, async (call) => {
      const state: JsonObject = { comm: exchange.comm };
      // modal_info and ping are written at once. A host whose Python is not
      // up never takes the ping: a short look, not the whole call. With a
      // dialog open, or no bridge, the ping is not wanted: withdrawn while
      // untaken, and not waited for.
      const unwanted = new AbortController();
      const short: Call = { ...call, deadline: Math.min(call.deadline, Date.now() + 3000), untakenUntil: unwanted.signal };
      const modalAsked = exchange.modalInfo(call);
      const pinged = exchange.pending ? null : host("ping", {}, short);
      pinged?.catch(() => undefined);
      const { outside, looked } = lookOutside(helper, call.signal);
      let modal: ModalInfo | null = null;
      try {
        modal = await modalAsked;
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
      let provenance = provenanceOf(null);
      // Read after the dialog's answer: a request kept meanwhile may have settled.
      const pending = exchange.pending;
      if (!state.bridge || modal?.modal) unwanted.abort();
      if (state.bridge && !modal?.modal && pinged) provenance = await readPing(pinged, state);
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
      const { text, said } = statusText(state, { comm: exchange.comm, helper, modal, pending, late, fresh, told, outside,
        provenance });
      return success(text, state, [], said);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_inspect",
    title: "Snapshot",
    description: "Snapshot of the current window (the main window, or the open dialog or menu) or, with "
      + "windows \"all\", of every shown one (the Python editor has its own), with Property Editor rows and "
      + "selection_token; screenshot adds a PNG.",
    input: {
      windows: z.enum(["current", "all"]).default("current"),
      window_id: windowId.optional(),
      root: ref.optional().describe("only its subtree"),
      interactive: z.boolean().default(true).describe("false: static texts too"),
      max: z.number().int().min(1).optional(),
      screenshot: z.boolean().default(false),
      max_size: maxSize,
    },
    output: out.snapshot,
    annotations: { readOnlyHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      const request: JsonObject = { op: "snapshot", windows: args.windows, interactive: args.interactive };
      if (args.window_id !== undefined) request.window = args.window_id;
      if (args.root !== undefined) request.root = args.root;
      if (args.max !== undefined) request.max = args.max;
      if (!args.screenshot) {
        const result = await uiQt(request, call);
        return successOutline(outline(result), result);
      }
      const { result, png } = await captured(request, args.max_size, call);
      result.image = { width: png.width, height: png.height };
      return successOutline(`${outline(result)}\nImage ${png.width}x${png.height} of the current window.`, result, [png]);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_screenshot",
    title: "Screenshot",
    description: "A PNG of 'main' (the current window), 'chat' (the chat dock), '2d' / '3d' (the main window "
      + "once that view drew a fresh frame; view_rect). For the capture only, '2d' shows the 2D Pattern Window tab "
      + "(fit: zoom to all patterns, which stays), '3d' seam lines, springs and Edit Sewing.",
    input: {
      view: z.enum(["main", "chat", "2d", "3d"]).default("main"),
      fit: z.boolean().default(false),
      max_size: maxSize,
    },
    output: out.screenshot,
    // '2d' switches the tab, fit zooms, '3d' changes the display for a moment.
    annotations: { readOnlyHint: false, destructiveHint: false, idempotentHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      if (args.view === "main") return shootMain(kit, args.max_size, call);
      if (args.view === "chat") return shootChat(kit, call);
      const view = args.view;
      const shoot = async (): Promise<CallToolResult> => {
        const { x, y, w, h, windowWidth, windowHeight, token } = await viewBounds(kit, view, call, () => { untouched = true; });
        if (view === "2d" && args.fit) await focus({ op: "fit_all" }, call);
        await freshFrame(kit, token, call);
        // The capture itself ends this server's hold on the display (the host puts it back).
        const { result: answer, png } = await captured({ op: "inspect", end_display_lease: true }, args.max_size, call);
        ended = leaseEnd(answer.display_restored);
        const result = withoutKeys(answer, "display_restored");
        // Fractions of the window, which the image shows whole: one unit with points and rectangles.
        const f = (v: number, d: number): number => Math.round((v / Math.max(d, 1)) * 1000) / 1000;
        const structured: JsonObject = {
          view, window_id: result.window_id ?? null,
          image: { width: png.width, height: png.height },
          view_rect: [f(x, windowWidth), f(y, windowHeight), f(w, windowWidth), f(h, windowHeight)],
        };
        return success(`${view.toUpperCase()} view in the main window, image ${png.width}x${png.height}.`, structured, [png]);
      };
      let untouched = false;
      // What the capture's own end of the hold answered: undefined when it did not run.
      let ended: string | null | undefined;
      let problem: string | null = null;
      const told = (why: string): void => { problem = why; };
      const said = (): string => `the display could not be put back (${String(problem)}); `
        + (view === "3d" ? "seam lines, seam springs or the Edit Sewing tool may still be on: check with drapix_actions"
          : "the 2D Pattern Window tab may still be shown in place of the one before");
      const restore = (): Promise<string | null> =>
        untouched ? Promise.resolve(null) : ended !== undefined ? Promise.resolve(ended) : restoreDisplay();
      let result: CallToolResult;
      try {
        result = await display.guard(shoot, restore, told);
      } catch (e) {
        if (!problem) throw e;
        process.stderr.write(`sarnet-mcp: the 3D display could not be put back: ${String(problem)}\n`);
        // A cancelled call's answer is never read: the next result tells it.
        if (call.signal.aborted) notices.push(`After a cancelled ${view.toUpperCase()} screenshot, ${said()}.`);
        throw new ToolFailure(`${e instanceof Error ? e.message : String(e)} Also, ${said()}.`);
      }
      if (problem) {
        if (call.signal.aborted) notices.push(`After a cancelled ${view.toUpperCase()} screenshot, ${said()}.`);
        throw new ToolFailure(`The ${view.toUpperCase()} view was captured, but ${said()}.`);
      }
      return result;
    }),
  }));

  return tools;
}
