// The tools: one per user intention, each a thin mapping onto what the
// handler module and the libraries already do.
import type { ToolOptions } from "./calls.js";
import type { ServedTool } from "./registry.js";
import { makeKit } from "./tool_kit.js";
import { actionTools } from "./tools_actions.js";
import { modalTools } from "./tools_modal.js";
import { outsideTools } from "./tools_outside.js";
import { propertyTools } from "./tools_properties.js";
import { viewTools } from "./tools_view.js";
import { widgetTools } from "./tools_widgets.js";

export interface Served {
  tools: ServedTool[];
  /** Waits for running 3D screenshots and their restores, at most ms. */
  settle(ms: number): Promise<void>;
}

export function registerTools(options: ToolOptions): Served {
  const kit = makeKit(options);
  // In the order tools/list gives them.
  const tools: ServedTool[] = [
    ...viewTools(kit),
    ...propertyTools(kit),
    ...actionTools(kit),
    ...widgetTools(kit),
    ...modalTools(kit),
    ...outsideTools(kit),
  ];
  return { tools, settle: (ms) => kit.display.settle(ms) };
}
