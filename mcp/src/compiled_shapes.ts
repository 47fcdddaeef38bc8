// zod's compiler for the shapes checked on every call: a shape is turned
// into generated code on its first use (a few ms, once) and checks a value
// in about a third of the time. A value the generated code refuses goes
// through zod's own parser, so verdicts, issues and parsed data are zod's.
// Only the checks of arguments and results use it; the JSON-RPC message
// check in stdio.ts and the SDK's own shapes stay as they are (see README).
import { z } from "zod";

const made = new WeakMap<z.ZodType, z.ZodType>();

/** The shape compiled by zod, made on first use. */
export function compiled<Shape extends z.ZodType>(shape: Shape): Shape {
  let fast = made.get(shape) as Shape | undefined;
  if (!fast) {
    fast = z.compile(shape);
    made.set(shape, fast);
  }
  return fast;
}

/**
 * zod's issues with a value its shape refuses; none when it fits. The check
 * only reads the value (a parse builds a copy of it); the issues come from
 * zod's parse.
 */
export function shapeIssues(shape: z.ZodType, value: unknown): readonly z.core.$ZodIssue[] {
  if (compiled(shape).validate(value)) return [];
  const parsed = shape.safeParse(value);
  return parsed.success ? [] : parsed.error.issues;
}
