// A 3D screenshot shows seams for its capture (seam lines, seam springs, the
// Edit Sewing tool), a 2D one brings the 2D tab forward, and the user's
// display is put back however the call ends: success, error, cancellation,
// the client gone, SIGTERM. The host holds the change for this server's
// process and puts it back itself when the capture is done (the capture
// request ends the hold), when the process is gone, or after a while; the
// restore here runs on its own time, not the call's, and the server waits for
// it before it exits.
import { type Call, ExchangeRefusal, type Json, sleep } from "./exchange.js";
import { isObject, ToolFailure } from "./results.js";

export const RESTORE_MS = 10000;

export class DisplayGuard {
  private running = new Set<Promise<unknown>>();
  private queue: Promise<unknown> = Promise.resolve();

  /**
   * Runs body and then restore, one such pair at a time (a second screenshot
   * must not lose its seams to the first one's restore). restore answers why
   * it failed, or null.
   */
  guard<T>(body: () => Promise<T>, restore: () => Promise<string | null>, report: (problem: string) => void): Promise<T> {
    const turn = this.queue.then(async () => {
      try {
        return await body();
      } finally {
        const problem = await restore();
        if (problem) report(problem);
      }
    });
    const tracked = turn.catch(() => undefined);
    this.queue = tracked;
    this.running.add(tracked);
    void tracked.then(() => this.running.delete(tracked));
    return turn;
  }

  /** Waits for screenshots and their restores still running, at most ms. */
  async settle(ms: number): Promise<void> {
    let timer: NodeJS.Timeout | undefined;
    const out = new Promise<void>((resolve) => { timer = setTimeout(resolve, ms); });
    await Promise.race([Promise.all([...this.running]), out]);
    clearTimeout(timer);
  }
}

/**
 * Sends the restore until it is answered, within RESTORE_MS of its own: a
 * cancelled call's request that Drapix still runs holds the exchange until
 * its reply arrives. Answers why it failed, or null.
 */
export async function restoreWithin(send: (call: Call) => Promise<unknown>): Promise<string | null> {
  const call: Call = { signal: new AbortController().signal, deadline: Date.now() + RESTORE_MS, say: () => undefined };
  for (;;) {
    try {
      await send(call);
      return null;
    } catch (e) {
      if (e instanceof ExchangeRefusal && e.kind === "busy" && Date.now() < call.deadline) {
        await sleep(50);
        continue;
      }
      return e instanceof Error ? e.message : String(e);
    }
  }
}

/**
 * The capture's own end of the display's hold ("display_restored" of its
 * result): null when the display is back, why not otherwise, undefined when
 * the handler module did not end it (an older one), so the restore is sent.
 * A hold the host had ended before the capture was done may have left the
 * image without what it was to show: that is the call's failure.
 */
export function leaseEnd(answer: Json | undefined): string | null | undefined {
  if (answer === undefined) return undefined;
  if (!isObject(answer)) return "the focus probe gave no answer";
  if (answer.status !== "restored") return typeof answer.reason === "string" ? answer.reason : "the focus probe refused";
  if (typeof answer.ended_before === "string") {
    throw new ToolFailure(`Drapix had put the display back before the capture was done (${answer.ended_before}), `
      + "so the image may not show the view as asked; try again.");
  }
  return null;
}
