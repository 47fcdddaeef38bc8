#!/usr/bin/env node
// Sarnet's MCP server on stdio:
//   sarnet-mcp [--comm DIR] [--drapix-ui PATH] [--timeout SECONDS]
// MCP clients often start servers with a cleared environment, hence --comm.
import * as os from "node:os";
import * as path from "node:path";
import { parseArgs } from "node:util";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { type CancelledNotification, CancelledNotificationSchema } from "@modelcontextprotocol/sdk/types.js";
import { AutomaticAnswers } from "./answers.js";
import { RESTORE_MS } from "./display.js";
import { spelled } from "./comm_files.js";
import { defaultCommDir, Exchange } from "./exchange.js";
import { removeCaptureFolder, sweepStaleCaptureFolders } from "./images.js";
import { defaultHelper, packageVersion } from "./installation.js";
import { serveTools } from "./registry.js";
import { LineTransport } from "./stdio.js";
import { registerTools, type Served } from "./tools.js";

// What several tools share is said here once; each tool's description says only what is its own.
const INSTRUCTIONS = `Sarnet lets you work inside Drapix, a garment design program, through its running window.
Start with drapix_status (is Drapix there, is a dialog open; again whenever a tool says Drapix is busy), then drapix_inspect: the current window's elements, each with a ref such as e12, its role, label, value, states and rectangle.
Act on an element by its ref (from a snapshot or an effect; valid while the element is shown): drapix_press, drapix_set_field, drapix_type, drapix_view, drapix_drag. The first three also take a label that exactly one element a user can reach has (section, part of its section, and window_id narrow it). Each action, trigger and canvas input answers with its effect: windows that opened (with their elements' refs) or closed, elements that changed (with what they were), appeared or went, the new selection_token; act on those refs without reading again.
Property Editor elements and rows take the selection_token of the last snapshot, effect or drapix_properties; every write changes it and answers the new one.
A modal dialog blocks Drapix's main thread: tools that cannot work behind it are refused naming it; read and answer it with drapix_modal (pass its window_id). Qt's file, colour and progress dialogs: drapix_dialog. A platform-native dialog, or a bridge that does not answer: drapix_outside.
Commands: drapix_actions lists them, drapix_trigger runs one.
Points and rectangles are [x, y] and [x, y, w, h] fractions 0..1 of the window's frame, as read off a screenshot; the window's size in pixels is given once. max_size is an image's longest side in pixels.
Any result may also carry automatic_answers (dialogs Drapix's bridge answered by itself) and notices (what went wrong after an earlier call ended): read every result to the end.`;

function options(): { comm: string; helper: string; timeoutMs: number } {
  const { values } = parseArgs({
    options: {
      comm: { type: "string" },
      "drapix-ui": { type: "string" },
      timeout: { type: "string" },
    },
    strict: true,
  });
  const timeout = values.timeout === undefined ? 30 : Number(values.timeout);
  if (!Number.isFinite(timeout) || timeout <= 0) throw new Error("--timeout needs a positive number of seconds");
  return {
    comm: spelled(values.comm ?? defaultCommDir(process.env, os.homedir())),
    helper: path.resolve(values["drapix-ui"] ?? defaultHelper().path),
    timeoutMs: timeout * 1000,
  };
}

/** The server ends once, however it is asked to: a signal, the client's input ended, the transport closed. */
function endOnEveryWayOut(server: Server, served: Served, exchange: Exchange, stopping: AbortController): void {
  let closing = false;
  const shutdown = async (): Promise<void> => {
    if (closing) return;
    closing = true;
    // Running calls end now; a 3D screenshot's display is put back before the exit.
    stopping.abort();
    await served.settle(RESTORE_MS + 2000);
    exchange.close();
    removeCaptureFolder();
    process.exit(0);
  };
  process.on("SIGTERM", () => void shutdown());
  process.on("SIGINT", () => void shutdown());
  process.stdin.on("end", () => void shutdown());
  // The transport closes when the client stops reading (EPIPE on stdout).
  server.onclose = () => void shutdown();
  // A client gone with its stderr pipe must not end the server with an
  // unhandled error before its shutdown is done: what it says is lost anyway.
  process.stderr.on("error", () => undefined);
}

/** The start-up line's second half: whether a bridge answers in the directory. */
async function whetherBridgeAnswers(exchange: Exchange): Promise<string> {
  const probe = new AbortController();
  try {
    const info = await exchange.modalInfo({ signal: probe.signal, deadline: Date.now() + 3000, say: () => undefined });
    return info.modal ? "a bridge answers there (a modal dialog is open)" : "a bridge answers there";
  } catch (e) {
    return `no bridge answers there yet (${e instanceof Error ? e.message : String(e)})`;
  }
}

async function main(): Promise<void> {
  let settings;
  try {
    settings = options();
  } catch (e) {
    process.stderr.write(`sarnet-mcp: ${e instanceof Error ? e.message : String(e)}\n`);
    process.exit(2);
  }
  const exchange = new Exchange(settings.comm);
  // A server killed mid-call leaves its lock and maybe an untaken request.
  exchange.sweep();
  // Capture folders of servers that were killed (nobody listens in them).
  await sweepStaleCaptureFolders();
  const answers = new AutomaticAnswers(settings.comm);
  answers.baseline();
  const stopping = new AbortController();
  // The tool list never changes: no listChanged.
  const server = new Server({ name: "sarnet", version: packageVersion() },
    { capabilities: { tools: {} }, instructions: INSTRUCTIONS });
  const served = registerTools({ exchange, answers, helper: settings.helper, timeoutMs: settings.timeoutMs,
    stopping: stopping.signal });
  serveTools(server, served.tools);
  // A cancellation that crosses the result on its way: the client drops the
  // result, so what Drapix answered becomes a late reply. The SDK's own
  // handling (aborting a call still running) stays.
  const sdkCancel = (server as unknown as { _oncancel(n: CancelledNotification): Promise<void> })._oncancel.bind(server);
  server.setNotificationHandler(CancelledNotificationSchema, async (notification) => {
    if (notification.params.requestId !== undefined) exchange.cancelledAfterEnd(notification.params.requestId);
    await sdkCancel(notification);
  });

  endOnEveryWayOut(server, served, exchange, stopping);
  await server.connect(new LineTransport());
  process.stderr.write(`sarnet-mcp: communication directory ${settings.comm}; ${await whetherBridgeAnswers(exchange)}\n`);
}

main().catch((e: unknown) => {
  process.stderr.write(`sarnet-mcp: ${e instanceof Error ? e.stack ?? e.message : String(e)}\n`);
  process.exit(1);
});
