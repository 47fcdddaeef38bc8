// What the bridge answered to dialogs by itself: it keeps its last answers in
// automatic_answers.json in the communication directory. Each one given while
// this server runs is reported once, in the next tool result and in
// drapix_status, so an agent learns of a dialog it never saw.
import { type JsonObject, readOurs } from "./exchange.js";

export const ANSWERS_FILE = "automatic_answers.json";
const MAX_BYTES = 64 * 1024;
const MAX_TEXT = 300;

export interface AutomaticAnswer {
  bridge_pid: number;
  seq: number;
  at: number;
  rule: string;
  dialog: string;
  text: string;
  answer: string;
}

/** The file's text under the agent side's rules (a regular file of ours, one link, at most 64 KiB); null otherwise. */
function readOwnFile(file: string): string | null {
  try {
    return readOurs(file, MAX_BYTES);
  } catch {
    return null; // a link, another user's, a second name, too large: not believed
  }
}

function parseAnswers(text: string): AutomaticAnswer[] {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (typeof value !== "object" || value === null) return [];
  const { bridge_pid: pid, answers } = value as { bridge_pid?: unknown; answers?: unknown };
  if (!Number.isSafeInteger(pid) || !Array.isArray(answers)) return [];
  const out: AutomaticAnswer[] = [];
  for (const entry of answers) {
    if (typeof entry !== "object" || entry === null) continue;
    const a = entry as Record<string, unknown>;
    if (!Number.isSafeInteger(a.seq) || typeof a.at !== "number" || !Number.isFinite(a.at)) continue;
    const text = (name: string): string => (typeof a[name] === "string" ? (a[name] as string) : "");
    out.push({ bridge_pid: pid as number, seq: a.seq as number, at: a.at, rule: text("rule"),
      dialog: text("dialog"), text: text("text").slice(0, MAX_TEXT), answer: text("answer") });
  }
  return out;
}

/** Drapix's bridge answered 'Proceed' to the dialog 'Warning' (Available memory is low.) at 14:03:27 */
export function describeAnswer(answer: AutomaticAnswer): string {
  const at = new Date(answer.at * 1000).toTimeString().slice(0, 8);
  const text = answer.text ? ` (${answer.text})` : "";
  return `Drapix's bridge answered '${answer.answer}' to the dialog '${answer.dialog}'${text} at ${at}`;
}

export function answerJson(answer: AutomaticAnswer): JsonObject {
  return { ...answer };
}

export class AutomaticAnswers {
  readonly file: string;
  // Per bridge process, the highest seq already reported (or known at start).
  private reported = new Map<number, number>();

  constructor(comm: string) {
    this.file = `${comm}/${ANSWERS_FILE}`;
  }

  private read(): AutomaticAnswer[] {
    const text = readOwnFile(this.file);
    return text === null ? [] : parseAnswers(text);
  }

  /** Answers given before this server started are not news to its agent. */
  baseline(): void {
    this.mark(this.read());
  }

  private mark(answers: AutomaticAnswer[]): void {
    for (const a of answers) this.reported.set(a.bridge_pid, Math.max(a.seq, this.reported.get(a.bridge_pid) ?? 0));
  }

  /** The answers not reported yet, oldest first; from now on they count as reported. */
  takeNew(): AutomaticAnswer[] {
    const fresh = this.read().filter((a) => a.seq > (this.reported.get(a.bridge_pid) ?? 0));
    fresh.sort((a, b) => a.at - b.at || a.seq - b.seq);
    this.mark(fresh);
    return fresh;
  }
}
