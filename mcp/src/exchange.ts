// The exchange with the bridge through the communication directory: each
// request its own file in the bridge's queue, withdrawn rather than left
// behind, its reply believed only when it is ours. The same rules live in
// agent/sarnet_request.py; docs/architecture.md states them once. Here a
// request's course as a call sees it (sent, waited on, kept when late); the
// file rules are in comm_files.ts, one queue folder in queue.ts, the modal
// channel in modal.ts.
import { checkDirectory, removeQuietly, writer } from "./comm_files.js";
import { ms } from "./exchange_facts.js";
import {
  type BridgeReply, type Call, ExchangeRefusal, type JsonObject, type LateReply, type ModalInfo, newId, type Pending,
} from "./messages.js";
import { askModal, describeDialog, MODAL_REPLY_MS, MODAL_TAKE_MS, MODAL_TAKE_WHILE_WAITING_MS, modalInfoOf } from "./modal.js";
import { LONGEST_WAIT_MS, Queue, TAKEN, UNTAKEN } from "./queue.js";
import { markLast } from "./timing.js";

export { checkDirectory, defaultCommDir, readOurs } from "./comm_files.js";
export {
  type BridgeReply, type Call, ExchangeRefusal, isSafeId, type Json, type JsonObject, type LateReply, type ModalInfo,
  newId, type Pending, type RefusalKind, sleep, WATCH_TIMEOUT,
} from "./messages.js";
export { describeDialog, plainDialogText } from "./modal.js";

export const WITHDRAW_AFTER_MS = ms("withdraw_after");
export const TAKEN_CHECK_MS = ms("taken_check");
export const RECHECK_MS = ms("recheck");
// How often a request kept past its call checks that a bridge still answers.
const LIVENESS_MS = ms("liveness");
// A cancellation that crosses the call's result on the way comes this late at most.
const CANCEL_GRACE_MS = 10000;

/** Where one request is: taken by the host, and settled (the call has its answer or its reply is kept). */
interface Course {
  taken: boolean;
  settled: boolean;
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
    // Spelled as given: path.join would remove a '..' that follows a link.
    this.main = new Queue(comm, `${comm}/queue`);
    this.modalQueue = new Queue(comm, `${comm}/modal-v1/queue`);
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
  modal(body: JsonObject, call: Call, takeWithinMs = MODAL_TAKE_MS): Promise<BridgeReply> {
    return askModal(this.modalQueue, this.comm, body, call, takeWithinMs);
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
    const course: Course = { taken: false, settled: false };
    try {
      const reply = await this.untilTaken(queue, id, call);
      if (reply) {
        course.settled = true;
        return this.answered(id, type, reply, call);
      }
      course.taken = true;
      const done = await this.untilSettled(queue, id, type, call, course);
      course.settled = true;
      return this.answered(id, type, done, call);
    } catch (e) {
      if (e instanceof ExchangeRefusal && course.taken) course.settled = true;
      throw e;
    } finally {
      this.cleanUp(queue, id, type, course);
    }
  }

  /**
   * Waits for a taken request's reply. The call cancelled or out of time, or a
   * dialog open while it runs: the reply is kept for drapix_status and the call
   * is refused (`course.settled` set before the reply is handed on).
   */
  private async untilSettled(queue: Queue, id: string, type: string, call: Call, course: Course): Promise<BridgeReply> {
    call.say("Drapix is running the request");
    let nextCheck = Date.now() + TAKEN_CHECK_MS;
    for (;;) {
      const done = await queue.settled(id);
      if (done) return done;
      const now = Date.now();
      if (call.signal.aborted || now >= call.deadline) {
        course.settled = true;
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
          course.settled = true;
          const dialog = describeDialog(info);
          this.awaitLate(queue, id, type, `${dialog} while it runs`);
          throw new ExchangeRefusal("dialog",
            `${dialog}. Drapix took request ${id} (${type}) and is waiting on that dialog; answer it with drapix_modal. The request's reply is kept and drapix_status returns it.`, info);
        }
        if (info?.busy) call.say("Drapix's main thread is busy inside the request");
      }
      await queue.waitOn(id, TAKEN, Math.min(nextCheck, call.deadline) - now, call.signal);
    }
  }

  /**
   * Whatever else ended the call, an untaken request is withdrawn and a taken
   * one's reply is kept.
   */
  private cleanUp(queue: Queue, id: string, type: string, course: Course): void {
    if (!course.settled && (course.taken || (queue.outstanding.has(id) && queue.withdrawQuietly(id) === "taken"))) {
      this.awaitLate(queue, id, type, "its call ended");
    }
    queue.outstanding.delete(id);
  }

  /** The replies a call was given, so that a cancellation after them still leaves them somewhere. */
  private answered(id: string, type: string, reply: BridgeReply, call: Call): BridgeReply {
    markLast(call.marks, "replied");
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
      if (call.untakenUntil?.aborted && queue.withdraw(id)) {
        throw new ExchangeRefusal("cancelled", `Request ${id} was no longer wanted before Drapix took it; it was withdrawn and nothing ran.`);
      }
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
          // The check failed, not this request: it is withdrawn and the call says why.
          if (!queue.withdraw(id)) continue;
          throw new ExchangeRefusal(e instanceof ExchangeRefusal ? e.kind : "bad_reply",
            `Drapix could not be asked about a dialog (${e instanceof Error ? e.message : String(e)}); request ${id} was withdrawn and nothing ran.`);
        }
        if (info.modal && queue.withdraw(id)) {
          throw new ExchangeRefusal("dialog",
            `${describeDialog(info)}. It blocks Drapix, so request ${id} was withdrawn and nothing ran. Answer the dialog with drapix_modal (or leave it to the user), then try again.`, info);
        }
        call.say("Drapix's main thread is busy without a dialog; the request stays queued");
        nextCheck = Date.now() + RECHECK_MS;
      }
      const wake = call.untakenUntil ? AbortSignal.any([call.signal, call.untakenUntil]) : call.signal;
      await queue.waitOn(id, UNTAKEN, Math.min(nextCheck, call.deadline) - now, wake);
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
        const look: Call = { signal: new AbortController().signal, deadline: Date.now() + MODAL_TAKE_MS + 2 * MODAL_REPLY_MS,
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
      if (this.pendingRequest?.id === id) await queue.waitOn(id, TAKEN, LONGEST_WAIT_MS);
      if (this.pendingRequest?.id === id) void check();
    };
    void check();
  }

  /** At start: what the bridge answered writers that have ended is removed (it runs nothing of theirs). */
  sweep(): void {
    this.main.sweepDeadWriters();
    this.modalQueue.sweepDeadWriters();
  }

  /** At exit: untaken requests are withdrawn, never left for a host that starts later. */
  close(): void {
    for (const queue of [this.main, this.modalQueue]) {
      queue.watch.stop();
      for (const id of [...queue.outstanding]) queue.withdrawQuietly(id);
      queue.outstanding.clear();
    }
    this.pendingRequest = null;
  }
}
