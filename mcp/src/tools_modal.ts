// Answering modal dialogs, and arranging the main window for recording.
import { z } from "zod";
import { type Json, type JsonObject, type ModalInfo, describeDialog, plainDialogText, sleep } from "./exchange.js";
import { defineTool, type ServedTool } from "./registry.js";
import { bridgeResult, isObject, success, ToolFailure } from "./results.js";
import * as out from "./schemas.js";
import { type ToolKit, windowId } from "./tool_kit.js";

// Long because it lists the family's tools, one definition each.
export function modalTools(kit: ToolKit): ServedTool[] {
  const { options: { exchange }, run, uiQt } = kit;
  const tools: ServedTool[] = [];

  tools.push(defineTool({
    name: "drapix_modal",
    title: "Modal dialog",
    description: "Without button: the active modal dialog (title, text, buttons, window_id) or none. With "
      + "button: presses it, in the dialog window_id names only. Works while Drapix is blocked; a request the dialog "
      + "held answers in late_reply.",
    input: {
      button: z.string().min(1).optional(),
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
        // The dialog in words, its title, text, buttons and window_id not again in the JSON.
        if (result.modal !== true) return success("No modal dialog is open.", result);
        return success(`${describeDialog(result as unknown as ModalInfo)}.`, result, [], ["title", "text", "buttons", "window_id"]);
      }
      const structured: JsonObject = { ...result };
      // A request that waited on the dialog usually answers at once.
      for (let k = 0; exchange.pending && k < 40 && !call.signal.aborted; k += 1) await sleep(50);
      const late = exchange.takeLateReply();
      if (late) structured.late_reply = { id: late.id, type: late.type, reply: late.reply as unknown as Json };
      return success(`Pressed ${args.button ?? ""}.${late ? ` Request ${late.id} (${late.type}) answered: late_reply holds the reply.` : ""}`,
        structured);
    }),
  }));

  tools.push(defineTool({
    name: "drapix_layout",
    title: "Recording layout",
    description: "'recording_on': only the 2D and 3D views, side by side, full screen (a Property Editor "
      + "shown meanwhile hides after 30 s); 'recording_off' puts all back; 'remove_custom_view' deletes the newest "
      + "custom view if there are count and the newest is called name.",
    input: {
      action: z.enum(["recording_on", "recording_off", "remove_custom_view"]),
      count: z.number().int().min(1).optional(),
      name: z.string().min(1).optional(),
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

  return tools;
}
