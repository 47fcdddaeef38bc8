// The exchange with the bridge through the communication directory: each
// request its own file in the bridge's queue, withdrawn rather than left
// behind, its reply believed only when it is ours. The same rules live in
// agent/sarnet_request.py; docs/architecture.md states them once.
import { randomBytes } from "node:crypto";
import * as fs from "node:fs";
import * as path from "node:path";

export const WITHDRAW_AFTER_MS = 1500;
export const TAKEN_CHECK_MS = 3000;
export const RECHECK_MS = 1500;
const MODAL_TAKE_MS = 1500;
// A live worker takes a modal request within one of its cycles (100 ms).
const MODAL_TAKE_WHILE_WAITING_MS = 300;
// The bridge answers a taken modal command within 3 s by itself.
const MODAL_REPLY_MS = 4000;
// How often a request kept past its call checks that a bridge still answers.
const LIVENESS_MS = 3000;
// Gone without a reply: looked at again this long, since the reply is renamed in first.
const LOST_GRACE_MS = 200;
// File events end waits; this bounds a wait should one be missed.
const LONGEST_WAIT_MS = 500;
const DISK_FULL_BACKOFF_MS = [50, 100, 200, 400, 800];
// A cancellation that crosses the call's result on the way comes this late at most.
const CANCEL_GRACE_MS = 10000;
const MAX_REPLY_BYTES = 64 * 1024 * 1024;
const ID_PATTERN = /^[A-Za-z0-9_-]{1,128}$/;
export const WATCH_TIMEOUT = "modal watch timer did not respond";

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

/** DRAPIX_MCP_COMM_DIR, else DRAPIX3D_MCP_DIR, else ~/drapix3d_mcp, as the bridge resolves it. */
export function defaultCommDir(env: NodeJS.ProcessEnv, home: string): string {
  for (const name of ["DRAPIX_MCP_COMM_DIR", "DRAPIX3D_MCP_DIR"]) {
    const value = env[name];
    if (value) return value;
  }
  return path.join(home, "drapix3d_mcp");
}

