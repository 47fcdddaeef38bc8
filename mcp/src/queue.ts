// A request's life in one queue folder: written, taken by the bridge,
// withdrawn while untaken, its reply believed only when it carries its id.
import * as fs from "node:fs";
import * as path from "node:path";
import { exists, readOurs, removeQuietly, writeAtomically } from "./comm_files.js";
import { DISK_FULL_BACKOFF_MS, ms } from "./exchange_facts.js";
import { type BridgeReply, type Call, errorCode, ExchangeRefusal, type Json, pause, sleep } from "./messages.js";
import { markFirst } from "./timing.js";

// Gone without a reply: looked at again this long, since the reply is renamed in first.
const LOST_GRACE_MS = ms("lost_grace");
// File events end waits; this bounds a wait should one be missed.
export const LONGEST_WAIT_MS = ms("longest_wait");

/** Which changed file names end a wait; every change ends one without it. */
export type Wanted = (name: string) => boolean;

/**
 * Wakes each waiter when a file it waits on changes in a directory (any
 * change, for a waiter that names none); a bounded wait covers missed events.
 * A wait that ends without an event looks whether the directory was removed
 * and made again, and then watches the one that exists now.
 */
export class DirectoryWatch {
  private watcher: fs.FSWatcher | null = null;
  // The watched directory's device, inode and birth time: a folder made again
  // often gets the inode number of the one removed.
  private watched = "";
  private readonly waiters = new Map<() => void, Wanted | undefined>();
  // The name an event of the directory itself carries.
  private readonly own: string;

  constructor(private readonly dir: string) {
    this.own = path.basename(dir);
  }

  /** True when a change in the directory (or the signal) ended the wait. */
  wait(ms: number, signal?: AbortSignal, wanted?: Wanted): Promise<boolean> {
    this.start();
    return new Promise((resolve) => {
      const done = (woken: boolean): void => {
        clearTimeout(timer);
        this.waiters.delete(wake);
        signal?.removeEventListener("abort", wake);
        if (!woken && this.watcher && this.identity() !== this.watched) this.stop();
        resolve(woken);
      };
      const wake = (): void => done(true);
      const timer = setTimeout(() => done(false), Math.max(0, Math.min(ms, LONGEST_WAIT_MS)));
      this.waiters.set(wake, wanted);
      signal?.addEventListener("abort", wake);
    });
  }

  private identity(): string {
    try {
      const info = fs.statSync(this.dir);
      return `${info.dev}:${info.ino}:${info.birthtimeMs}`;
    } catch {
      return "";
    }
  }

