// The modal channel: a queue of its own the bridge serves even while the
// host's main thread is blocked, and the dialog as the agent reads it.
import { checkDirectory, writer } from "./comm_files.js";
import { ms } from "./exchange_facts.js";
import { type BridgeReply, type Call, ExchangeRefusal, type Json, type JsonObject, type ModalInfo, newId, WATCH_TIMEOUT } from "./messages.js";
import { LONGEST_WAIT_MS, type Queue, TAKEN, UNTAKEN } from "./queue.js";
import { markLast } from "./timing.js";

export const MODAL_TAKE_MS = ms("modal_take");
// A live worker takes a modal request within one of its cycles.
export const MODAL_TAKE_WHILE_WAITING_MS = ms("modal_take_while_waiting");
// The bridge answers a taken modal command within its watch's wait by itself.
export const MODAL_REPLY_MS = ms("modal_reply");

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


export function modalInfoOf(reply: BridgeReply): ModalInfo | null {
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

/** A modal command through the modal queue, answered even while the host's main thread is blocked. */
export async function askModal(queue: Queue, comm: string, body: JsonObject, call: Call,
  takeWithinMs = MODAL_TAKE_MS): Promise<BridgeReply> {
  checkDirectory(comm, queue.dir);
  const id = newId();
  await queue.write(id, JSON.stringify({ ...body, id, writer: writer() }), call);
  const written = Date.now();
  let takenAt = written;
  let taken = false;
  let behind = false;
  try {
    for (;;) {
      const reply = queue.reply(id);
      if (reply) {
        markLast(call.marks, "replied");
        return reply;
      }
      const now = Date.now();
      // A worker answering another check first (waiting on a busy main
      // thread) takes this one after it: a live bridge, not none.
      behind ||= !taken && queue.anotherTaken(id);
      const windowMs = takeWithinMs + (behind ? MODAL_REPLY_MS : 0);
      if (!taken) {
        taken = queue.where(id) !== "queued";
        takenAt = now;
        if (!taken && (now - written >= windowMs || call.signal.aborted || now >= call.deadline)) {
          if (queue.withdraw(id)) {
            if (call.signal.aborted) throw new ExchangeRefusal("cancelled", "Cancelled before the bridge took the dialog request; nothing ran.");
            throw new ExchangeRefusal("no_bridge",
              `No Drapix bridge answers in ${comm}: nothing took the request (it was withdrawn; nothing ran). Is Drapix running with the Sarnet plug-in started, and does it use this communication directory?`);
          }
          taken = true;
        }
      }
      if (taken) {
        call.say("the bridge is reading the dialog");
        const settled = await queue.settled(id);
        if (settled) {
          markLast(call.marks, "replied");
          return settled;
        }
        if (now - takenAt >= MODAL_REPLY_MS) {
          throw new ExchangeRefusal("bad_reply", "The bridge took the dialog request but never answered it.");
        }
      }
      // Once taken a cancellation no longer ends the wait: the reply is short in coming.
      // Untaken, another request's take or answer is looked at too (whether the worker is behind).
      if (taken) await queue.waitOn(id, TAKEN, LONGEST_WAIT_MS);
      else await queue.waitOn(id, UNTAKEN, written + windowMs - now, call.signal, (name) => name.endsWith(".taken"));
    }
  } catch (e) {
    // Taken and given up on: its reply, when it comes, is nobody's.
    if (taken) queue.discardWhenAnswered(id);
    throw e;
  } finally {
    if (!taken) queue.withdrawQuietly(id);
    queue.outstanding.delete(id);
  }
}