function errorCode(e: unknown): string | undefined {
  return typeof e === "object" && e !== null && "code" in e ? String((e as { code: unknown }).code) : undefined;
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function pause(ms: number, signal?: AbortSignal): Promise<void> {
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

function myUid(): number {
  return process.geteuid ? process.geteuid() : -1;
}

function modeText(mode: number): string {
  return (mode & 0o7777).toString(8).padStart(4, "0");
}

/** The bridge's own words for a directory it refuses; null when usable. */
function directoryProblem(dir: string): string | null {
  const info = fs.lstatSync(dir);
  const me = myUid();
  if (!info.isDirectory()) return `${dir} is not a directory (a link or a file); remove it`;
  if (info.uid !== me) return `${dir} is owned by uid ${info.uid}, not by this user (uid ${me}); remove it`;
  if ((info.mode & 0o022) !== 0) {
    return `${dir} is writable by group or others (mode ${modeText(info.mode)}); chmod 700 it or remove it (chmod 700 ${dir})`;
  }
  return null;
}

/**
 * Who owns a folder above the directory could swap it for a link to a folder
 * of their own: every folder and link on the way, as given and as resolved,
 * must be root's or this user's, and one others may write to sticky.
 */
function ancestorProblem(dir: string): string | null {
  const me = myUid();
  const parent = path.dirname(path.resolve(dir));
  for (const folder of [parent, fs.realpathSync(parent)]) {
    let prefix = "/";
    for (const part of folder.split("/").filter((p) => p !== "")) {
      prefix = path.join(prefix, part);
      const info = fs.lstatSync(prefix);
      const inside = `${dir} is inside ${prefix}, which `;
      if (info.uid !== 0 && info.uid !== me) {
        return `${inside}is owned by uid ${info.uid} (neither root nor this user, uid ${me}), who could put another directory in its place; use a directory of your own`;
      }
      if (info.isDirectory() && (info.mode & 0o022) !== 0 && (info.mode & 0o1000) === 0) {
        return `${inside}is writable by group or others (mode ${modeText(info.mode)}), so another user could put another directory in its place; chmod go-w it or use another directory`;
      }
    }
  }
  return null;
}

/** Checked at the start of every call, as the bridge checks it; the folders are made 0700 when missing. */
export function checkDirectory(comm: string, queue: string): void {
  let problem: string | null;
  try {
    // The directory's own fault is named first, as the bridge names it;
    // nothing is made inside an unsafe folder.
    fs.mkdirSync(path.dirname(path.resolve(comm)), { recursive: true }); // missing parents: the usual mode
    const above = ancestorProblem(comm);
    problem = exists(comm) ? directoryProblem(comm) : above;
    for (const dir of [comm, path.join(comm, "modal-v1"), queue]) {
      problem = problem ?? above;
      if (problem) break;
      try {
        fs.mkdirSync(dir, { mode: 0o700 });
      } catch (e) {
        if (errorCode(e) !== "EEXIST") throw e;
      }
      problem = directoryProblem(dir);
    }
  } catch (e) {
    problem = `${comm} cannot be examined: ${e instanceof Error ? e.message : String(e)}`;
  }
  if (problem) {
    throw new ExchangeRefusal("comm",
      `Communication directory refused (the Drapix bridge refuses it too and serves nothing there): ${problem}.`);
  }
}

let writerStart: string | null | undefined;
/** This process as the bridge checks it: its pid and start time. */
function writer(): JsonObject {
  if (writerStart === undefined) {
    try {
      const stat = fs.readFileSync("/proc/self/stat", "latin1");
      writerStart = stat.slice(stat.lastIndexOf(")") + 1).trim().split(/\s+/)[19] ?? null;
    } catch {
      writerStart = null;
    }
  }
  return { pid: process.pid, start: writerStart };
}

/**
 * The text of a file at one of our names; null when absent. Anything but a
 * regular file of this user with one link is refused unread, and a file that
 * grows while read stops at the cap.
 */
export function readOurs(file: string, cap = MAX_REPLY_BYTES): string | null {
  let fd: number;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  } catch (e) {
    if (errorCode(e) === "ENOENT") return null;
    if (errorCode(e) === "ELOOP") throw new ExchangeRefusal("bad_reply", `${file} is a link; it was not read.`);
    throw new ExchangeRefusal("bad_reply", `${file} cannot be read: ${String(e)}`);
  }
  try {
    const info = fs.fstatSync(fd);
    if (!info.isFile()) throw new ExchangeRefusal("bad_reply", `${file} is not a regular file; it was not read.`);
    if (info.uid !== myUid()) {
      throw new ExchangeRefusal("bad_reply", `${file} belongs to uid ${info.uid}, not to this user (uid ${myUid()}); it was not read.`);
    }
    if (info.nlink !== 1) throw new ExchangeRefusal("bad_reply", `${file} has ${info.nlink} names (a hard link); it was not read.`);
    const chunks: Buffer[] = [];
    let size = 0;
    while (size <= cap) {
      const chunk = Buffer.allocUnsafe(Math.min(1 << 20, cap + 1 - size));
      const n = fs.readSync(fd, chunk, 0, chunk.length, null);
      if (n === 0) break;
      chunks.push(chunk.subarray(0, n));
      size += n;
    }
    if (size > cap) throw new ExchangeRefusal("bad_reply", `${file} is larger than ${cap >> 20} MiB; it was not read.`);
    return Buffer.concat(chunks, size).toString("utf8");
  } finally {
    fs.closeSync(fd);
  }
}

function removeQuietly(file: string): void {
  try {
    fs.unlinkSync(file);
  } catch {
    // already gone
  }
}

function exists(file: string): boolean {
  try {
    fs.lstatSync(file);
    return true;
  } catch {
    return false;
  }
}

/** Written under an exclusive temporary name, then renamed: the file appears complete; the temporary file never stays. */
function writeAtomically(file: string, tmp: string, text: string): void {
  const fd = fs.openSync(tmp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL
    | fs.constants.O_NOFOLLOW, 0o600);
  try {
    try {
      fs.writeFileSync(fd, text, "utf8");
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, file);
  } catch (e) {
    removeQuietly(tmp);
    throw e;
  }
}

/** Wakes waiters when anything in a directory changes; a bounded wait covers missed events. */
class DirectoryWatch {
  private watcher: fs.FSWatcher | null = null;
  private waiters = new Set<() => void>();

  constructor(private readonly dir: string) {}

  wait(ms: number, signal?: AbortSignal): Promise<void> {
    this.start();
    return new Promise((resolve) => {
      const done = (): void => {
        clearTimeout(timer);
        this.waiters.delete(done);
        signal?.removeEventListener("abort", done);
        resolve();
      };
      const timer = setTimeout(done, Math.max(0, Math.min(ms, LONGEST_WAIT_MS)));
      this.waiters.add(done);
      signal?.addEventListener("abort", done);
    });
  }

  private start(): void {
    if (this.watcher) return;
    try {
      this.watcher = fs.watch(this.dir, { persistent: false }, () => {
        for (const wake of [...this.waiters]) wake();
      });
      this.watcher.on("error", () => this.stop());
    } catch {
      this.watcher = null;
    }
  }

  stop(): void {
    this.watcher?.close();
    this.watcher = null;
  }
}

function parseReply(text: string): BridgeReply | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (v.status !== "ok" && v.status !== "error") return null;
  return {
    id: typeof v.id === "string" ? v.id : undefined,
    status: v.status,
    result: v.result as Json | undefined,
    message: typeof v.message === "string" ? v.message : undefined,
  };
}

