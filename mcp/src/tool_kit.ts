// What every tool family is given: the calls they share and the pieces of
// input schema several tools use.
import { z } from "zod";
import { makeCalls, type ToolOptions } from "./calls.js";
import { DisplayGuard, restoreWithin } from "./display.js";
import { DEFAULT_MAX_SIZE } from "./images.js";

export const point = z.tuple([z.number().min(0).max(1), z.number().min(0).max(1)])
  .describe("[x, y] as fractions (0..1) of the current window's frame, e.g. read off a screenshot");
export const maxSize = z.number().int().min(64).max(8192).default(DEFAULT_MAX_SIZE)
  .describe("longest side of the returned image in pixels");
export const windowId = z.number().int().positive();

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
