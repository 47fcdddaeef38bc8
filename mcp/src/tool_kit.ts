// What every tool family is given: the calls they share and the pieces of
// input schema several tools use.
import { z } from "zod";
import { makeCalls, type ToolOptions } from "./calls.js";
import { DisplayGuard, restoreWithin } from "./display.js";
import { DEFAULT_MAX_SIZE } from "./images.js";
import { ToolFailure } from "./results.js";

// What a ref, a label, a point or max_size means is said once, in the
// server's instructions: each schema says only its shape.
export const point = z.array(z.number().min(0).max(1)).length(2);
export const maxSize = z.number().int().min(64).max(8192).default(DEFAULT_MAX_SIZE);
export const windowId = z.number().int().positive();
export const ref = z.string().regex(/^e[0-9]+$/);

/** How an action names its element: a ref, or a label narrowed by section and window. */
export const target = {
  ref: ref.optional(),
  label: z.string().min(1).optional(),
  section: z.string().optional(),
  window_id: windowId.optional(),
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
