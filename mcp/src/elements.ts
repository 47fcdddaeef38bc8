// The element model as an agent reads it: a snapshot as a compact outline
// (one line an element, its ref first), and an action's effect in words.
import type { CallToolResult } from "@modelcontextprotocol/sdk/types.js";
import type { Call, Json, JsonObject } from "./exchange.js";
import { isObject, successOutline, ToolFailure } from "./results.js";

const str = (v: Json | undefined): string => (typeof v === "string" ? v : JSON.stringify(v ?? null));

function shown(value: Json | undefined): string {
  return typeof value === "string" ? JSON.stringify(value) : String(value);
}

function rect(e: JsonObject): string {
  return Array.isArray(e.rect) ? ` @${e.rect.map(String).join(",")}` : "";
}

function range(e: JsonObject): string {
  return Array.isArray(e.range) ? ` [${e.range.map(String).join("..")}]` : "";
}

function states(e: JsonObject): string {
  return Array.isArray(e.states) && e.states.length ? ` [${e.states.map(String).join(", ")}]` : "";
}

/** One element: `e12 row "Layer" = 3 integer [0..10] @x,y,w,h`. */
export function elementLine(e: JsonObject, withSection = false): string {
  let line = `${str(e.ref)} ${str(e.role)}`;
  if (typeof e.label === "string") line += ` ${JSON.stringify(e.label)}`;
  if (e.value !== undefined) line += ` = ${shown(e.value)}`;
  if (typeof e.kind === "string") line += ` ${e.kind}`;
  line += range(e);
  if (Array.isArray(e.choices)) line += ` of ${e.choices.map(String).join("|")}`;
  if (Array.isArray(e.fields)) {
    line += `: ${e.fields.filter(isObject).map((f) => `${str(f.name)} ${str(f.ref)} = ${shown(f.value)}${range(f)}${states(f)}`)
      .join(", ")}`;
  }
  if (typeof e.path === "string") line += ` at ${JSON.stringify(e.path)}`;
  if (Array.isArray(e.cells)) line += ` | ${e.cells.map((c) => JSON.stringify(c)).join(" | ")}`;
  if (typeof e.rows === "number") line += ` ${e.rows} rows`;
  if (Array.isArray(e.columns)) line += ` columns ${e.columns.map(String).join("|")}`;
  if (typeof e.length === "number") line += ` (${e.length} chars)`;
  if (Array.isArray(e.items)) line += ` menu ${e.items.map(String).join("|")}`;
  line += states(e);
  if (withSection && typeof e.section === "string") line += ` (${e.section})`;
  if (typeof e.window === "number") line += ` in window_id ${e.window}`;
  return line + rect(e);
}

function windowLine(w: JsonObject, what = "Window"): string {
  const size = Array.isArray(w.size) ? `${w.size.map(String).join("x")} px` : "";
  const elements = Array.isArray(w.elements) ? w.elements.filter(isObject) : [];
  // An open menu is named for what it is; it holds the input, but is no modal dialog.
  const menu = w.menu === true || (elements.length > 0 && elements.every((e) => String(e.role).startsWith("menu")));
  return `${what} ${windowName(w, menu)} (window_id ${str(w.window_id)}, ${size}${w.modal === true && !menu ? ", modal" : ""})`;
}

function windowName(w: JsonObject, menu = w.menu === true): string {
  return str(w.title) !== "" ? JSON.stringify(str(w.title)) : menu ? "menu" : "untitled window";
}

/** A window's elements, a section's name once above its elements. */
function windowLines(w: JsonObject, what = "Window"): string[] {
  const lines = [windowLine(w, what)];
  let section: string | undefined;
  for (const e of Array.isArray(w.elements) ? w.elements.filter(isObject) : []) {
    const own = typeof e.section === "string" ? e.section : undefined;
    if (own !== section) {
      if (own !== undefined) lines.push(`[${own}]`);
      else lines.push("[-]");
      section = own;
    }
    lines.push(elementLine(e));
  }
  if (typeof w.omitted === "number") lines.push(`(${w.omitted} more not listed)`);
  return lines;
}

