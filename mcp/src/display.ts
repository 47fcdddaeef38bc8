// A 3D screenshot shows seams for its capture (seam lines, seam springs, the
// Edit Sewing tool) and puts the user's display back however the call ends:
// success, error, cancellation, the client gone, SIGTERM. The restore runs on
// its own time, not the call's, and the server waits for it before it exits.
import { type Call, ExchangeRefusal, sleep } from "./exchange.js";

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
