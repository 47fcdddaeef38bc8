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

  return tools;
}