/** A dialog's text with each part once: a message box's text is also one of its labels. */
export function plainDialogText(text: string): string {
  const parts = text.split(" | ").map((part) => part.trim()).filter(Boolean);
  return [...new Set(parts)].join(" | ");
}

/** A dialog as the agent reads it: title, text, buttons, and how to answer it. */
export function describeDialog(info: ModalInfo): string {
  const title = info.title ? `"${info.title}"` : `of class ${info.class ?? "?"}`;
  const text = info.text ? `: ${plainDialogText(info.text)}` : "";
  const buttons = (info.buttons ?? []).map((b) => `"${b}"`).join(", ");
  return `Drapix shows the modal dialog ${title}${text} (buttons: ${buttons || "none"}; window_id ${info.window_id ?? 0})`;
}

function modalInfoOf(reply: BridgeReply): ModalInfo | null {
  if (reply.status === "error" && reply.message?.includes(WATCH_TIMEOUT)) return { modal: false, busy: true };
  if (reply.status !== "ok" || typeof reply.result !== "object" || reply.result === null
      || Array.isArray(reply.result)) return null;
  const r = reply.result as Record<string, Json>;
  if (typeof r.modal !== "boolean") return null;
  return {
    modal: r.modal,
    window_id: typeof r.window_id === "number" ? r.window_id : undefined,
    class: typeof r.class === "string" ? r.class : undefined,
    title: typeof r.title === "string" ? r.title : undefined,
    text: typeof r.text === "string" ? plainDialogText(r.text) : undefined,
    buttons: Array.isArray(r.buttons) ? r.buttons.filter((b): b is string => typeof b === "string") : undefined,
  };
}

type Where = "queued" | "taken" | "unanswered" | "gone";

/** One queue folder and the names of a request in it. */
class Queue {
  readonly watch: DirectoryWatch;
  /** Requests we wrote that may still wait untaken, withdrawn at exit. */
  readonly outstanding = new Set<string>();

  constructor(readonly comm: string, readonly dir: string) {
    this.watch = new DirectoryWatch(dir);
  }