/** The snapshot as an outline: every window, every element with its ref, states and rectangle. */
export function outline(snapshot: JsonObject): string {
  const lines = windowLines(snapshot);
  for (const w of Array.isArray(snapshot.windows) ? snapshot.windows.filter(isObject) : []) lines.push(...windowLines(w));
  if (typeof snapshot.omitted === "number") lines.push(`(${snapshot.omitted} elements left out by max)`);
  if (typeof snapshot.selection_token === "string") lines.push(`selection_token ${snapshot.selection_token}`);
  if (isObject(snapshot.native_dialog)) {
    lines.push(`The platform's own ${String(snapshot.native_dialog.kind)} dialog `
      + `${JSON.stringify(String(snapshot.native_dialog.title))} is open: Qt draws nothing of it, so nothing above is it. `
      + "Use drapix_outside (the accessibility helper) to read and answer it.");
  }
  return lines.join("\n");
}

function was(e: JsonObject): string {
  if (!isObject(e.was)) return "";
  const parts = Object.entries(e.was).map(([k, v]) => (k === "states"
    ? `states ${Array.isArray(v) && v.length ? v.map(String).join(", ") : "none"}` : `${k} ${shown(v)}`));
  return parts.length ? ` (was ${parts.join("; ")})` : "";
}

/** What an action changed, in lines; "No visible change." when nothing did. */
export function effectText(effect: JsonObject): string {
  const lines: string[] = [];
  if (effect.settled === false) lines.push("Drapix has not run the action's deferred steps yet; take a snapshot to see.");
  for (const w of Array.isArray(effect.closed) ? effect.closed.filter(isObject) : []) {
    lines.push(`Closed: ${windowName(w)} (window_id ${str(w.window_id)}).`);
  }
  for (const w of Array.isArray(effect.opened) ? effect.opened.filter(isObject) : []) lines.push(...windowLines(w, "Opened"));
  const changed = Array.isArray(effect.changed) ? effect.changed.filter(isObject) : [];
  if (changed.length) lines.push("Changed:", ...changed.map((e) => elementLine(e, true) + was(e)));
  const appeared = Array.isArray(effect.appeared) ? effect.appeared.filter(isObject) : [];
  if (appeared.length) lines.push("Appeared:", ...appeared.map((e) => elementLine(e, true)));
  if (Array.isArray(effect.gone) && effect.gone.length) lines.push(`Gone or hidden: ${effect.gone.map(String).join(", ")}.`);
  if (typeof effect.omitted === "number") lines.push(`(${effect.omitted} more changes not listed; take a snapshot)`);
  if (typeof effect.selection_token === "string") lines.push(`selection_token ${effect.selection_token}`);
  return lines.length ? lines.join("\n") : "No visible change.";
}

type UiQt = (params: JsonObject, call: Call) => Promise<JsonObject>;

/**
 * The effect of an action that answered with an effect_id, once Drapix ran its deferred steps
 * (asked again every 20 ms, at most 3 s; a step that opens a dialog with exec() has begun by then).
 */
export async function effectOf(uiQt: UiQt, answer: JsonObject, call: Call): Promise<JsonObject> {
  if (typeof answer.effect_id !== "number") throw new ToolFailure("Drapix's UI library gave no effect_id for the action.");
  const until = Math.min(call.deadline, Date.now() + 3000);
  for (;;) {
    const effect = await uiQt({ op: "effect", effect_id: answer.effect_id }, call);
    if (effect.settled !== false || Date.now() >= until || call.signal.aborted) return effect;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/**
 * A request that answers with an effect_id (act, or an operation asked for its effect), and the
 * effect once it settled; the tool's result says both.
 */
export async function withEffect(uiQt: UiQt, request: JsonObject, call: Call,
  headline: (answer: JsonObject) => string): Promise<CallToolResult> {
  const answer = await uiQt(request, call);
  const effect = await effectOf(uiQt, answer, call);
  const structured: JsonObject = { ...answer, effect: { ...effect } };
  delete structured.effect_id;
  delete (structured.effect as JsonObject).effect_id;
  return successOutline(`${headline(answer)}\n${effectText(effect)}`, structured);
}
