// The accessibility helper: one JSON request on standard input, one result on
// standard output, {"error": message} with exit status 1 when it refuses.
import { spawn } from "node:child_process";
import * as fs from "node:fs";
import type { JsonObject } from "./exchange.js";
import { isObject, ToolFailure } from "./results.js";

const MAX_OUTPUT = 16 * 1024 * 1024;

export function helperInstalled(helper: string): boolean {
  try {
    fs.accessSync(helper, fs.constants.X_OK);
    return fs.statSync(helper).isFile();
  } catch {
    return false;
  }
}

export function runHelper(helper: string, request: JsonObject, timeoutMs: number, signal: AbortSignal): Promise<JsonObject> {
  return new Promise((resolve, reject) => {
    if (!helperInstalled(helper)) {
      reject(new ToolFailure(`The accessibility helper is not installed at ${helper}; start the server with --drapix-ui PATH.`));
      return;
    }
    const child = spawn(helper, [], { stdio: ["pipe", "pipe", "pipe"], signal });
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