  file(id: string, suffix: string): string {
    return path.join(this.dir, id + suffix);
  }

  /** Queues the request; a full disk is tried again with back-off within the call's time. */
  async write(id: string, text: string, call: Call): Promise<void> {
    for (let attempt = 0; ; attempt += 1) {
      try {
        writeAtomically(this.file(id, ".json"), path.join(this.dir, `.${id}.tmp`), text);
        this.outstanding.add(id);
        return;
      } catch (e) {
        const code = errorCode(e);
        if (code !== "ENOSPC" && code !== "EDQUOT") {
          throw new ExchangeRefusal("comm", `Request ${id} could not be written in ${this.dir}: ${String(e)}`);
        }
        const wait = DISK_FULL_BACKOFF_MS[attempt];
        if (wait === undefined || Date.now() + wait >= call.deadline || call.signal.aborted) {
          throw new ExchangeRefusal("disk_full", `The disk holding ${this.comm} is full; nothing was sent.`);
        }
        call.say(`the disk holding ${this.comm} is full; trying again`);
        await pause(wait, call.signal);
      }
    }
  }

  /** The reply to `id`, read and removed; null while there is none. */
  reply(id: string): BridgeReply | null {
    const file = this.file(id, ".reply");
    const text = readOurs(file);
    if (text === null) return null;
    removeQuietly(file);
    const reply = parseReply(text);
    if (!reply || reply.id !== id) {
      throw new ExchangeRefusal("bad_reply", `The reply to ${id} does not carry its id; it was not believed.`);
    }
    return reply;
  }

  where(id: string): Where {
    if (exists(this.file(id, ".json"))) return "queued";
    if (exists(this.file(id, ".taken"))) return "taken";
    if (exists(this.file(id, ".unanswered"))) return "unanswered";
    return "gone";
  }

  /** Renames our untaken request away; false when the bridge took it first. */
  withdraw(id: string): boolean {
    const away = this.file(id, ".withdrawn");
    try {
      fs.renameSync(this.file(id, ".json"), away);
    } catch {
      return false;
    }
    removeQuietly(away);
    this.outstanding.delete(id);
    return true;
  }

  /** The reply, or the refusal that stands for it, once the request is no longer taken; null while it is. */
  async settled(id: string): Promise<BridgeReply | null> {
    const reply = this.reply(id);
    if (reply) return reply;
    const where = this.where(id);
    if (where === "unanswered") {
      removeQuietly(this.file(id, ".unanswered"));
      throw new ExchangeRefusal("lost",
        `Drapix took request ${id} but could not write its reply (bridge.log says why; the disk holding ${this.comm} may be full); whether it ran is unknown.`);
    }
    if (where === "gone") {
      // Answered between the two looks (the reply is in place before the
      // taken file goes), else looked at once more a little later.
      const now = this.reply(id);
      if (now) return now;
      await sleep(LOST_GRACE_MS);
      const again = this.reply(id);
      if (again) return again;
      throw new ExchangeRefusal("lost", `Drapix took request ${id} and left no reply; whether it ran is unknown.`);
    }
    return null;
  }
}

/** Everything one server exchanges with one bridge. */
export class Exchange {
  private readonly main: Queue;
  private readonly modalQueue: Queue;
  private pendingRequest: Pending | null = null;
  private late: LateReply[] = [];
  private readonly repliesOf = new WeakMap<Call, LateReply[]>();
  private readonly answeredCalls = new Map<string | number, LateReply[]>();

  constructor(readonly comm: string) {
    this.main = new Queue(comm, path.join(comm, "queue"));
    this.modalQueue = new Queue(comm, path.join(comm, "modal-v1", "queue"));
  }

  get pending(): Pending | null {
    return this.pendingRequest;
  }

  /** A reply that arrived after its call had ended (or was cancelled), once, oldest first. */
  takeLateReply(): LateReply | null {
    return this.late.shift() ?? null;
  }

