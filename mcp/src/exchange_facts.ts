// The exchange's numbers and words, the one copy being common/exchange.json
// (the build puts it beside this module; the bridge embeds it, the Python
// client reads it).
import * as fs from "node:fs";

interface Facts {
  times: Record<string, number> & { disk_full_backoff: number[] };
  sizes: Record<string, number>;
  words: Record<string, string>;
}

const facts = JSON.parse(fs.readFileSync(new URL("./exchange.json", import.meta.url), "utf8")) as Facts;

/** One of the exchange's times, in milliseconds. */
export function ms(name: string): number {
  const value = facts.times[name];
  if (typeof value !== "number") throw new Error(`exchange.json has no time "${name}"`);
  return value;
}

export const DISK_FULL_BACKOFF_MS: readonly number[] = facts.times.disk_full_backoff;
export const REPLY_LIMIT_BYTES: number = facts.sizes.reply_limit;

/** The exchange's words of `name`, each {key} filled in. */
export function words(name: string, fill: Record<string, string | number> = {}): string {
  const text = facts.words[name];
  if (text === undefined) throw new Error(`exchange.json has no words "${name}"`);
  return text.replace(/\{(\w+)\}/g, (mark, key: string) => (key in fill ? String(fill[key]) : mark));
}
