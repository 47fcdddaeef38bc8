// The exchange with the bridge through the communication directory: one
// writer at a time per directory, requests withdrawn rather than left behind,
// a taken request holding the directory until its reply arrives. The same
// rules live in agent/sarnet_request.py; docs/architecture.md states them once.
import { randomBytes } from "node:crypto";
import * as fs from "node:fs";
import * as path from "node:path";

export const WITHDRAW_AFTER_MS = 1500;
export const TAKEN_CHECK_MS = 3000;
export const RECHECK_MS = 1500;
// After a withdrawal the bridge's worker has had 1.5 s already; a live one
// takes a modal-v1 request within one cycle (100 ms).
const MODAL_TAKE_AFTER_WITHDRAW_MS = 300;
const MODAL_TAKE_MS = 1500;
// The bridge answers a taken modal command within 3 s by itself.
const MODAL_REPLY_MS = 4000;
// How often a request kept past its call checks that a bridge still answers.
const LIVENESS_MS = 3000;
const LOCK_NAME = "agent.lock";
const HEARTBEAT_MS = 1000;
const STALE_LOCK_MS = 15000;
const BREAK_LOCK_STALE_MS = 5000;
const POLL_MS = 25;
const MAX_REPLY_BYTES = 64 * 1024 * 1024;
const ID_PATTERN = /^[A-Za-z0-9_-]{1,128}$/;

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
  | "no_bridge" | "dialog" | "busy" | "timeout" | "cancelled" | "lock_timeout" | "bad_reply" | "comm";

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

function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const done = (): void => {
      clearTimeout(timer);
      signal.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener("abort", done);
  });
}

/** The directory, created owner-only; refused when another user could write into it. */
export function ensureDirectory(dir: string): void {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const info = fs.lstatSync(dir);
  if (!info.isDirectory()) {
    throw new ExchangeRefusal("comm", `${dir} is not a directory (a link or a file); remove it.`);
  }
  const uid = process.getuid ? process.getuid() : info.uid;
  if (info.uid !== uid) {
    throw new ExchangeRefusal("comm", `${dir} is owned by uid ${info.uid}, not by this user; remove it.`);
  }
  if ((info.mode & 0o022) !== 0) {
    throw new ExchangeRefusal("comm", `${dir} is writable by others; chmod 700 it.`);
  }
}

interface FileRead {
  text: string;
  ino: number;
}

/** A regular file, never through a link, at most `cap` bytes; null when absent or unusable. */
function readFileSafely(file: string, cap = MAX_REPLY_BYTES): FileRead | null {
  let fd: number;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  } catch {
    return null;
  }
  try {
    const info = fs.fstatSync(fd);
    if (!info.isFile() || info.size > cap) return null;
    return { text: fs.readFileSync(fd, "utf8"), ino: info.ino };
  } catch {
    return null;
  } finally {
    fs.closeSync(fd);
  }
}

function tempName(file: string): string {
  return `${file}.${process.pid}.${randomBytes(6).toString("hex")}.tmp`;
}

/** Written under an exclusive temporary name, then renamed: the file appears complete. */
function writeAtomically(file: string, text: string): number {
  const tmp = tempName(file);
  const fd = fs.openSync(tmp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL
    | fs.constants.O_NOFOLLOW, 0o600);
  let ino: number;
  try {
    fs.writeFileSync(fd, text, "utf8");
    ino = fs.fstatSync(fd).ino;
  } catch (e) {
    fs.closeSync(fd);
    fs.rmSync(tmp, { force: true });
    throw e;
  }
  fs.closeSync(fd);
  fs.renameSync(tmp, file);
  return ino;
}

function removeQuietly(file: string): void {
  try {
    fs.unlinkSync(file);
  } catch {
    // already gone
  }
}

function inodeOf(file: string): number | null {
  try {
    return fs.lstatSync(file).ino;
  } catch {
    return null;
  }
}

function processAlive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return errorCode(e) === "EPERM";
  }
}

/** Wakes waiters when anything in a directory changes; polling covers missed events. */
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
      const timer = setTimeout(done, ms);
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

