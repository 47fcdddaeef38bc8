// What every tool call shares: its time budget and progress, errors as tool
// errors, the news of meanwhile appended to its result, and the requests to
// the libraries with a dialog named wherever one is in the way.
import type { CallToolResult } from "@modelcontextprotocol/sdk/types.js";
import { answerJson, type AutomaticAnswers, describeAnswer } from "./answers.js";
import {
  type BridgeReply, type Call, type Exchange, ExchangeRefusal, type Json, type JsonObject, describeDialog,
} from "./exchange.js";
import { capturePath, discardCapture, type Png, takeCapture } from "./images.js";
import type { Extra } from "./registry.js";
import { callMarks } from "./timing.js";
import {
  bridgeResult, checkedUiQt, DialogInTheWay, failure, focusResult, isObject, MAIN_THREAD_REQUIRED, MAIN_WINDOW_NOT_OPEN,
  MODAL_BLOCKS_VIEWPORT, ToolFailure, uiQtResult, viewportResult,
} from "./results.js";
import type { UiQtOp, UiQtResult } from "./ui_qt_results.js";

export interface ToolOptions {
  exchange: Exchange;
  answers: AutomaticAnswers;
  helper: string;
  timeoutMs: number;
  /** Aborted when the server shuts down: every running call ends. */
  stopping: AbortSignal;
}

const PROGRESS_MS = 400;

/** A ui_qt request; typed by its "op" where that is written as a literal. */
export interface UiQt {
  <Op extends UiQtOp>(params: JsonObject & { op: Op }, call: Call): Promise<UiQtResult<Op>>;
  (params: JsonObject, call: Call): Promise<JsonObject>;
}

export function withoutKeys(object: JsonObject, ...keys: string[]): JsonObject {
  const copy: JsonObject = { ...object };
  for (const key of keys) delete copy[key];
  return copy;
}