  /**
   * The late replies drapix_status has not returned yet, named in every
   * result until it has: a result the client drops (its call was cancelled
   * on the way) cannot be told from one it got.
   */
  lateNews(): LateReply[] {
    return [...this.late];
  }

  private keepLate(id: string, type: string, reply: BridgeReply): void {
    this.late.push({ id, type, reply, arrivedAt: Date.now() });
  }

  /** A modal command through the modal queue, answered even while the host's main thread is blocked. */
  async modal(body: JsonObject, call: Call, takeWithinMs = MODAL_TAKE_MS): Promise<BridgeReply> {
    const queue = this.modalQueue;
    checkDirectory(this.comm, queue.dir);
    const id = newId();
    await queue.write(id, JSON.stringify({ ...body, id, writer: writer() }), call);
    const written = Date.now();
    let taken = false;
    try {
      for (;;) {
        const reply = queue.reply(id);
        if (reply) return reply;
        const now = Date.now();
        if (!taken) {
          taken = queue.where(id) !== "queued";
          if (!taken && (now - written >= takeWithinMs || call.signal.aborted || now >= call.deadline)) {
            if (queue.withdraw(id)) {
              if (call.signal.aborted) throw new ExchangeRefusal("cancelled", "Cancelled before the bridge took the dialog request; nothing ran.");
              throw new ExchangeRefusal("no_bridge",
                `No Drapix bridge answers in ${this.comm}: nothing took the request (it was withdrawn; nothing ran). Is Drapix running with the Sarnet plug-in started, and does it use this communication directory?`);
            }
            taken = true;
          }
        }
        if (taken) {
          call.say("the bridge is reading the dialog");
          const settled = await queue.settled(id);
          if (settled) return settled;
          if (now - written >= takeWithinMs + MODAL_REPLY_MS) {
            throw new ExchangeRefusal("bad_reply", "The bridge took the dialog request but never answered it.");
          }
        }
        await queue.watch.wait(taken ? LONGEST_WAIT_MS : written + takeWithinMs - now, call.signal);
      }
    } finally {
      if (!taken) queue.withdraw(id);
      queue.outstanding.delete(id);
    }
  }

  async modalInfo(call: Call, takeWithinMs = MODAL_TAKE_MS): Promise<ModalInfo> {
    const reply = await this.modal({ type: "modal_info" }, call, takeWithinMs);
    const info = modalInfoOf(reply);
    if (!info) throw new ExchangeRefusal("bad_reply", reply.message ?? "The bridge's dialog description could not be read.");
    return info;
  }