  /** Watches from now on (a wait starts it too). */
  start(): void {
    if (this.watcher) return;
    try {
      this.watched = this.identity();
      // Every file of the folder changes here (ours, the bridge's, other
      // writers'): a waiter looks again only for its own, since each look
      // costs system calls. An event of the folder itself wakes everyone.
      this.watcher = fs.watch(this.dir, { persistent: false }, (_event, name) => {
        const everyone = typeof name !== "string" || name === this.own;
        for (const [wake, wanted] of [...this.waiters]) {
          if (everyone || !wanted || wanted(name)) wake();
        }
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

function processRuns(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return errorCode(e) !== "ESRCH";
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

type Where = "queued" | "taken" | "unanswered" | "gone";

/** The file that leaves when a request is taken (or withdrawn). */
export const UNTAKEN = [".json"] as const;
/** The files that change while a taken request is answered. */
export const TAKEN = [".taken", ".reply", ".unanswered"] as const;

/** One queue folder and the names of a request in it. */
export class Queue {
  readonly watch: DirectoryWatch;
  /** Requests we wrote that may still wait untaken, withdrawn at exit. */
  readonly outstanding = new Set<string>();

  constructor(readonly comm: string, readonly dir: string) {
    this.watch = new DirectoryWatch(dir);
  }

  file(id: string, suffix: string): string {
    return `${this.dir}/${id}${suffix}`;
  }

  /**
   * Ends when one of request `id`'s files named by `suffixes` changes, or one
   * that `orAlso` wants; else when the signal fires or `ms` has passed.
   */
  waitOn(id: string, suffixes: readonly string[], ms: number, signal?: AbortSignal, orAlso?: Wanted): Promise<boolean> {
    const names = new Set(suffixes.map((suffix) => `${id}${suffix}`));
    return this.watch.wait(ms, signal, (name) => names.has(name) || (orAlso?.(name) ?? false));
  }

  /** Queues the request; a full disk is tried again with back-off within the call's time. */
  async write(id: string, text: string, call: Call): Promise<void> {
    // Watched before the request is there: the bridge may take and answer it
    // before the first wait, and a wait only ends for this request's own files.
    this.watch.start();
    for (let attempt = 0; ; attempt += 1) {
      try {
        writeAtomically(this.file(id, ".json"), `${this.dir}/.${id}.tmp`, text);
        markFirst(call.marks, "written");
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

  /** withdraw() where nothing may be thrown (on the way out): "failed" when neither withdrawn nor taken. */
  withdrawQuietly(id: string): "withdrawn" | "taken" | "failed" {
    try {
      return this.withdraw(id) ? "withdrawn" : "taken";
    } catch {
      return "failed";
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

  /** Whether another request of this folder is taken (being answered) now. */
  anotherTaken(id: string): boolean {
    try {
      return fs.readdirSync(this.dir).some((name) => name.endsWith(".taken") && name !== `${id}.taken`);
    } catch {
      return false;
    }
  }

  where(id: string): Where {
    if (exists(this.file(id, ".json"))) return "queued";
    if (exists(this.file(id, ".taken"))) return "taken";
    if (exists(this.file(id, ".unanswered"))) return "unanswered";
    return "gone";
  }

  /**
   * Renames our untaken request away; false when the bridge took it first.
   * Neither (a read-only spell) is refused: the request stays queued and may still run.
   */
  withdraw(id: string): boolean {
    const away = this.file(id, ".withdrawn");
    try {
      fs.renameSync(this.file(id, ".json"), away);
    } catch (e) {
      if (errorCode(e) === "ENOENT") return false;
      this.outstanding.delete(id);
      throw new ExchangeRefusal("comm",
        `Request ${id} could not be withdrawn (${errorCode(e) ?? String(e)}): it stays queued in ${this.dir} and may still run when Drapix takes it.`);
    }
    removeQuietly(away);
    this.outstanding.delete(id);
    return true;
  }

  /**
   * A taken request whose call gave up: its reply is removed when it comes
   * (nobody reads it), watched at most as long as the bridge keeps leftovers.
   */
  discardWhenAnswered(id: string): void {
    const until = Date.now() + ms("leftover_age");
    const look = async (): Promise<void> => {
      while (Date.now() < until) {
        if (exists(this.file(id, ".reply")) || exists(this.file(id, ".unanswered"))) {
          removeQuietly(this.file(id, ".reply"));
          removeQuietly(this.file(id, ".unanswered"));
          return;
        }
        if (!exists(this.file(id, ".taken"))) return;
        await this.waitOn(id, TAKEN, LONGEST_WAIT_MS);
      }
    };
    void look();
  }

  /**
   * At start: replies and marks left for writers that have ended (their id
   * names their pid) are removed; a live writer's never.
   */
  sweepDeadWriters(): void {
    let names: string[];
    try {
      names = fs.readdirSync(this.dir);
    } catch {
      return;
    }
    for (const name of names) {
      const match = /^(?:mcp|py)-(\d+)-[A-Za-z0-9_-]*\.(?:reply|unanswered)$/.exec(name);
      if (match && !processRuns(Number(match[1]))) removeQuietly(`${this.dir}/${name}`);
    }
  }

  /** The reply, or the refusal that stands for it, once the request is no longer taken; null while it is. */
  async settled(id: string): Promise<BridgeReply | null> {
    const reply = this.reply(id);
    if (reply) return reply;
    const where = this.where(id);
    if (where === "unanswered") {
      removeQuietly(this.file(id, ".unanswered"));
      throw new ExchangeRefusal("lost",
        `Drapix took request ${id} but could not write its reply (bridge.log says why); whether it ran is unknown.`);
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
