// The widget kinds beyond buttons and fields: rows of lists, trees and
// tables, text boxes, drag and drop, and the dialogs Qt draws for files,
// colours and long work (or the platform's own, which only the accessibility
// helper reaches).
import { z } from "zod";
import type { Call, Json, JsonObject } from "./exchange.js";
import { defineTool, type ServedTool } from "./registry.js";
import { elementLine, withEffect } from "./elements.js";
import { isObject, success, successOutline, ToolFailure } from "./results.js";
import * as out from "./schemas.js";
import { point, ref, type ToolKit } from "./tool_kit.js";

const sleep = (ms: number): Promise<void> => new Promise((resolve) => setTimeout(resolve, ms));

const rowActions = ["select", "add_to_selection", "expand", "collapse", "scroll_to", "activate", "check", "uncheck",
  "edit"] as const;

/** The platform's own dialog, which Qt draws nothing of: where to go instead. */
function nativeHint(message: string): string {
  return /platform's own/.test(message)
    ? `${message} Use drapix_outside (the accessibility helper): it reads and presses the platform's dialogs.`
    : message;
}

// Long because it lists the family's tools, one definition each.
export function widgetTools(kit: ToolKit): ServedTool[] {
  const { run, uiQt, openDialog } = kit;
  const tools: ServedTool[] = [];

  tools.push(defineTool({
    name: "drapix_view",
    title: "Views and text boxes",
    description: "Lists, trees, tables, by the view's or a row's ref: 'find' a row by text (in column) or "
      + "tree path (\"Front/Dart_1\"), shown or not; 'rows' first..first+count; on a row select, add_to_selection, "
      + "expand, collapse, scroll_to, activate (double click), check, uncheck, edit (column, value). Text boxes: "
      + "'read' 20,000 characters from first, 'append' text.",
    input: {
      ref,
      action: z.enum(["find", "rows", ...rowActions, "read", "append"]),
      text: z.string().max(100000).optional(),
      column: z.union([z.string(), z.number().int().min(0)]).optional(),
      path: z.string().optional(),
      value: z.union([z.string(), z.number()]).optional(),
      first: z.number().int().min(0).optional(),
      count: z.number().int().min(1).max(50).optional(),
    },
    output: out.acted,
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      if (args.action === "find") {
        const request: JsonObject = { op: "find_row", ref: args.ref };
        if (args.path !== undefined) request.path = args.path;
        else if (args.text !== undefined) request.text = args.text;
        else throw new ToolFailure("find needs text (and column) or path.");
        if (args.column !== undefined) request.column = args.column;
        const found = await uiQt(request, call);
        const row = isObject(found.row) ? found.row : {};
        return successOutline(`${elementLine(row)} (of ${String(found.rows)} rows)`, { ref: String(row.ref ?? ""), effect: {}, ...found });
      }
      if (args.action === "rows") {
        const page = await uiQt({ op: "view_rows", ref: args.ref, first: args.first ?? 0, count: args.count ?? 20 }, call);
        const listed = Array.isArray(page.listed) ? page.listed.filter(isObject) : [];
        return successOutline([`${listed.length} of ${String(page.rows)} rows from ${String(page.first)}:`,
          ...listed.map((r) => elementLine(r))].join("\n"), { ref: args.ref, effect: {}, ...page });
      }
      if (args.action === "read") {
        const read = await uiQt({ op: "read_text", ref: args.ref, offset: args.first ?? 0, max: 20000 }, call);
        return success(`${String(read.length)} characters${read.truncated === true ? " (more after these)" : ""}:`,
          { ref: args.ref, effect: {}, ...read });
      }
      const request: JsonObject = { op: "act", do: args.action, ref: args.ref };
      if (args.action === "append") {
        if (args.text === undefined) throw new ToolFailure("append needs text.");
        request.text = args.text;
      }
      if (args.action === "edit") {
        if (args.value === undefined) throw new ToolFailure("edit needs value (and column).");
        request.value = args.value;
        if (args.column !== undefined) request.column = args.column;
      }
      return withEffect(uiQt, request, call, (answer) => `${args.action} ${String(answer.ref)}`
        + `${answer.label === undefined ? "" : ` "${String(answer.label)}"`}`
        + `${answer.value === undefined ? "" : ` = ${JSON.stringify(answer.value)} (read back)`}`
        + `${Array.isArray(answer.states) && answer.states.length ? ` [${answer.states.join(", ")}]` : ""}`
        + `${typeof answer.uncertain === "string" ? `; ${answer.uncertain}` : ""}.`);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_drag",
    title: "Drag and drop",
    description: "Drags an element (a list row) onto to, at point (fractions of to's rect; default its "
      + "centre), by Qt's drag and drop as a user does (a fabric onto a pattern in the 2D canvas). Judge by the effect.",
    input: {
      ref,
      to: ref,
      point: point.optional(),
    },
    output: out.acted,
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, (call) => {
      const request: JsonObject = { op: "act", do: "drag", ref: args.ref, to: args.to };
      if (args.point) request.point = args.point;
      return withEffect(uiQt, request, call, () => `Dragged ${args.ref} onto ${args.to}.`);
    }),
  }));

  /** The outcome of the dialog after `after`, once it finished; then what is open, if anything, once it settled. */
  async function settled(after: number, title: string, windowId: Json | undefined, call: Call)
    : Promise<{ outcome: JsonObject | null; open: string | null }> {
    let outcome: JsonObject | null = null;
    // Accepting may ask a question first (replace the file?): that is an answer too.
    for (const end = Math.min(call.deadline, Date.now() + 5000); Date.now() < end && !call.signal.aborted;) {
      const seen = await uiQt({ op: "dialog_outcome", after }, call);
      const list = Array.isArray(seen.outcomes) ? seen.outcomes.filter(isObject) : [];
      outcome = list.find((o) => o.title === title) ?? null;
      if (outcome) break;
      const now = await uiQt({ op: "snapshot", max: 1 }, call);
      // By window: the question often has the dialog's own title ("Export").
      const another = windowId === undefined ? now.title !== title : now.window_id !== windowId;
      if (now.modal === true && another) return { outcome: null, open: String(now.title) };
      await sleep(50);
    }
    // The bridge answers some dialogs by itself within a watch tick or two: wait for them.
    let open: string | null = null;
    for (const end = Math.min(call.deadline, Date.now() + 1500); Date.now() < end;) {
      const now = await uiQt({ op: "snapshot", max: 1 }, call);
      open = now.modal === true ? String(now.title) : null;
      if (!open) break;
      await sleep(100);
    }
    return { outcome, open };
  }

  tools.push(defineTool({
    name: "drapix_dialog",
    title: "Qt dialogs",
    description: "Qt-drawn dialogs: 'file' fills the file dialog with path (filter: one of its types) and "
      + "accepts, answering the path accepted or the question asked; 'colour' sets #rrggbb and accepts; 'progress' "
      + "reads the progress dialog, 'wait' waits until it closes (timeout_s at most), 'cancel' cancels it.",
    input: {
      action: z.enum(["file", "colour", "progress", "wait", "cancel"]),
      path: z.string().optional().describe("absolute"),
      filter: z.string().optional(),
      colour: z.string().regex(/^#[0-9a-fA-F]{6}$/).optional(),
      timeout_s: z.number().min(1).max(600).default(60),
    },
    output: out.libraryResult,
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
    run: (args, extra) => run(extra, async (call) => {
      try {
        if (args.action === "file" || args.action === "colour") {
          const before = await uiQt({ op: "dialog_outcome" }, call);
          const last = Array.isArray(before.outcomes) ? before.outcomes.filter(isObject).map((o) => Number(o.seq)) : [];
          const after = last.length ? Math.max(...last) : 0;
          let queued: JsonObject;
          if (args.action === "file") {
            if (!args.path) throw new ToolFailure("file needs path.");
            const request: JsonObject = { op: "file_dialog", path: args.path };
            if (args.filter !== undefined) request.filter = args.filter;
            queued = await uiQt(request, call);
          } else {
            if (!args.colour) throw new ToolFailure("colour needs colour.");
            queued = await uiQt({ op: "colour_dialog", colour: args.colour.toLowerCase() }, call);
          }
          const title = String(queued.dialog);
          const { outcome, open } = await settled(after, title, queued.window_id, call);
          // The question itself (replace the file?), not only its title, which may be the dialog's.
          const asked = outcome === null ? await openDialog(call) : null;
          const said = outcome === null ? `"${title}" has not closed: `
            + (asked ? `${asked}; answer it with drapix_modal.` : `it asks "${open ?? title}" first; answer that.`)
            : outcome.accepted !== true ? `"${title}" closed without accepting.`
              : `"${title}" accepted ${String(outcome.path ?? outcome.colour)}.`;
          return success(`${said}${outcome && open ? ` Now open: "${open}".` : ""}`,
            { dialog: title, outcome: outcome ?? null, open: open ?? null });
        }
        if (args.action === "cancel") {
          const read = await uiQt({ op: "progress_dialog", cancel: true }, call);
          for (const end = Math.min(call.deadline, Date.now() + 5000); Date.now() < end;) {
            if ((await uiQt({ op: "progress_dialog" }, call)).open !== true) break;
            await sleep(50);
          }
          return success(`Cancelled "${String(read.title)}" at ${String(read.percent ?? read.value)} %.`, read);
        }
        let read = await uiQt({ op: "progress_dialog" }, call);
        if (args.action === "wait") {
          const title = String(read.title ?? "");
          for (const end = Math.min(call.deadline, Date.now() + args.timeout_s * 1000); read.open === true;) {
            call.say(`${title}: ${read.percent === null ? "busy" : `${String(read.percent)} %`}`);
            if (Date.now() >= end) {
              return success(`"${title}" is still running after ${args.timeout_s} s, at ${String(read.percent)} %.`, read);
            }
            await sleep(200);
            read = await uiQt({ op: "progress_dialog" }, call);
          }
          const now = await uiQt({ op: "snapshot", max: 1 }, call);
          const next = now.modal === true ? ` Now open: "${String(now.title)}".` : "";
          return success(`${title ? `"${title}" closed.` : "No progress dialog is open."}${next}`,
            { ...read, now_open: now.modal === true ? String(now.title) : null });
        }
        return success(read.open === true ? `"${String(read.title)}": ${String(read.label)} ${String(read.percent)} %.`
          : "No progress dialog is open.", read);
      } catch (e) {
        if (e instanceof ToolFailure) throw new ToolFailure(nativeHint(e.message));
        throw e;
      }
    }),
  }));

  return tools;
}