  /** One request to the handler module through the queue. */
  async send(type: string, params: JsonObject, call: Call): Promise<BridgeReply> {
    // The bridge answers these itself, even while its main thread is blocked.
    if (type === "modal_info" || type === "modal_click") return this.modal({ type, params }, call);
    this.refuseWhilePending();
    const queue = this.main;
    checkDirectory(this.comm, queue.dir);
    const id = newId();
    call.say("waiting for Drapix to take the request");
    await queue.write(id, JSON.stringify({ id, type, params, writer: writer() }), call);
    let taken = false;
    let settled = false;
    try {
      const reply = await this.untilTaken(queue, id, call);
      if (reply) {
        settled = true;
        return this.answered(id, type, reply, call);
      }
      taken = true;
      call.say("Drapix is running the request");
      let nextCheck = Date.now() + TAKEN_CHECK_MS;
      for (;;) {
        const done = await queue.settled(id);
        if (done) {
          settled = true;
          return this.answered(id, type, done, call);
        }
        const now = Date.now();
        if (call.signal.aborted || now >= call.deadline) {
          settled = true;
          const why = call.signal.aborted ? "the call was cancelled" : "the call's time ran out";
          this.awaitLate(queue, id, type, "its handler is still running");
          throw new ExchangeRefusal(call.signal.aborted ? "cancelled" : "timeout",
            `Drapix took request ${id} (${type}) but had not answered when ${why}; its handler is still running. drapix_status returns the reply once it arrives.`);
        }
        if (now >= nextCheck) {
          nextCheck = now + RECHECK_MS;
          let info: ModalInfo | null = null;
          try {
            info = await this.modalInfo(call);
          } catch {
            info = null; // the check is advice; the request still waits for its reply
          }
          if (info?.modal) {
            settled = true;
            const dialog = describeDialog(info);
            this.awaitLate(queue, id, type, `${dialog} while it runs`);
            throw new ExchangeRefusal("dialog",
              `${dialog}. Drapix took request ${id} (${type}) and is waiting on that dialog; answer it with drapix_modal. The request's reply is kept and drapix_status returns it.`, info);
          }
          if (info?.busy) call.say("Drapix's main thread is busy inside the request");
        }
        await queue.watch.wait(Math.min(nextCheck, call.deadline) - now, call.signal);
      }
    } catch (e) {
      if (e instanceof ExchangeRefusal && taken) settled = true;
      throw e;
    } finally {
      // Whatever else ended the call, an untaken request is withdrawn and a
      // taken one's reply is kept.
      if (!settled && (taken || (queue.outstanding.has(id) && !queue.withdraw(id)))) {
        this.awaitLate(queue, id, type, "its call ended");
      }
      queue.outstanding.delete(id);
    }
  }

  /** The replies a call was given, so that a cancellation after them still leaves them somewhere. */
  private answered(id: string, type: string, reply: BridgeReply, call: Call): BridgeReply {
    const given = this.repliesOf.get(call) ?? [];
    given.push({ id, type, reply, arrivedAt: Date.now() });
    this.repliesOf.set(call, given);
    return reply;
  }

  /**
   * At the end of a tool call: a client drops the result of a call it
   * cancelled, so what the bridge answered it (it ran) is kept as a late reply.
   */
  callEnded(call: Call, requestId?: string | number): void {
    const given = this.repliesOf.get(call) ?? [];
    this.repliesOf.delete(call);
    if (call.signal.aborted) {
      this.late.push(...given);
    } else if (given.length && requestId !== undefined) {
      // A cancellation may still be on its way: the client then drops the result.
      this.answeredCalls.set(requestId, given);
      setTimeout(() => this.answeredCalls.delete(requestId), CANCEL_GRACE_MS).unref();
    }
  }

  /** The client cancelled a call that had already ended: what it was answered is kept as late. */
  cancelledAfterEnd(requestId: string | number): void {
    const given = this.answeredCalls.get(requestId);
    this.answeredCalls.delete(requestId);
    if (given) this.late.push(...given);
  }

  private refuseWhilePending(): void {
    const pending = this.pendingRequest;
    if (!pending) return;
    const seconds = ((Date.now() - pending.sentAt) / 1000).toFixed(1);
    throw new ExchangeRefusal("busy",
      `Drapix is still inside request ${pending.id} (${pending.type}, sent ${seconds} s ago): ${pending.why}. Nothing new was sent. Answer the dialog with drapix_modal, or wait; drapix_status returns the request's reply once it arrives.`);
  }

