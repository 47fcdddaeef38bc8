// What crosses the exchange: the JSON it carries, the bridge's replies, the
// refusals that stand for a reply, and request ids.
import { randomBytes } from "node:crypto";
import { words } from "./exchange_facts.js";
import type { Marks } from "./timing.js";

const ID_PATTERN = /^[A-Za-z0-9_-]{1,128}$/;
export const WATCH_TIMEOUT = words("watch_timeout");

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export interface BridgeReply {
  id?: string;
  status: "ok" | "error";
  result?: Json;
  message?: string;
}

export interface ModalInfo {
  modal: boolean;
  /** The watch did not answer within its time: the host's main thread is busy. */
  busy?: boolean;
  window_id?: number;
  class?: string;
  title?: string;
  text?: string;
  buttons?: string[];
}

/** One tool call: its cancellation, its end, and where it says what it waits for. */
export interface Call {
  signal: AbortSignal;
  deadline: number;
  say(status: string): void;
  /** Withdraws the request while it is still untaken (a taken one runs on, as without it). */
  untakenUntil?: AbortSignal;
  /** The call's moments for the benchmark (timing.ts); absent unless timing is on. */
  marks?: Marks;
}

export type RefusalKind =
  | "no_bridge" | "dialog" | "busy" | "timeout" | "cancelled" | "disk_full" | "bad_reply" | "lost" | "comm";

/** Why an exchange ended without the bridge's reply; the tool result is an error. */
export class ExchangeRefusal extends Error {
  constructor(readonly kind: RefusalKind, message: string, readonly dialog?: ModalInfo) {
    super(message);
  }
}

export interface Pending {
  id: string;
  type: string;
  sentAt: number;
  why: string;
}

export interface LateReply {
  id: string;
  type: string;
  reply: BridgeReply;
  arrivedAt: number;
}

let counter = 0;
/** Ids of letters, digits, '-' and '_' only: the bridge copies id bytes raw. */
export function newId(prefix = "mcp"): string {
  counter += 1;
  return `${prefix}-${process.pid}-${counter}-${randomBytes(4).toString("hex")}`;
}

export function isSafeId(id: string): boolean {
  return ID_PATTERN.test(id);
}

export function errorCode(e: unknown): string | undefined {
  return typeof e === "object" && e !== null && "code" in e ? String((e as { code: unknown }).code) : undefined;
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function pause(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const done = (): void => {
      clearTimeout(timer);
      signal?.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, Math.max(0, ms));
    signal?.addEventListener("abort", done);
  });
}