/** Renames request.json away unless the host took it first, keeping it only if it is not `id`'s; true when withdrawn. */
function withdrawRequest(request: string, id: string): boolean {
  const away = `${request}.withdrawn.${randomBytes(6).toString("hex")}`;
  try {
    fs.renameSync(request, away);
  } catch {
    return false; // gone: whoever removed it first has taken it
  }
  const read = readFileSafely(away, MAX_REPLY_BYTES);
  let ours = false;
  try {
    ours = read !== null && (JSON.parse(read.text) as { id?: unknown }).id === id;
  } catch {
    ours = false;
  }
  if (!ours) {
    // Someone else's request (a writer that does not lock): put it back.
    try {
      fs.linkSync(away, request);
    } catch {
      // a newer request took its place
    }
  }
  removeQuietly(away);
  return ours;
}

interface LockHolder {
  pid: number;
  token: string;
  request?: string;
  type?: string;
  since?: number;
}

function parseHolder(text: string): LockHolder | null {
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value === "object" && value !== null) {
      const v = value as Record<string, unknown>;
      if (typeof v.pid === "number" && typeof v.token === "string") {
        return {
          pid: v.pid, token: v.token,
          request: typeof v.request === "string" ? v.request : undefined,
          type: typeof v.type === "string" ? v.type : undefined,
          since: typeof v.since === "number" ? v.since : undefined,
        };
      }
    }
  } catch {
    // not a lock we can read
  }
  return null;
}

/**
 * One writer per directory, between processes of any language: the lock file
 * appears whole by link(2) or not at all. A holder refreshes its time stamp;
 * a lock whose holder died, or that nobody refreshed for 15 s, is stale and
 * broken under a second, short-lived lock so two breakers never collide.
 */
export class DirectoryLock {
  readonly file: string;
  private token: string | null = null;
  private heartbeat: NodeJS.Timeout | null = null;

  constructor(readonly dir: string, name = LOCK_NAME) {
    this.file = path.join(dir, name);
  }

  get held(): boolean {
    return this.token !== null;
  }

  private tryCreate(file: string, content: JsonObject): boolean {
    const tmp = tempName(file);
    fs.writeFileSync(tmp, JSON.stringify(content), { mode: 0o600, flag: "wx" });
    try {
      fs.linkSync(tmp, file);
      return true;
    } catch (e) {
      if (errorCode(e) === "EEXIST") return false;
      throw e;
    } finally {
      removeQuietly(tmp);
    }
  }

  /** The current holder, or null when the lock is free or stale (a stale one is broken). */
  holder(): LockHolder | null {
    let info: fs.Stats;
    try {
      info = fs.lstatSync(this.file);
    } catch {
      return null;
    }
    const read = readFileSafely(this.file, 4096);
    const holder = read ? parseHolder(read.text) : null;
    const old = Date.now() - info.mtimeMs > STALE_LOCK_MS;
    if (holder && !old && processAlive(holder.pid)) return holder;
    if (!holder && !old) return { pid: 0, token: "" }; // being replaced; look again
    this.breakStale(read ? read.text : null, holder);
    return null;
  }

  private breakStale(seen: string | null, holder: LockHolder | null): void {
    const breaker = `${this.file}.break`;
    const mine = randomBytes(8).toString("hex");
    try {
      if (!this.tryCreate(breaker, { pid: process.pid, token: mine, since: Date.now() })) {
        const other = readFileSafely(breaker, 4096);
        const otherHolder = other ? parseHolder(other.text) : null;
        let age = 0;
        try {
          age = Date.now() - fs.lstatSync(breaker).mtimeMs;
        } catch {
          return;
        }
        if ((otherHolder && !processAlive(otherHolder.pid)) || age > BREAK_LOCK_STALE_MS) removeQuietly(breaker);
        return;
      }
    } catch {
      return;
    }
    try {
      // Only the lock judged stale is removed, never one taken meanwhile.
      const now = readFileSafely(this.file, 4096);
      if ((now ? now.text : null) !== seen) return;
      // A holder that died before the host took its request left it behind;
      // nobody waits for it, and a host started later must not run it.
      if (holder?.request) withdrawRequest(path.join(this.dir, "request.json"), holder.request);
      removeQuietly(this.file);
    } finally {
      removeQuietly(breaker);
    }
  }

