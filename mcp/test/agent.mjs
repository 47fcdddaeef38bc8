// The agent's side of a job: every tool call recorded with its time and the
// bytes of its result (text and images), printed with the job.
import { checkText, sleep } from "./host.mjs";

export class Agent {
  constructor(client) {
    this.client = client;
    this.calls = [];
    this.bytes = 0;
    this.started = performance.now();
  }

  async use(name, args = {}, options = {}) {
    const start = performance.now();
    const result = await this.client.callTool({ name, arguments: args }, undefined, options);
    checkText(name, result);
    // What enters the agent's context: every text and image of the result.
    const bytes = result.content.reduce((n, c) => n + Buffer.byteLength(c.type === "image" ? c.data : c.text ?? ""), 0);
    this.bytes += bytes;
    this.calls.push(`${name}${Object.keys(args).length ? " " + JSON.stringify(args) : ""}`
      + `${result.isError ? " (error)" : ""} ${Math.round(performance.now() - start)} ms, ${bytes} bytes`);
    return result;
  }

  /** A call that must succeed; its structured content. */
  async ok(name, args = {}, options = {}) {
    const result = await this.use(name, args, options);
    if (result.isError) throw new Error(`${name} ${JSON.stringify(args)} failed: ${result.content[0].text}`);
    return result.structuredContent;
  }

  /** Calls again until the structured content passes (Drapix acts on its next turn). */
  async until(what, name, args, predicate, tries = 40) {
    for (let k = 0; k < tries; k += 1) {
      const seen = await this.ok(name, args);
      if (predicate(seen)) return seen;
      await sleep(100);
    }
    throw new Error(`${name} never showed ${what}`);
  }

  report(t) {
    t.diagnostic(`${this.calls.length} tool calls in ${Math.round(performance.now() - this.started)} ms, `
      + `${this.bytes} bytes of results:`);
    for (const line of this.calls) t.diagnostic(`  ${line}`);
  }
}

export async function job(t, client, body) {
  const agent = new Agent(client);
  try {
    await body(agent);
  } finally {
    agent.report(t);
  }
}

/**
 * A job that failed half-way may leave its dialog open in devhost; the next
 * job starts without it (Cancel where the dialog has one).
 */
export async function closeLeftDialog(host, client) {
  if (host.state().modal === null) return;
  const info = await client.callTool({ name: "drapix_modal", arguments: {} });
  const buttons = info.structuredContent?.buttons ?? [];
  const button = buttons.find((b) => b === "Cancel") ?? buttons[0];
  if (button) await client.callTool({ name: "drapix_modal", arguments: { button, window_id: info.structuredContent.window_id } });
  await host.waitState((s) => s.modal === null, "the dialog closed");
}
