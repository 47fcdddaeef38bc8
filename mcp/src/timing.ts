// Moments of one tool call on the monotonic clock every process here shares
// (process.hrtime), for the benchmark's breakdown of the MCP layer. Kept only
// with SARNET_MCP_TIMING=1; then each result carries them in its _meta.
import type { RequestId } from "@modelcontextprotocol/sdk/types.js";

export const TIMING_KEY = "sarnet/timing";
export const timingOn = process.env.SARNET_MCP_TIMING === "1";

/** Milliseconds on the monotonic clock. */
export function now(): number {
  return Number(process.hrtime.bigint()) / 1e6;
}

/** A call's moments by name: arrived, received, dispatched, written, replied, built, serialising. */
export type Marks = Record<string, number>;

const received = new Map<RequestId, [number, number]>();

/** The transport parsed a request line that had arrived at `arrived`. */
export function noteReceived(id: RequestId | undefined, arrived: number): void {
  if (timingOn && id !== undefined) received.set(id, [arrived, now()]);
}

/** A call's marks from its arrival on; undefined while timing is off. */
export function startMarks(id: RequestId): Marks | undefined {
  if (!timingOn) return undefined;
  const marks: Marks = { dispatched: now() };
  const at = received.get(id);
  received.delete(id);
  if (at !== undefined) [marks.arrived, marks.received] = at;
  return marks;
}

/** Each running call's marks, by the SDK's per-request object. */
export const callMarks = new WeakMap<object, Marks>();

/** The first time `name` happens in this call (the first request written, say). */
export function markFirst(marks: Marks | undefined, name: string): void {
  if (marks && marks[name] === undefined) marks[name] = now();
}

/** The last time `name` happens in this call (the last reply read, say). */
export function markLast(marks: Marks | undefined, name: string): void {
  if (marks) marks[name] = now();
}

/** The transport is about to serialise a result: its marks, if it carries them, get that moment. */
export function markSerialising(message: unknown): void {
  if (!timingOn) return;
  const marks = (message as { result?: { _meta?: Record<string, unknown> } }).result?._meta?.[TIMING_KEY];
  if (typeof marks === "object" && marks !== null) (marks as Marks).serialising = now();
}