  /**
   * Takes the lock, waiting as long as the call allows; says whom it waits for.
   * `check` runs while it waits and may end the wait by throwing.
   */
  async acquire(call: Call, request: string, type: string, check: () => void = () => undefined): Promise<void> {
    const token = randomBytes(8).toString("hex");
    const content = { pid: process.pid, token, request, type, since: Date.now() };
    for (;;) {
      if (this.tryCreate(this.file, content)) {
        this.token = token;
        this.heartbeat = setInterval(() => this.refresh(), HEARTBEAT_MS);
        this.heartbeat.unref();
        return;
      }
      const holder = this.holder();
      if (holder) {
        check();
        const what = holder.type ? `${holder.type} request ${holder.request ?? "?"}` : "request";
        // Tool calls of one server may run side by side; the earlier one is not another agent's.
        const whose = holder.pid === process.pid ? "this server's earlier" : "another agent's";
        call.say(`waiting for ${whose} request (${what} of process ${holder.pid})`);
        if (call.signal.aborted) {
          throw new ExchangeRefusal("cancelled", `Cancelled while waiting for ${whose} request; nothing was sent.`);
        }
        if (Date.now() >= call.deadline) {
          throw new ExchangeRefusal("lock_timeout",
            `${whose === "another agent's" ? "Another agent's" : "This server's earlier"} ${what} (process ${holder.pid}) kept the communication directory busy for the whole call; nothing was sent. Try again.`);
        }
        // A timer, not the directory watch: our own attempts change the directory.
        await pause(POLL_MS, call.signal);
      }
    }
  }

  private refresh(): void {
    const read = readFileSafely(this.file, 4096);
    const holder = read ? parseHolder(read.text) : null;
    if (holder && holder.token === this.token) {
      const now = new Date();
      try {
        fs.utimesSync(this.file, now, now);
      } catch {
        // removed under us; release() copes
      }
    }
  }

