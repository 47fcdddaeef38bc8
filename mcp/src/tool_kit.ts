// What every tool family is given: the calls they share and the pieces of
// input schema several tools use.
import { z } from "zod";
import { makeCalls, type ToolOptions } from "./calls.js";
import { DisplayGuard, restoreWithin } from "./display.js";
import { DEFAULT_MAX_SIZE } from "./images.js";
import { ToolFailure } from "./results.js";

export const point = z.tuple([z.number().min(0).max(1), z.number().min(0).max(1)])
  .describe("[x, y] as fractions (0..1) of the current window's frame, e.g. read off a screenshot");
export const maxSize = z.number().int().min(64).max(8192).default(DEFAULT_MAX_SIZE)
  .describe("longest side of the returned image in pixels");
export const windowId = z.number().int().positive();
export const ref = z.string().regex(/^e[0-9]+$/).describe("an element's ref from drapix_inspect or an action's answer, e.g. e12");

/** How an action names its element: a ref, or a label narrowed by section and window. */
export const target = {
  ref: ref.optional(),
  label: z.string().min(1).optional().describe("the element's label, when exactly one reachable element has it"),
  section: z.string().optional().describe("with label: part of the element's section (dock, group, row section)"),
  window_id: windowId.optional().describe("with label: only that window"),
};

/** The act request's target keys from a tool's arguments. */
export function targetOf(args: { ref?: string; label?: string; section?: string; window_id?: number }): Record<string, string | number> {
  if (args.ref === undefined && args.label === undefined) throw new ToolFailure("Give ref (from drapix_inspect) or label.");
  const keys: Record<string, string | number> = {};
  if (args.ref !== undefined) keys.ref = args.ref;
  else if (args.label !== undefined) keys.label = args.label;
  if (args.section !== undefined) keys.section = args.section;
  if (args.window_id !== undefined) keys.window = args.window_id;
  return keys;
}

export type ToolKit = ReturnType<typeof makeCalls> & {
  options: ToolOptions;
  /** The 3D screenshot's display changes, put back however its call ends. */
  display: DisplayGuard;
  restoreDisplay(): Promise<string | null>;
};

export function makeKit(options: ToolOptions): ToolKit {
  const calls = makeCalls(options);
  const restoreDisplay = (): Promise<string | null> =>
    restoreWithin((own) => calls.focus({ op: "restore_display_3d" }, own));
  return { ...calls, options, display: new DisplayGuard(), restoreDisplay };
}