  /**
   * Waits until the host takes the request; its reply when it answered at once,
   * null once taken. Not taken within 1.5 s: a dialog withdraws it and is
   * reported, a busy host keeps it queued, and no bridge at all withdraws it.
   */
  private async untilTaken(queue: Queue, id: string, call: Call): Promise<BridgeReply | null> {
    let nextCheck = Date.now() + WITHDRAW_AFTER_MS;
    for (;;) {
      const reply = queue.reply(id);
      if (reply) return reply;
      if (queue.where(id) !== "queued") return null;
      const now = Date.now();
      if (call.signal.aborted || now >= call.deadline) {
        if (!queue.withdraw(id)) return null;
        if (call.signal.aborted) throw new ExchangeRefusal("cancelled", `Cancelled before Drapix took request ${id}; it was withdrawn and nothing ran.`);
        throw new ExchangeRefusal("timeout", `Drapix did not take request ${id} within the call's time; it was withdrawn and nothing ran. drapix_status says whether Drapix's Python is up.`);
      }
      if (now >= nextCheck) {
        call.say("Drapix did not take the request; checking for a dialog");
        let info: ModalInfo;
        try {
          info = await this.modalInfo(call, MODAL_TAKE_WHILE_WAITING_MS);
        } catch (e) {
          if (e instanceof ExchangeRefusal && e.kind === "no_bridge") {
            if (!queue.withdraw(id)) continue;
            throw new ExchangeRefusal("no_bridge",
              `No Drapix bridge answers in ${this.comm}: nothing took request ${id} (it was withdrawn; nothing ran). Is Drapix running with the Sarnet plug-in started, and does it use this communication directory?`);
          }
          throw e;
        }
        if (info.modal && queue.withdraw(id)) {
          throw new ExchangeRefusal("dialog",
            `${describeDialog(info)}. It blocks Drapix, so request ${id} was withdrawn and nothing ran. Answer the dialog with drapix_modal (or leave it to the user), then try again.`, info);
        }
        call.say("Drapix's main thread is busy without a dialog; the request stays queued");
        nextCheck = Date.now() + RECHECK_MS;
      }
      await queue.watch.wait(Math.min(nextCheck, call.deadline) - now, call.signal);
    }
  }

  /**
   * Keeps a taken request's reply until it arrives. A host that went away
   * never answers: when no bridge takes a modal_info any more, the request is
   * abandoned with an error reply.
   */
  private awaitLate(queue: Queue, id: string, type: string, why: string): void {
    this.pendingRequest = { id, type, sentAt: Date.now(), why };
    let nextLook = Date.now() + LIVENESS_MS;
    let looking = false;
    const finish = (reply: BridgeReply): void => {
      this.keepLate(id, type, reply);
      if (this.pendingRequest?.id === id) this.pendingRequest = null;
    };
    const check = async (): Promise<void> => {
      let reply: BridgeReply | null;
      try {
        reply = await queue.settled(id);
      } catch (e) {
        reply = { id, status: "error", message: e instanceof Error ? e.message : String(e) };
      }
      if (reply) {
        finish(reply);
        return;
      }
      if (!looking && Date.now() >= nextLook) {
        looking = true;
        const look: Call = { signal: new AbortController().signal, deadline: Date.now() + MODAL_TAKE_MS + MODAL_REPLY_MS,
          say: () => undefined };
        this.modalInfo(look).then(() => false, (e: unknown) => e instanceof ExchangeRefusal && e.kind === "no_bridge")
          .then((gone) => {
            looking = false;
            nextLook = Date.now() + LIVENESS_MS;
            if (!gone || this.pendingRequest?.id !== id) return;
            removeQuietly(queue.file(id, ".taken"));
            finish({ id, status: "error",
              message: `Drapix went away without answering request ${id} (${type}): no bridge answers in ${this.comm} any more. Whether the request finished is unknown; inspect once Drapix is back.` });
          });
      }
      if (this.pendingRequest?.id === id) await queue.watch.wait(LONGEST_WAIT_MS);
      if (this.pendingRequest?.id === id) void check();
    };
    void check();
  }

  /** At start: nothing to sweep; the bridge does not run what a dead server left. */
  sweep(): void {
    // Kept for the server's start-up; the queue needs no lock breaking.
  }

  /** At exit: untaken requests are withdrawn, never left for a host that starts later. */
  close(): void {
    for (const queue of [this.main, this.modalQueue]) {
      queue.watch.stop();
      for (const id of [...queue.outstanding]) queue.withdraw(id);
      queue.outstanding.clear();
    }
    this.pendingRequest = null;
  }
}

export { sleep };
