// The server's own checks of what it sends, with no Drapix: a tool result
// that breaks its tool's declared output schema is turned into an error that
// says so (never sent as it is), and a ui_qt answer that breaks its written
// shape (src/ui_qt_results.ts) is refused before a tool reads it.
import assert from "node:assert/strict";
import * as path from "node:path";
import { describe, test } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { InMemoryTransport } from "@modelcontextprotocol/sdk/inMemory.js";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { z } from "zod";
import { BUILD } from "./host.mjs";

const dist = (name) => import(path.join(BUILD, "mcp", "dist", name));
const { defineTool, serveTools } = await dist("registry.js");
const { checkedUiQt, ToolFailure } = await dist("results.js");

/** A server of one tool answering `structured`, and a client connected to it. */
async function serving(structured) {
  const tool = defineTool({
    name: "probe_tool", title: "Probe", description: "answers what the test gives it", input: {},
    output: z.looseObject({ count: z.number().int(), name: z.string().optional() }),
    annotations: { readOnlyHint: true },
    run: async () => ({ content: [{ type: "text", text: "done" }], structuredContent: structured }),
  });
  const server = new Server({ name: "output-check", version: "1.0.0" }, { capabilities: { tools: {} } });
  serveTools(server, [tool]);
  const [clientSide, serverSide] = InMemoryTransport.createLinkedPair();
  await server.connect(serverSide);
  const client = new Client({ name: "output-check-test", version: "1.0.0" });
  await client.connect(clientSide);
  return { client, close: () => client.close() };
}

describe("a tool result is checked against its output schema before it is sent", () => {
  const cases = [
    ["a result of the declared shape is sent as it is", { count: 3, name: "x", extra: true }, null],
    ["a required key missing", { name: "x" }, /"count": /],
    ["a key of the wrong type", { count: "3" }, /"count": /],
    ["a number where a whole one is declared", { count: 2.5 }, /"count": /],
  ];
  for (const [name, structured, refusal] of cases) {
    test(name, async () => {
      const { client, close } = await serving(structured);
      try {
        const result = await client.callTool({ name: "probe_tool", arguments: {} });
        if (!refusal) {
          assert.notEqual(result.isError, true, JSON.stringify(result));
          assert.deepEqual(result.structuredContent, structured);
          return;
        }
        assert.equal(result.isError, true, JSON.stringify(result));
        assert.equal(result.structuredContent, undefined);
        assert.match(result.content[0].text, /built a probe_tool result that does not match the tool's output schema/);
        assert.match(result.content[0].text, refusal);
      } finally {
        await close();
      }
    });
  }
});

describe("a ui_qt answer is checked against its written shape", () => {
  const canvas = { canvas: "widget2d", bounds: [0, 67, 540, 786], window_size: [1500, 900] };
  const rows = [
    ["the shape itself", { op: "canvas_at" }, canvas, null],
    ["keys beyond the shape pass (a newer library)", { op: "canvas_at" }, { ...canvas, depth: 1 }, null],
    ["an operation with no written shape passes", { op: "some_new_op" }, { anything: [] }, null],
    ["a key of the wrong type", { op: "canvas_at" }, { ...canvas, bounds: "0,67,540,786" }, /"bounds"/],
    ["a word outside its set", { op: "canvas_at" }, { ...canvas, canvas: "widget4d" }, /"canvas"/],
    ["a required key missing", { op: "inspect" }, { window_id: 1, title: "Drapix", modal: false }, /"width"/],
    ["the operation a target_window request names", { op: "target_window", window_op: "window_identity",
      window_id: 5 }, { window_id: "5" }, /"window_id"/],
  ];
  for (const [name, params, answer, refusal] of rows) {
    test(name, () => {
      if (!refusal) {
        assert.equal(checkedUiQt(params, answer), answer);
        return;
      }
      assert.throws(() => checkedUiQt(params, answer), (e) => e instanceof ToolFailure
        && /Drapix's UI library answered ".+" with a result that does not match its written shape/.test(e.message)
        && refusal.test(e.message));
    });
  }
});