// Long because it is the closure every call shares (the notices and
// cancellations of meanwhile): each of its members is a short function.
export function makeCalls(options: ToolOptions) {
  const { exchange, answers, timeoutMs, stopping } = options;
  // What went wrong after a call had already ended, for the next result.
  const notices: string[] = [];
  // Deferred work Drapix cancelled at its turn (press, key, pointer steps), each told once.
  const toldCancellations = new Set<string>();
  const noteCancellations = (list: Json | undefined): string[] => {
    const fresh: string[] = [];
    for (const c of Array.isArray(list) ? list : []) {
      if (!isObject(c) || typeof c.message !== "string") continue;
      const key = `${String(c.seq)}@${String(c.at)}`;
      if (toldCancellations.has(key)) continue;
      toldCancellations.add(key);
      fresh.push(`Drapix cancelled earlier work at its turn: ${c.message}.`);
    }
    return fresh;
  };

  /** One tool body with its time budget, progress every 0.4 s, errors as tool errors and the news of meanwhile. */
  const run = async (extra: Extra, body: (call: Call) => Promise<CallToolResult>): Promise<CallToolResult> => {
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
    const call: Call = { signal: AbortSignal.any([extra.signal, stopping]), deadline: Date.now() + timeoutMs,
      say: (s) => { status = s; }, marks: callMarks.get(extra) };
    let result: CallToolResult;
    try {
      result = await body(call);
    } catch (e) {
      result = failure(e instanceof ToolFailure || e instanceof ExchangeRefusal ? e.message
        : `Unexpected failure in the Sarnet MCP server: ${e instanceof Error ? e.message : String(e)}`);
    } finally {
      if (tick) clearInterval(tick);
      exchange.callEnded(call, extra.requestId);
    }
    // A cancelled call's result is never sent: its news waits for the next one.
    return call.signal.aborted ? result : withNews(result);
  };

  /** Appends the bridge's automatic answers and the notices not reported yet. */
  const withNews = (result: CallToolResult): CallToolResult => {
    const fresh = answers.takeNew();
    // A reply that came after its call ended (a cancelled one included) is news too.
    const told = [...notices.splice(0), ...exchange.lateNews().map((late) =>
      // The client may cancel after the result reached it, which cannot be told apart here.
      `Request ${late.id} (${late.type}) answered as its call was cancelled or after it ended; if its result did not `
      + `reach you, drapix_status returns the reply.`)];
    if (fresh.length === 0 && told.length === 0) return result;
    const lines = [...fresh.map((a) => `${describeAnswer(a)}.`), ...told];
    const first = result.content[0];
    const text = first?.type === "text" ? `${first.text}\n${lines.join("\n")}` : lines.join("\n");
    const content = first?.type === "text" ? [{ type: "text" as const, text }, ...result.content.slice(1)]
      : [{ type: "text" as const, text }, ...result.content];
    if (result.isError || !result.structuredContent) return { ...result, content };
    const structured = { ...result.structuredContent };
    if (fresh.length) structured.automatic_answers = fresh.map(answerJson);
    if (told.length) structured.notices = told;
    return { ...result, content, structuredContent: structured };
  };

  /** The open dialog, named with how to answer it; null when none is open or the bridge cannot tell. */
  const openDialog = async (call: Call, unless?: (title: string) => boolean): Promise<string | null> => {
    try {
      const info = await exchange.modalInfo(call);
      return info.modal && !unless?.(info.title ?? "") ? describeDialog(info) : null;
    } catch {
      return null;
    }
  };

  const host = (type: string, params: JsonObject, call: Call): Promise<BridgeReply> =>
    exchange.send(type, params, call);
  /** What to tell of a host whose windows are shown but are not Drapix's; null when it shows none. */
  const otherHostWindow = async (call: Call): Promise<string | null> => {
    try {
      const seen = uiQtResult(await host("ui_qt", { op: "snapshot", max: 1 }, call));
      return `This host shows the window "${String(seen.title)}" but no Drapix main window: it is not Drapix, so `
        + "it has no Drapix Property Editor, commands of Drapix's main window, or garment canvases. drapix_inspect "
        + "lists its elements; drapix_press, drapix_set_field and drapix_type act on them.";
    } catch {
      return null;
    }
  };
  const uiQt = (async (params: JsonObject, call: Call): Promise<JsonObject> => {
    try {
      const result = checkedUiQt(params, uiQtResult(await host("ui_qt", params, call)));
      // Any later success carries what was cancelled: it is news for this result.
      notices.push(...noteCancellations(result.cancelled));
      return result;
    } catch (e) {
      // "Resolve the Drapix dialog first." does not say which dialog, or how.
      if (e instanceof ToolFailure && /dialog/i.test(e.message)) {
        // Not when the refusal is about an element of that very dialog (disabled, say): its refs still work.
        const dialog = await openDialog(call, (title) => e.message.includes(`the dialog '${title}'`));
        if (dialog) throw new ToolFailure(`${e.message} ${dialog}; answer it with drapix_modal.`);
      }
      // A host that is not Drapix (Qt Designer, say) shows windows, none of them Drapix's.
      if (e instanceof ToolFailure && e.message === MAIN_WINDOW_NOT_OPEN) {
        const other = await otherHostWindow(call);
        if (other !== null) throw new ToolFailure(`${e.message} ${other}`);
      }
      throw e;
    }
  }) as UiQt;
  /** A probe's bare refusal for an open dialog (given before it changed anything), named with the dialog. */
  const probe = async (ask: () => Promise<JsonObject>, bare: string, so: string, call: Call): Promise<JsonObject> => {
    try {
      return await ask();
    } catch (e) {
      if (e instanceof ToolFailure && e.message === bare) {
        const dialog = await openDialog(call);
        if (dialog) throw new DialogInTheWay(`${dialog}, so ${so}; answer it with drapix_modal first.`);
      }
      throw e;
    }
  };
  /** What to tell when the host is not Drapix at all (its windows shown, none Drapix's main window); else null. */
  const notDrapix = async (call: Call): Promise<string | null> => {
    try {
      const seen = bridgeResult(await host("ui_qt", { op: "window_identity" }, call));
      return isObject(seen) && seen.error === MAIN_WINDOW_NOT_OPEN ? await otherHostWindow(call) : null;
    } catch {
      return null;
    }
  };
  const focus = async (params: JsonObject, call: Call): Promise<JsonObject> => {
    try {
      return await probe(async () => focusResult(await host("focus_2d", params, call)), MAIN_THREAD_REQUIRED,
        "Drapix's canvases cannot be used or captured now", call);
    } catch (e) {
      // The probe's own words ("Unique visible 2D canvas required") do not say that there is no Drapix here.
      if (e instanceof ToolFailure && !(e instanceof DialogInTheWay)) {
        const other = await notDrapix(call);
        if (other !== null) throw new ToolFailure(`${e.message}. ${other}`);
      }
      throw e;
    }
  };
  const viewport = (params: JsonObject, call: Call): Promise<JsonObject> =>
    probe(async () => viewportResult(await host("viewport_event", params, call)), MODAL_BLOCKS_VIEWPORT,
      "nothing was sent to Drapix's canvas", call);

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

  return { notices, run, openDialog, host, uiQt, focus, viewport, captured };
}