  release(): void {
    if (this.heartbeat) clearInterval(this.heartbeat);
    this.heartbeat = null;
    const read = readFileSafely(this.file, 4096);
    const holder = read ? parseHolder(read.text) : null;
    if (holder && holder.token === this.token) removeQuietly(this.file);
    this.token = null;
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
    id: "id" in v ? String(v.id) : undefined,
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

/** One channel: a directory with request.json, response.json and its lock. */
class Channel {
  readonly request: string;
  readonly response: string;
  readonly lock: DirectoryLock;
  readonly watch: DirectoryWatch;
  /** The id of a request we wrote that may still wait untaken. */
  outstanding: string | null = null;

  constructor(readonly dir: string) {
    this.request = path.join(dir, "request.json");
    this.response = path.join(dir, "response.json");
    this.lock = new DirectoryLock(dir);
    this.watch = new DirectoryWatch(dir);
  }

  /** The reply carrying this id (left in place: the next writer clears it); null while there is none. */
  takeReply(id: string): BridgeReply | null {
    const read = readFileSafely(this.response);
    if (!read) return null;
    const reply = parseReply(read.text);
    // The handler's "handler raised" reply carries no id; with the lock held it is ours.
    if (!reply || (reply.id !== undefined && reply.id !== id)) return null;
    return reply;
  }

  /** Renames our request away unless the host took it first; true when withdrawn. */
  withdraw(id: string): boolean {
    return withdrawRequest(this.request, id);
  }
}

/** Everything one server exchanges with one bridge. */
export class Exchange {
  private readonly main: Channel;
  private readonly modalChannel: Channel;
  private pendingRequest: Pending | null = null;
  private late: LateReply | null = null;

  constructor(readonly comm: string) {
    this.main = new Channel(comm);
    this.modalChannel = new Channel(path.join(comm, "modal-v1"));
  }

  get pending(): Pending | null {
    return this.pendingRequest;
  }

  /** The reply that arrived after its call had ended, once. */
  takeLateReply(): LateReply | null {
    const late = this.late;
    this.late = null;
    return late;
  }

  private prepare(channel: Channel): void {
    try {
      ensureDirectory(this.comm);
      ensureDirectory(channel.dir);
    } catch (e) {
      if (e instanceof ExchangeRefusal) throw e;
      throw new ExchangeRefusal("comm", `Cannot use the communication directory ${this.comm}: ${String(e)}`);
    }
  }

  /** A modal command through modal-v1, answered even while the host's main thread is blocked. */
  async modal(body: JsonObject, call: Call, takeWithinMs = MODAL_TAKE_MS): Promise<BridgeReply> {
    const channel = this.modalChannel;
    this.prepare(channel);
    const id = newId();
    const type = typeof body.type === "string" ? body.type : "modal_info";
    await channel.lock.acquire(call, id, type);
    try {
      removeQuietly(channel.response);
      const ino = writeAtomically(channel.request, JSON.stringify({ ...body, id }));
      channel.outstanding = id;
      const written = Date.now();
      let taken = false;
      for (;;) {
        const reply = channel.takeReply(id);
        if (reply) return reply;
        const now = Date.now();
        if (!taken) {
          taken = inodeOf(channel.request) !== ino;
          if (!taken && (now - written >= takeWithinMs || call.signal.aborted || now >= call.deadline)) {
            if (channel.withdraw(id)) {
              if (call.signal.aborted) throw new ExchangeRefusal("cancelled", "Cancelled before the bridge took the dialog request; nothing ran.");
              throw new ExchangeRefusal("no_bridge",
                `No Drapix bridge answers in ${this.comm}: nothing took the request (it was withdrawn; nothing ran). Is Drapix running with the Sarnet plug-in started, and does it use this communication directory?`);
            }
            taken = true;
          }
          if (taken) call.say("the bridge is reading the dialog");
        } else if (now - written >= takeWithinMs + MODAL_REPLY_MS) {
          throw new ExchangeRefusal("bad_reply", "The bridge took the dialog request but never answered it.");
        }
        await channel.watch.wait(POLL_MS, call.signal);
      }
    } finally {
      channel.outstanding = null;
      channel.lock.release();
    }
  }

  async modalInfo(call: Call, takeWithinMs = MODAL_TAKE_MS): Promise<ModalInfo> {
    const reply = await this.modal({ type: "modal_info" }, call, takeWithinMs);
    const info = modalInfoOf(reply);
    if (!info) throw new ExchangeRefusal("bad_reply", reply.message ?? "The bridge's dialog description could not be read.");
    return info;
  }

  /** One request to the handler module (or a native command) through request.json. */
  async send(type: string, params: JsonObject, call: Call): Promise<BridgeReply> {
    this.refuseWhilePending();
    const channel = this.main;
    this.prepare(channel);
    const id = newId();
    call.say("waiting for the communication directory");
    // A call that waits behind one of ours hears at once when that one is kept past its own call.
    await channel.lock.acquire(call, id, type, () => this.refuseWhilePending());
    let keep = false;
    try {
      const text = JSON.stringify({ id, type, params });
      for (;;) {
        removeQuietly(channel.response);
        const ino = writeAtomically(channel.request, text);
        channel.outstanding = id;
        const written = Date.now();
        call.say("waiting for Drapix to take the request");
        const outcome = await this.untilTaken(channel, id, ino, written, call);
        if (outcome === "rewrite") continue;
        if (typeof outcome === "object") return outcome;
        break;
      }
      call.say("Drapix is running the request");
      const takenAt = Date.now();
      let nextCheck = takenAt + TAKEN_CHECK_MS;
      for (;;) {
        const reply = channel.takeReply(id);
        if (reply) return reply;
        const now = Date.now();
        if (call.signal.aborted || now >= call.deadline) {
          keep = true;
          const why = call.signal.aborted ? "the call was cancelled" : "the call's time ran out";
          this.awaitLate(channel, id, type, "its handler is still running");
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
          const late = channel.takeReply(id);
          if (late) return late;
          if (info?.modal) {
            keep = true;
            const dialog = describeDialog(info);
            this.awaitLate(channel, id, type, `${dialog} while it runs`);
            throw new ExchangeRefusal("dialog",
              `${dialog}. Drapix took request ${id} (${type}) and is waiting on that dialog; answer it with drapix_modal. The request's reply is kept and drapix_status returns it.`, info);
          }
        }
        await channel.watch.wait(POLL_MS, call.signal);
      }
    } finally {
      channel.outstanding = null;
      if (!keep) channel.lock.release();
    }
  }

  private refuseWhilePending(): void {
    const pending = this.pendingRequest;
    if (!pending) return;
    const seconds = ((Date.now() - pending.sentAt) / 1000).toFixed(1);
    throw new ExchangeRefusal("busy",
      `Drapix is still inside request ${pending.id} (${pending.type}, sent ${seconds} s ago): ${pending.why}. Nothing new was sent. Answer the dialog with drapix_modal, or wait; drapix_status returns the request's reply once it arrives.`);
  }

  /**
   * Waits until the host takes the request. Not taken within 1.5 s: withdrawn,
   * then a dialog is reported, a busy host gets the request again ("rewrite"),
   * and no bridge at all is said so. "taken" once the host has it.
   */
  private async untilTaken(channel: Channel, id: string, ino: number, written: number, call: Call)
      : Promise<"taken" | "rewrite" | BridgeReply> {
    for (;;) {
      if (inodeOf(channel.request) !== ino) return "taken";
      const now = Date.now();
      const ended = call.signal.aborted || now >= call.deadline;
      if (ended || now - written >= WITHDRAW_AFTER_MS) {
        if (!channel.withdraw(id)) return "taken";
        if (call.signal.aborted) throw new ExchangeRefusal("cancelled", `Cancelled before Drapix took request ${id}; it was withdrawn and nothing ran.`);
        if (ended) throw new ExchangeRefusal("timeout", `Drapix did not take request ${id} within the call's time; it was withdrawn and nothing ran.`);
        call.say("Drapix did not take the request; checking for a dialog");
        const info = await this.modalInfo(call, MODAL_TAKE_AFTER_WITHDRAW_MS);
        if (info.modal) {
          throw new ExchangeRefusal("dialog",
            `${describeDialog(info)}. It blocks Drapix, so request ${id} was withdrawn and nothing ran. Answer the dialog with drapix_modal (or leave it to the user), then try again.`, info);
        }
        call.say("Drapix's main thread is busy without a dialog; sending the request again");
        return "rewrite";
      }
      await channel.watch.wait(POLL_MS, call.signal);
    }
  }

  /**
   * Keeps the directory for a taken request until its reply arrives, then keeps
   * the reply. A host that went away never answers: when no bridge takes a
   * modal_info any more, the request is abandoned and the directory let go.
   */
  private awaitLate(channel: Channel, id: string, type: string, why: string): void {
    this.pendingRequest = { id, type, sentAt: Date.now(), why };
    let nextLook = Date.now() + LIVENESS_MS;
    let looking = false;
    const finish = (reply: BridgeReply): void => {
      this.late = { id, type, reply, arrivedAt: Date.now() };
      this.pendingRequest = null;
      channel.lock.release();
    };
    const check = (): void => {
      const reply = channel.takeReply(id);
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
            finish(channel.takeReply(id) ?? { id, status: "error",
              message: `Drapix went away without answering request ${id} (${type}): no bridge answers in ${this.comm} any more. Whether the request finished is unknown; inspect once Drapix is back.` });
          });
      }
      if (this.pendingRequest?.id === id) setTimeout(check, 50).unref();
    };
    setTimeout(check, 50).unref();
  }

  /** Breaks stale locks, withdrawing what their dead holders left untaken. */
  sweep(): void {
    this.main.lock.holder();
    this.modalChannel.lock.holder();
  }

  /** At exit: an untaken request is withdrawn, never left for a host that starts later; the locks are let go. */
  close(): void {
    for (const channel of [this.main, this.modalChannel]) {
      channel.watch.stop();
      if (channel.outstanding) channel.withdraw(channel.outstanding);
      channel.outstanding = null;
      channel.lock.release();
    }
    this.pendingRequest = null;
  }
}

export { sleep };
