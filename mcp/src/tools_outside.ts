// Acting on Drapix from outside its process, through the accessibility helper.
import { z } from "zod";
import { withoutKeys } from "./calls.js";
import type { JsonObject } from "./exchange.js";
import { capturePath, discardCapture } from "./images.js";
import { runHelper } from "./outside.js";
import { defineTool, type ServedTool } from "./registry.js";
import { success } from "./results.js";
import * as out from "./schemas.js";
import type { ToolKit } from "./tool_kit.js";

export function outsideTools(kit: ToolKit): ServedTool[] {
  const { options: { helper }, run } = kit;
  const tools: ServedTool[] = [];

  tools.push(defineTool({
    name: "drapix_outside",
    title: "From outside",
    description: "The accessibility helper, from outside, for when the bridge does not answer: "
      + "'availability' (permissions, Drapix running), 'plugin' (Sarnet in the Plug-In menu, starting the bridge), "
      + "'layout' (3D / 2D window layout), 'dialog' (the open dialog, its text recognised).",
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

  return tools;
}
