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
import { ref, type ToolKit } from "./tool_kit.js";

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
    title: "Rows of a list, tree or table; text of a text box",
    description: "Works with a list, tree or table from drapix_inspect (ref of the view or of a row): 'find' a row by "
      + "text (in column, a title) or a tree row by path (\"Front/Dart_1\"), shown or not, without listing the others; "
      + "'rows' lists rows first..first+count; on a row's ref: select, add_to_selection, expand, collapse, scroll_to, "
      + "activate (double click), check, uncheck, edit (column, value: through the view's own editor, committed as Enter). "
      + "On a text box's ref: 'read' (offset, max) and 'append' (text). Actions answer with their effect.",
    input: {
      ref,
      action: z.enum(["find", "rows", ...rowActions, "read", "append"]),
      text: z.string().max(100000).optional().describe("find: the row's text; append: the text to add"),
      column: z.union([z.string(), z.number().int().min(0)]).optional().describe("find, edit: a column's title"),
      path: z.string().optional().describe("find in a tree: names from the top, joined by /"),
      value: z.union([z.string(), z.number()]).optional().describe("edit: the cell's new value"),
      first: z.number().int().min(0).optional().describe("rows, read: where to start"),
      count: z.number().int().min(1).max(50).optional().describe("rows: how many"),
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
    title: "Drag one element onto another",
    description: "Drags an element (a list row's ref) onto another element's ref, at point ([x, y] fractions of the "
      + "target's rect, default its centre), through Qt's own drag and drop, so the target's drop handler runs as for "
      + "a user (a fabric onto a pattern in the 2D canvas). Answers with the effect; judge the drop by what changed.",
    input: {
      ref,
      to: ref.describe("the element to drop on"),
      point: z.tuple([z.number().min(0).max(1), z.number().min(0).max(1)]).optional(),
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
    title: "Answer a file, colour or progress dialog",
    description: "Answers the dialogs Qt draws for Drapix: 'file' names a path (and filter, a file type it offers) to the "
      + "open file dialog, which is filled as a user fills it and accepted; the answer is the path the dialog accepted, "
      + "or the question it asked instead, and any dialog the bridge answered by itself afterwards. 'colour' sets the "
      + "colour dialog to #rrggbb and accepts it. 'progress' reads the progress dialog; 'wait' waits until it closes "
      + "(at most timeout_s, progress notified); 'cancel' cancels it. A platform-native dialog is refused: use "
      + "drapix_outside.",
    input: {
      action: z.enum(["file", "colour", "progress", "wait", "cancel"]),
      path: z.string().optional().describe("file: an absolute path"),
      filter: z.string().optional().describe("file: one of the dialog's file types, e.g. \"OBJ Mesh (*.obj)\""),
      colour: z.string().regex(/^#[0-9a-fA-F]{6}$/).optional(),
      timeout_s: z.number().min(1).max(600).default(60).describe("wait: at most this long"),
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
