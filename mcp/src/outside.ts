// The accessibility helper: one JSON request on standard input, one result on
// standard output, {"error": message} with exit status 1 when it refuses.
import { spawn } from "node:child_process";
import type { JsonObject } from "./exchange.js";
import { executable } from "./installation.js";
import { isObject, ToolFailure } from "./results.js";

const MAX_OUTPUT = 16 * 1024 * 1024;
// The helper's words for "no accessibility": on macOS a permission, on Linux
// an accessibility bus it could not reach.
const NO_ACCESSIBILITY = "Accessibility permission is required for the Drapix UI helper.";

export const helperInstalled = executable;

/**
 * What the helper needs on Linux and this server's environment lacks: the
 * display, and a way to the accessibility bus (the session bus, unless the
 * bus address is given itself). MCP clients start servers with a cleared
 * environment unless their configuration passes these.
 */
export function missingEnvironment(env: NodeJS.ProcessEnv = process.env, platform = process.platform): string[] {
  if (platform !== "linux") return [];
  const missing: string[] = [];
  if (!env.DISPLAY) missing.push("DISPLAY");
  if (!env.DBUS_SESSION_BUS_ADDRESS && !env.AT_SPI_BUS_ADDRESS) missing.push("DBUS_SESSION_BUS_ADDRESS");
  return missing;
}

/** Why the helper found no accessibility on Linux, in place of the macOS permission. */
export function noAccessibilityReason(missing: string[], env: NodeJS.ProcessEnv = process.env): string {
  if (missing.length === 0) {
    return `The accessibility helper found no accessibility bus on the display ${env.DISPLAY ?? ""} or the session bus `
      + `${env.DBUS_SESSION_BUS_ADDRESS ?? env.AT_SPI_BUS_ADDRESS ?? ""}: is Drapix running on that desktop with its `
      + "accessibility on?";
  }
  const names = missing.join(" and ");
  const plural = missing.length > 1;
  return `${names} ${plural ? "are" : "is"} not set in the Sarnet MCP server's environment, so the accessibility `
    + "helper cannot reach the desktop (MCP clients start servers with a cleared environment). "
    + `Add ${plural ? "them" : "it"}, and HOME, to this server's "env" in the client's configuration.`;
}

/** The helper's answer read for Linux: a missing display or bus named as such. */
function explained(result: JsonObject, env: NodeJS.ProcessEnv, platform: string): JsonObject {
  if (platform !== "linux") return result;
  if (result.error === NO_ACCESSIBILITY) return { ...result, error: noAccessibilityReason(missingEnvironment(env, platform), env) };
  if (result.accessibility !== false) return result;
  const missing = missingEnvironment(env, platform);
  const reasons = Array.isArray(result.reasons) ? result.reasons.filter((r) => r !== "accessibility_permission_missing") : [];
  const named = missing.map((name) => (name === "DISPLAY" ? "display_not_set" : "session_bus_not_set"));
  return { ...result, reasons: [...(named.length ? named : ["accessibility_bus_unreachable"]), ...reasons],
    problem: noAccessibilityReason(missing, env) };
}

export function runHelper(helper: string, request: JsonObject, timeoutMs: number, signal: AbortSignal,
  env: NodeJS.ProcessEnv = process.env, platform: string = process.platform): Promise<JsonObject> {
  return new Promise((resolve, reject) => {
    if (!helperInstalled(helper)) {
      reject(new ToolFailure(`The accessibility helper is not installed at ${helper}; start the server with --drapix-ui PATH.`));
      return;
    }
    const child = spawn(helper, [], { stdio: ["pipe", "pipe", "pipe"], signal, env });
    let out = "";
    let err = "";
    const timer = setTimeout(() => child.kill("SIGTERM"), timeoutMs);
    child.stdout.setEncoding("utf8").on("data", (chunk: string) => {
      if (out.length < MAX_OUTPUT) out += chunk;
    });
    child.stderr.setEncoding("utf8").on("data", (chunk: string) => {
      if (err.length < 4096) err += chunk;
    });
    child.on("error", (e) => {
      clearTimeout(timer);
      reject(new ToolFailure(signal.aborted ? "Cancelled; the accessibility helper was stopped."
        : `The accessibility helper could not run: ${e.message}`));
    });
    child.on("close", (code, killed) => {
      clearTimeout(timer);
      let result: unknown;
      try {
        result = JSON.parse(out);
        if (isObject(result as JsonObject)) result = explained(result as JsonObject, env, platform);
      } catch {
        const why = killed ? `was stopped after ${timeoutMs / 1000} s` : `exited with status ${code}`;
        reject(new ToolFailure(`The accessibility helper ${why} without a result.${err ? " " + err.trim() : ""}`));
        return;
      }
      if (!isObject(result as JsonObject)) {
        reject(new ToolFailure("The accessibility helper's result is not an object."));
      } else if (typeof (result as JsonObject).error === "string") {
        reject(new ToolFailure(String((result as JsonObject).error)));
      } else if (code !== 0) {
        reject(new ToolFailure(`The accessibility helper exited with status ${code}.`));
      } else {
        resolve(result as JsonObject);
      }
    });
    child.stdin.on("error", () => undefined);
    child.stdin.end(JSON.stringify(request));
  });
}
