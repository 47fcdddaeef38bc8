// Every library's refusal shape becomes a tool error with the library's own
// message; successes are structured content plus a short text.
import type { CallToolResult } from "@modelcontextprotocol/sdk/types.js";
import { WATCH_TIMEOUT, type BridgeReply, type Json, type JsonObject } from "./exchange.js";
import type { Png } from "./images.js";
import { shapeIssues } from "./compiled_shapes.js";
import { describeIssues } from "./registry.js";
import { isUiQtOp, uiQtResults } from "./ui_qt_results.js";

/** Thrown inside a tool: the call answers isError with this message. */
export class ToolFailure extends Error {}
/** A refusal because a dialog is open, given before the probe changed anything. */
export class DialogInTheWay extends ToolFailure {}

export function isObject(value: Json | undefined): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The focus probe's refusal whenever a modal dialog is open, among other causes.
export const MAIN_THREAD_REQUIRED = "Main-thread visible canvas without modal required";
export const MODAL_BLOCKS_VIEWPORT = "Modal blocks viewport event";
/** ui_qt's refusal when no window is Drapix's main window (a host that is not Drapix gives it too). */
export const MAIN_WINDOW_NOT_OPEN = "Drapix's main window is not open.";
export const NO_VISIBLE_3D_VIEW = "Visible 3D viewport and sewing/thread display actions required";

// Up to this size the text carries the result as JSON, for clients that read
// no structured content; a larger one is never cut, but named.
const MAX_TEXT_JSON = 100 * 1024;

/**
 * A result whose text is its short summary and then the result as compact JSON, without the keys
 * `said` names (the summary states them in full): each fact once, never more than the result holds.
 */
export function success(text: string, structured: JsonObject, images: Png[] = [], said: string[] = []): CallToolResult {
  const shown = said.length ? Object.fromEntries(Object.entries(structured).filter(([k]) => !said.includes(k))) : structured;
  const json = JSON.stringify(shown);
  const whole = Object.keys(shown).length === 0 ? text : json.length <= MAX_TEXT_JSON ? `${text}\n${json}`
    : `${text}\n(The whole result, ${json.length} characters of JSON, is in this result's structuredContent.)`;
  return {
    content: [
      { type: "text", text: whole },
      ...images.map((png) => ({ type: "image" as const, data: png.data, mimeType: "image/png" })),
    ],
    structuredContent: structured,
  };
}

/**
 * A result whose text is complete on its own (the element model's outlines carry every ref, state
 * and rectangle), so the JSON is only in structuredContent: an agent's context holds it once.
 */
export function successOutline(text: string, structured: JsonObject, images: Png[] = []): CallToolResult {
  return {
    content: [
      { type: "text", text },
      ...images.map((png) => ({ type: "image" as const, data: png.data, mimeType: "image/png" })),
    ],
    structuredContent: structured,
  };
}

export function failure(message: string): CallToolResult {
  return { content: [{ type: "text", text: message }], isError: true };
}

/** The handler's or the bridge's {"status": "error", "message"} is a failure. */
export function bridgeResult(reply: BridgeReply): Json {
  // The bridge answered, so it runs: its dialog watch missed its turn because
  // Drapix's main thread is busy, which its own words would call a broken start.
  if (reply.status !== "ok" && reply.message?.includes(WATCH_TIMEOUT)) {
    throw new ToolFailure("Drapix is busy: its main thread did not give the dialog watch a turn in time, so nothing "
      + "was read or pressed. Try again in a moment; drapix_status says whether a request of an agent is still running.");
  }
  if (reply.status !== "ok") throw new ToolFailure(reply.message ?? "Drapix's bridge answered with an error.");
  return reply.result ?? null;
}

/** sarnet_ui_qt answers {"error": message} and nothing else when it refuses. */
export function uiQtResult(reply: BridgeReply): JsonObject {
  const result = bridgeResult(reply);
  if (!isObject(result)) throw new ToolFailure("Drapix's UI library gave an answer that is not an object.");
  if (typeof result.error === "string") throw new ToolFailure(result.error);
  return result;
}

/** The viewport probe: {"ok": false, "error", "write_uncertain"}. */
export function viewportResult(reply: BridgeReply): JsonObject {
  const result = bridgeResult(reply);
  if (!isObject(result)) throw new ToolFailure("Drapix's viewport probe gave an answer that is not an object.");
  if (result.ok !== true) {
    const error = typeof result.error === "string" ? result.error : "The viewport probe refused.";
    throw new ToolFailure(result.write_uncertain === true
      ? `${error} (some input already reached Drapix; inspect before trying again)` : error);
  }
  return result;
}

/** The focus probe: {"status": "blocked", "reason"}. */
export function focusResult(reply: BridgeReply): JsonObject {
  const result = bridgeResult(reply);
  if (!isObject(result)) throw new ToolFailure("Drapix's focus probe gave an answer that is not an object.");
  if (result.status === "blocked") {
    const reason = typeof result.reason === "string" ? result.reason : "The focus probe refused.";
    const actions = Array.isArray(result.actions) ? ` (${result.actions.join(", ")})` : "";
    throw new ToolFailure(reason + actions);
  }
  return result;
}

/** A ui_qt success that breaks its written shape (ui_qt_results.ts) is Sarnet's own fault, said as one. */
export function checkedUiQt(params: JsonObject, result: JsonObject): JsonObject {
  const op = params.op === "target_window" ? params.window_op : params.op;
  if (!isUiQtOp(op)) return result;
  const issues = shapeIssues(uiQtResults[op], result);
  if (issues.length) {
    throw new ToolFailure(`Drapix's UI library answered "${op}" with a result that does not match its written shape `
      + `(${describeIssues(issues, [])}), so this server does not read it; the operation may have acted. `
      + "This is a fault of Sarnet, not of the request.");
  }
  return result;
}
