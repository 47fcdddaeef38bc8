// One call through the MCP server's exchange (mcp/dist/exchange.js), for the
// exchange conformance cases: the call as JSON in argv[2], its outcome as one
// JSON line on stdout. SIGINT cancels it, as an MCP client's cancellation does.
import * as path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.SARNET_BUILD ?? path.join(here, "..", "..", "..", "build");
const { Exchange, ExchangeRefusal } = await import(pathToFileURL(path.join(build, "mcp", "dist", "exchange.js")).href);

const call = JSON.parse(process.argv[2]);
const exchange = new Exchange(call.comm);
exchange.sweep(); // as the server does at start
const controller = new AbortController();
process.on("SIGINT", () => controller.abort());
const request = { signal: controller.signal, deadline: Date.now() + call.timeout * 1000, say: () => undefined };
let outcome;
try {
  const { type, params, ...rest } = call.request;
  const reply = call.op === "modal"
    ? await exchange.modal(call.request, request)
    : await exchange.send(type, params ?? {}, request);
  void rest;
  outcome = { outcome: "reply", reply };
} catch (e) {
  if (!(e instanceof ExchangeRefusal)) throw e;
  outcome = controller.signal.aborted && e.kind === "cancelled"
    ? { outcome: "cancelled", message: e.message }
    : { outcome: "error", kind: e.kind, message: e.message };
}
process.stdout.write(`${JSON.stringify(outcome)}\n`);
const deadline = Date.now() + (call.late_wait ?? 0) * 1000;
let late = null;
while (late === null && Date.now() < deadline) {
  late = exchange.takeLateReply()?.reply ?? null;
  await new Promise((resolve) => setTimeout(resolve, 20));
}
process.stdout.write(`${JSON.stringify({ late })}\n`);
exchange.close();
process.exit(0);
