// Each tool's main path and the refusal shapes, through the SDK's client,
// checked against devhost's state file.
import assert from "node:assert/strict";
import * as fs from "node:fs";
import * as path from "node:path";
import { after, before, describe, test } from "node:test";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { LATEST_PROTOCOL_VERSION } from "@modelcontextprotocol/sdk/types.js";
import { AjvJsonSchemaValidator } from "@modelcontextprotocol/sdk/validation/ajv";
import { call, connect, Host, PACKAGE, pattern, SERVER, sleep, SOURCE } from "./host.mjs";

const TOOLS = ["drapix_actions", "drapix_canvas", "drapix_dialog", "drapix_drag", "drapix_inspect", "drapix_layout",
  "drapix_modal", "drapix_outside", "drapix_press", "drapix_properties", "drapix_screenshot", "drapix_set_field",
  "drapix_set_number", "drapix_status", "drapix_trigger", "drapix_type", "drapix_view"];

function image(result) {
  const png = result.content.find((c) => c.type === "image");
  assert.ok(png, "an image in the result");
  assert.equal(png.mimeType, "image/png");
  const bytes = Buffer.from(png.data, "base64");
  assert.equal(bytes.subarray(1, 4).toString("latin1"), "PNG");
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

function windowPoint(state, fx, fy) {
  // The 2D canvas's point (fx, fy) as a fraction of the main window (no window manager: frame = client).
  const [wx, wy, ww, wh] = state.window;
  const [cx, cy, cw, ch] = state.view2d.geometry;
  return [(cx + fx * cw - wx) / (ww - 1), (cy + fy * ch - wy) / (wh - 1)];
}

/** initialize with one protocol version over the SDK's stdio transport; the server's answer, then tools/list. */
async function initializeWith(comm, version) {
  const transport = new StdioClientTransport({ command: process.execPath, args: [SERVER, "--comm", comm],
    env: { PATH: process.env.PATH }, stderr: "ignore" });
  const answers = new Map();
  transport.onmessage = (message) => {
    if ("id" in message) answers.get(message.id)?.(message);
  };
  const ask = (id, method, params) => new Promise((resolve) => {
    answers.set(id, resolve);
    transport.send({ jsonrpc: "2.0", id, method, params });
  });
  await transport.start();
  try {
    const init = await ask(1, "initialize", { protocolVersion: version, capabilities: {},
      clientInfo: { name: "sarnet-test", version: "1.0.0" } });
    await transport.send({ jsonrpc: "2.0", method: "notifications/initialized" });
    const list = await ask(2, "tools/list", {});
    return { init, list };
  } finally {
    await transport.close();
  }
}

describe("tools against devhost", () => {
  let host;
  let mcp;
  before(async () => {
    host = await new Host().start({ args: ["--trigger", "action_TransformShape"] });
    mcp = await connect(host.comm);
  });
  after(async () => {
    await mcp?.close();
    await host?.stop();
  });

  test("initialize agrees on 2024-11-05, 2025-06-18 and the SDK's latest version", async () => {
    for (const version of ["2024-11-05", "2025-06-18", LATEST_PROTOCOL_VERSION]) {
      const { init, list } = await initializeWith(host.comm, version);
      assert.equal(init.result.protocolVersion, version);
      assert.equal(init.result.serverInfo.name, "sarnet");
      assert.equal(init.result.serverInfo.version, PACKAGE.version);
      assert.ok(init.result.capabilities.tools, JSON.stringify(init.result));
      assert.equal(list.result.tools.length, TOOLS.length, version);
    }
  });

  test("tools/list names every tool with valid input and output schemas and annotations", async () => {
    const { tools } = await mcp.client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), TOOLS);
    const ajv = new AjvJsonSchemaValidator();
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, "object", tool.name);
      // Unknown keys are refused, so the schema says so.
      assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
      ajv.getValidator(tool.inputSchema); // throws on a schema that is not valid
      assert.equal(tool.outputSchema?.type, "object", tool.name);
      ajv.getValidator(tool.outputSchema);
      assert.ok(tool.description.length > 40, tool.name);
    }
    // Portable as clients read schemas: one form for a value that may be null
    // (anyOf, never a type array), no empty objects, no $schema; shared
    // definitions resolve (the validators above compiled them).
    const nodes = [];
    const walk = (node, where) => {
      if (Array.isArray(node)) node.forEach((n, i) => walk(n, `${where}[${i}]`));
      else if (node && typeof node === "object") {
        nodes.push([node, where]);
        for (const [key, value] of Object.entries(node)) walk(value, `${where}.${key}`);
      }
    };
    for (const tool of tools) {
      walk(tool.inputSchema, `${tool.name}.inputSchema`);
      walk(tool.outputSchema, `${tool.name}.outputSchema`);
    }
    for (const [node, where] of nodes) {
      assert.ok(!Array.isArray(node.type), `${where}: a type array`);
      assert.ok(!("$schema" in node), `${where}: $schema`);
      assert.notEqual(Object.keys(node).length, 0, `${where}: an empty object`);
    }
    // Every place a schema stands says what its value is (a description or a
    // default alone accepts anything), as an object: never a bare true or
    // false, save additionalProperties; a reference is to this schema's own
    // definitions, which no client has to fetch.
    const constraining = ["type", "enum", "const", "anyOf", "allOf", "oneOf", "not", "$ref", "properties", "items",
      "minimum", "maximum", "minLength", "maxLength", "pattern", "minItems", "maxItems", "required"];
    const schemas = (node, where, out = []) => {
      out.push([node, where]);
      if (!node || typeof node !== "object") return out;
      for (const key of ["properties", "$defs"]) {
        for (const [name, sub] of Object.entries(node[key] ?? {})) schemas(sub, `${where}.${key}.${name}`, out);
      }
      for (const key of ["anyOf", "allOf", "oneOf"]) (node[key] ?? []).forEach((sub, i) => schemas(sub, `${where}.${key}[${i}]`, out));
      if (Array.isArray(node.items)) node.items.forEach((sub, i) => schemas(sub, `${where}.items[${i}]`, out));
      else if (node.items !== undefined) schemas(node.items, `${where}.items`, out);
      if (node.not !== undefined) schemas(node.not, `${where}.not`, out);
      if (node.additionalProperties !== undefined && typeof node.additionalProperties !== "boolean") {
        schemas(node.additionalProperties, `${where}.additionalProperties`, out);
      }
      return out;
    };
    for (const tool of tools) {
      for (const [node, where] of [...schemas(tool.inputSchema, `${tool.name}.inputSchema`),
        ...schemas(tool.outputSchema, `${tool.name}.outputSchema`)]) {
        assert.ok(node !== null && typeof node === "object" && !Array.isArray(node), `${where}: not a schema object`);
        assert.ok(Object.keys(node).some((k) => constraining.includes(k)), `${where}: accepts any value`);
        if (typeof node.$ref === "string") assert.ok(node.$ref.startsWith("#/$defs/"), `${where}: $ref ${node.$ref}`);
      }
    }
    // The hints as a client reads them: the protocol's defaults where the list leaves one out (it
    // lists only those that differ). Only three tools read alone; drapix_properties and
    // drapix_screenshot change the display (the Property Editor shown, the 2D tab chosen or the 3D
    // seams turned on) without destroying anything, as drapix_outside's steps do; none reaches
    // beyond Drapix.
    const defaults = { readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: true };
    const hint = (tool, key) => tool.annotations?.[key] ?? defaults[key];
    const readOnly = ["drapix_actions", "drapix_inspect", "drapix_status"];
    const additive = ["drapix_outside", "drapix_properties", "drapix_screenshot"];
    for (const tool of tools) {
      assert.equal(hint(tool, "readOnlyHint"), readOnly.includes(tool.name), tool.name);
      if (!readOnly.includes(tool.name)) assert.equal(hint(tool, "destructiveHint"), !additive.includes(tool.name), tool.name);
      assert.equal(hint(tool, "openWorldHint"), false, tool.name);
      for (const [key, value] of Object.entries(tool.annotations ?? {})) assert.notEqual(value, defaults[key], `${tool.name}.${key}`);
    }
    // What a model reads before its first call: the whole list, as compact JSON, within 12 KB.
    const bytes = Buffer.byteLength(JSON.stringify({ tools }));
    assert.ok(bytes <= 12 * 1024, `tools/list is ${bytes} bytes`);
    assert.equal(mcp.client.getServerCapabilities().tools.listChanged, undefined);
    assert.match(mcp.client.getInstructions(), /drapix_status.*\n?.*drapix_inspect/s);
    assert.match(mcp.client.getInstructions(), /drapix_modal/);
    const set = ajv.getValidator(tools.find((t) => t.name === "drapix_set_number").inputSchema);
    assert.equal(set({ label: "Pressure", value: 3, selection_token: "0123456789abcdef01234567" }).valid, true);
    assert.equal(set({ label: "Pressure", value: 3 }).valid, false);
    assert.equal(set({ label: "Pressure", value: "3", selection_token: "0123456789abcdef01234567" }).valid, false);
  });

  test("status: the bridge answers, Python runs, no dialog", async () => {
    const { structuredContent: status, content } = await call(mcp.client, "drapix_status");
    assert.equal(status.bridge, true);
    assert.equal(status.python, true);
    assert.equal(status.modal, null);
    assert.equal(status.late_reply, null);
    // This server has no display and no session bus: the helper runs, and the server names what is missing.
    assert.equal(status.drapix_ui.installed, true);
    assert.equal(status.drapix_ui.availability.accessibility, false, JSON.stringify(status.drapix_ui));
    assert.deepEqual(status.drapix_ui.availability.reasons.slice(0, 2), ["display_not_set", "session_bus_not_set"]);
    assert.match(content[0].text, /DISPLAY and DBUS_SESSION_BUS_ADDRESS are not set/);
    assert.doesNotMatch(content[0].text, /accessibility.permission/i);
    // Which Sarnet answers: this server's version, and the bridge's as ping names it (unknown from an older bridge).
    assert.equal(status.server.version, PACKAGE.version);
    const project = /project\(sarnet VERSION ([0-9.]+)/.exec(fs.readFileSync(path.join(SOURCE, "CMakeLists.txt"), "utf8"))[1];
    assert.ok(["unknown", project].includes(status.bridge_version), JSON.stringify(status));
    assert.equal(typeof status.bridge_build, "string");
    assert.match(mcp.stderr(), new RegExp(`communication directory ${host.comm}; a bridge answers there`));
  });

  test("inspect describes the main window; with a screenshot its PNG is at most max_size a side", async () => {
    const inspected = await call(mcp.client, "drapix_inspect");
    const plain = inspected.structuredContent;
    assert.equal(plain.title, "Drapix");
    assert.ok(plain.elements.length > 5);
    // The text is an outline holding every element's ref, label and rectangle, not the JSON again.
    const text = inspected.content[0].text;
    for (const e of plain.elements) {
      assert.ok(text.includes(`${e.ref} ${e.role}${e.label === undefined ? "" : ` ${JSON.stringify(e.label)}`}`), e.ref);
      assert.ok(text.includes(`@${e.rect.join(",")}`), e.ref);
    }
    assert.ok(!text.includes('"elements"'));
    const shot = await call(mcp.client, "drapix_inspect", { screenshot: true, max_size: 400 });
    const size = image(shot);
    assert.ok(Math.max(size.width, size.height) <= 400, JSON.stringify(size));
    assert.deepEqual(shot.structuredContent.image, size);
  });

  test("screenshot of the 2D view once its receipt is ready, and of the main window", async () => {
    const shot = await call(mcp.client, "drapix_screenshot", { view: "2d", max_size: 800 });
    const size = image(shot);
    assert.ok(Math.max(size.width, size.height) <= 800, JSON.stringify(size));
    // The view's rectangle in fractions of the window, as every point and rectangle is.
    const [x, y, w, h] = shot.structuredContent.view_rect;
    assert.ok(w > 0 && h > 0 && x + w <= 1.001 && y + h <= 1.001, JSON.stringify(shot.structuredContent));
    const main = await call(mcp.client, "drapix_screenshot", { view: "main" });
    assert.ok(Math.max(...Object.values(image(main))) <= 1568);
  });

  test("screenshot of the 3D view shows seams for the capture and restores the display after", async () => {
    const shot = await call(mcp.client, "drapix_screenshot", { view: "3d", max_size: 600 });
    assert.ok(Math.max(...Object.values(image(shot))) <= 600);
    // The state file follows a turn of devhost's event loop later.
    await host.waitState((s) => !s.actions.action_ShowClothSeamLine && !s.actions.actionEdit_Sewing_3D
      && s.actions.actionMove_Pattern, "the 3D display restored");
  });

  test("a number written with the selection token is stored in the scene and read back", async () => {
    const { structuredContent: editor } = await call(mcp.client, "drapix_properties");
    const row = editor.rows.find((r) => r.label === "Pressure");
    assert.ok(row, JSON.stringify(editor.rows));
    const { structuredContent: written } = await call(mcp.client, "drapix_set_number",
      { label: "Pressure", value: 42.5, selection_token: editor.selection_token });
    assert.equal(written.value, 42.5);
    const state = await host.waitState((s) => pattern(s, "Front").properties.pressure === 42.5, "Pressure 42.5");
    assert.equal(state.modified, true);
    const { structuredContent: again } = await call(mcp.client, "drapix_properties");
    assert.equal(again.rows.find((r) => r.label === "Pressure").value, 42.5);
  });

  // The library's refusal reaches the agent as it is: the real cause, not a range or a schema error.
  const writeRefusals = [
    ["a fraction for a whole-number row", { label: "Layer", value: 2.7 }, /^Layer takes whole numbers; 2\.7 is not one\.$/],
    ["a label in the wrong case", { label: "pressure", value: 3 }, /no row "pressure".*Pressure/],
  ];
  for (const [name, args, text] of writeRefusals) {
    test(`set_number refused: ${name}`, async () => {
      const { structuredContent: editor } = await call(mcp.client, "drapix_properties");
      const before = JSON.stringify(pattern(host.state(), "Front").properties);
      const result = await mcp.client.callTool({ name: "drapix_set_number",
        arguments: { ...args, selection_token: editor.selection_token } });
      assert.equal(result.isError, true, JSON.stringify(result));
      assert.match(result.content[0].text, text);
      assert.equal(JSON.stringify(pattern(host.state(), "Front").properties), before);
    });
  }

  test("actions are listed and a trigger takes effect", async () => {
    const { structuredContent: catalog } = await call(mcp.client, "drapix_actions");
    assert.ok(catalog.actions.some((a) => a.name === "action_ShowClothSeamLine"), JSON.stringify(catalog).slice(0, 500));
    const before = host.state().actions.action_ShowClothSeamLine;
    await call(mcp.client, "drapix_trigger", { action: "action_ShowClothSeamLine" });
    await host.waitState((s) => s.actions.action_ShowClothSeamLine === !before, "seam lines toggled");
    await call(mcp.client, "drapix_trigger", { action: "action_ShowClothSeamLine", window_id: catalog.window_id });
    await host.waitState((s) => s.actions.action_ShowClothSeamLine === before, "seam lines toggled back");
  });

  test("a click selects a pattern and a drag moves it", async () => {
    const state = host.state();
    const back = pattern(state, "Back");
    const [l, t, r, b] = back.rect2d;
    const centre = windowPoint(state, (l + r) / 2, (t + b) / 2);
    const { structuredContent: at } = await call(mcp.client, "drapix_canvas", { action: "at", point: centre });
    assert.equal(at.canvas, "widget2d");
    await call(mcp.client, "drapix_canvas", { action: "click", point: centre });
    await host.waitState((s) => s.selection === "Back", "Back selected");
    const end = windowPoint(state, (l + r) / 2 + 0.1, (t + b) / 2);
    await call(mcp.client, "drapix_canvas", { action: "drag", point: centre, to: end });
    const moved = await host.waitState((s) => pattern(s, "Back").offset[0] > 0.05, "Back moved");
    assert.ok(Math.abs(pattern(moved, "Back").offset[0] - 0.1) < 0.01);
    const zoom = host.state().view2d.zoom;
    await call(mcp.client, "drapix_canvas", { action: "wheel", point: centre, delta: 120 });
    await host.waitState((s) => s.view2d.zoom !== zoom, "the 2D view zoomed");
  });

  test("a dialog opened by a trigger is described and answered through drapix_modal", async () => {
    await call(mcp.client, "drapix_trigger", { action: "actionAbout" });
    await host.waitState((s) => s.modal !== null, "the About dialog");
    const { structuredContent: info } = await call(mcp.client, "drapix_modal");
    assert.equal(info.modal, true);
    assert.deepEqual(info.buttons, ["OK"]);
    // A message box's text is one of its labels too: said once.
    assert.equal(info.text, "Drapix, a stand-in host for Sarnet.");
    // The focus probe's bare {"status": "blocked"} becomes the dialog's name and what to do.
    for (const view of ["2d", "3d"]) {
      const blocked = await mcp.client.callTool({ name: "drapix_screenshot", arguments: { view } });
      assert.equal(blocked.isError, true);
      assert.match(blocked.content[0].text, /^Drapix shows the modal dialog "About Drapix".*drapix_modal/);
      // Refused before anything was turned on: no display to put back, and none claimed.
      assert.doesNotMatch(blocked.content[0].text, /could not be put back/, view);
    }
    const wheel = await mcp.client.callTool({ name: "drapix_canvas",
      arguments: { action: "wheel", point: [0.2, 0.5], delta: 120 } });
    assert.equal(wheel.isError, true);
    assert.match(wheel.content[0].text, /"About Drapix".*drapix_modal/, "the viewport probe's bare refusal names the dialog");
    // Reads that cannot be made behind the dialog are errors naming it, never an empty success.
    for (const tool of ["drapix_properties", "drapix_actions"]) {
      const read = await mcp.client.callTool({ name: tool, arguments: {} });
      assert.equal(read.isError, true, `${tool}: ${JSON.stringify(read)}`);
      assert.match(read.content[0].text, /"About Drapix".*drapix_modal/, tool);
    }
    const { structuredContent: pressed } = await call(mcp.client, "drapix_modal", { button: "OK", window_id: info.window_id });
    assert.equal(pressed.clicked, "OK");
    await host.waitState((s) => s.modal === null, "the dialog closed");
  });

  test("press and the recording layout", async () => {
    const pressed = await call(mcp.client, "drapix_press", { label: "Object Browser" });
    // The answer is the press's effect: the tab selected, the browser's buttons there to press.
    const tab = pressed.structuredContent.effect.changed.find((e) => e.label === "Object Browser");
    assert.deepEqual(tab.states, ["selected"], JSON.stringify(pressed.structuredContent));
    assert.ok(pressed.structuredContent.effect.appeared.some((e) => e.label === "Sleeve"), pressed.content[0].text);
    await host.waitState((s) => s.docks["Object Browser"] === true, "the Object Browser shown");
    const { structuredContent: on } = await call(mcp.client, "drapix_layout", { action: "recording_on" });
    assert.ok(on, "recording layout result");
    await host.waitState((s) => s.docks["Property Editor"] === false, "side panels hidden");
    await call(mcp.client, "drapix_layout", { action: "recording_off" });
    await host.waitState((s) => s.docks["Property Editor"] === true || s.docks["Object Browser"] === true, "side panels back");
  });

  test("a key reaches the canvas, and the newest custom view is deleted", async () => {
    const { structuredContent: key } = await call(mcp.client, "drapix_canvas", { action: "key", key: "escape", canvas: "2d" });
    assert.equal(key.queued, 1);
    assert.ok(key.effect, JSON.stringify(key));
    await call(mcp.client, "drapix_trigger", { action: "action_Custom_View" });
    await host.waitState((s) => JSON.stringify(s.custom_views) === '["Default","Side","Detail"]', "the custom views");
    await call(mcp.client, "drapix_layout", { action: "remove_custom_view", count: 3, name: "Detail" });
    await host.waitState((s) => JSON.stringify(s.custom_views) === '["Default","Side"]', "Detail deleted");
  });

  // Each library's refusal shape arrives as isError with the library's own text.
  const refusals = [
    ["ui_qt {error}, with how to get a token that holds", "drapix_set_number",
      { label: "Pressure", value: 1, selection_token: "000000000000000000000000" },
      /^Property Editor selection changed\. Inspect the selection again\. The selection_token changes with every write and with any change in the editor; drapix_properties reads the current one\.$/],
    ["ui_qt {error} for a press", "drapix_press", { label: "No Such Button" },
      /^No control Drapix shows now is labelled 'No Such Button'; take a new snapshot to see what it shows\.$/],
    ["a label several elements share", "drapix_press", { label: "Float" },
      /^'Float' names \d+ controls: e\d+ \(the main window 'Drapix', [^)]+\), .*; act on one by its ref\.$/],
    ["a ref that was never given", "drapix_press", { ref: "e999999" },
      /^e999999 is not a reference Drapix gave in this session; take a new snapshot\.$/],
    // A guessed command name hears the ones like it, the library's sentence first.
    ["a command name no action has", "drapix_trigger", { action: "actionSave" },
      /^Drapix command is not uniquely available: actionSave; no command of the current window has that object name; similar: actionSave_As "Save As…", actionSave_And_Close "Save & Close"\.$/],
    ["a command name like none", "drapix_trigger", { action: "actionFrobnicate" },
      /^Drapix command is not uniquely available: actionFrobnicate; no command of the current window has that object name; drapix_actions lists them\.$/],
    ["viewport {ok: false}", "drapix_canvas", { action: "wheel", point: [0.001, 0.001], delta: 120 },
      /Only the observed 2D or 3D OpenGL viewport accepts mutations|No visible enabled widget at point/],
    ["bridge's modal error", "drapix_modal", { button: "OK" }, /^No modal dialog is active\.$/],
    ["a key and a text at once", "drapix_canvas", { action: "key", key: "escape", text: "abc" }, /^Give key or text, not both\.$/],
    // Keys go to a canvas the agent names, never to whatever has focus.
    ["a key for no canvas", "drapix_canvas", { action: "key", key: "space" }, /^key needs canvas \("2d" or "3d"\) or a point/],
    // A server started without the desktop's environment hears why, not "permission".
    ["drapix_ui {error} (no display, no session bus)", "drapix_outside", { action: "dialog" },
      /^DISPLAY and DBUS_SESSION_BUS_ADDRESS are not set in the Sarnet MCP server's environment.*"env"/],
    ["the handler's error reply", "drapix_screenshot", { view: "chat" }, /^the chat plug-in is not loaded in this host$/],
  ];
  // Arguments the schema refuses are a JSON-RPC error naming the field, before anything is sent.
  const invalid = [
    ["a missing argument", "drapix_set_number", { label: "Pressure", value: 1 }, /"selection_token"/, ["selection_token"]],
    ["a wrong type", "drapix_set_number", { label: "Pressure", value: "3", selection_token: "0123456789abcdef01234567" },
      /"value": .*number/, ["value"]],
    ["an unknown key", "drapix_screenshot", { view: "2d", zoom: 2 }, /unknown argument "zoom" \(it takes view, fit, max_size\)/,
      ["zoom"]],
    ["an unknown key of a tool without arguments", "drapix_status", { verbose: true }, /takes no arguments/, ["verbose"]],
    // Bounds tools/list leaves out as saying nothing are still the server's.
    ["an empty label", "drapix_press", { label: "" }, /"label": /, ["label"]],
    ["a window_id of 0", "drapix_trigger", { action: "actionNew", window_id: 0 }, /"window_id": /, ["window_id"]],
  ];
  for (const [name, tool, args, text, fields] of invalid) {
    test(`invalid arguments: ${name}`, async () => {
      await assert.rejects(mcp.client.callTool({ name: tool, arguments: args }), (e) => {
        assert.equal(e.code, -32602);
        assert.match(e.message, text);
        assert.deepEqual(e.data.fields, fields);
        return true;
      });
    });
  }

  for (const [name, tool, args, text] of refusals) {
    test(`refusal: ${name}`, async () => {
      const result = await mcp.client.callTool({ name: tool, arguments: args });
      assert.equal(result.isError, true, JSON.stringify(result));
      assert.match(result.content[0].text, text);
    });
  }
});

describe("a view that is tabbed away", () => {
  let host;
  let mcp;
  before(async () => {
    host = await new Host().start({ args: ["--layout", "2d"] });
    mcp = await connect(host.comm);
  });
  after(async () => {
    await mcp?.close();
    await host?.stop();
  });

  test("a 3D screenshot is refused rather than returned without the view, and the display is restored", async () => {
    const shot = await mcp.client.callTool({ name: "drapix_screenshot", arguments: { view: "3d" } });
    assert.equal(shot.isError, true, JSON.stringify(shot.structuredContent));
    assert.match(shot.content[0].text, /3D view is not shown in Drapix's main window.*"3D\/2D"/);
    assert.equal(shot.content.some((c) => c.type === "image"), false);
    await host.waitState((s) => !s.actions.action_ShowClothSeamLine && !s.actions.actionEdit_Sewing_3D
      && s.actions.actionMove_Pattern, "the 3D display restored");
    await call(mcp.client, "drapix_press", { label: "3D/2D" });
    await host.waitState((s) => s.docks["3D Window"] === true, "both views shown");
    const shown = await call(mcp.client, "drapix_screenshot", { view: "3d" });
    const [x, y, w, h] = shown.structuredContent.view_rect;
    assert.ok(x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= 1.001, JSON.stringify(shown.structuredContent));
  });
});

describe("from outside, through the accessibility helper", () => {
  let host;
  let mcp;
  before(async () => {
    host = await new Host().start({ dbus: true });
    mcp = await connect(host.comm, { env: { DISPLAY: host.env.DISPLAY,
      DBUS_SESSION_BUS_ADDRESS: host.env.DBUS_SESSION_BUS_ADDRESS } });
  });
  after(async () => {
    await mcp?.close();
    await host?.stop();
  });

  test("availability sees Drapix, and an open dialog is read with its recognised text", async () => {
    // The host registers on the accessibility bus a moment after it is ready.
    let seen;
    for (let k = 0; k < 100; k += 1) {
      ({ structuredContent: seen } = await call(mcp.client, "drapix_outside", { action: "availability" }));
      if (seen.available) break;
      await sleep(100);
    }
    assert.equal(seen.drapix_running, true, JSON.stringify(seen));
    const { structuredContent: status } = await call(mcp.client, "drapix_status");
    assert.equal(status.drapix_ui.availability.available, true, JSON.stringify(status.drapix_ui));
    await call(mcp.client, "drapix_trigger", { action: "actionAbout" });
    await host.waitState((s) => s.modal !== null, "the About dialog");
    const { structuredContent: dialog } = await call(mcp.client, "drapix_outside", { action: "dialog" });
    assert.equal(dialog.modal, true, JSON.stringify(dialog));
    assert.match(dialog.visible_text, /Drapix/);
    assert.equal(dialog.screenshot, undefined); // the capture file is the server's, and gone
    await call(mcp.client, "drapix_modal", { button: "OK" });
  });
});

describe("with the chat dock", () => {
  let host;
  let mcp;
  before(async () => {
    host = await new Host().start({ plugins: "chat", args: ["--trigger", "actionPlugin_Sarnet"] });
    mcp = await connect(host.comm);
  });
  after(async () => {
    await mcp?.close();
    await host?.stop();
  });

  test("a screenshot of the chat dock", async () => {
    // Picking "Sarnet" starts the bridge and the chat page; the capture waits for the page.
    let shot;
    for (let k = 0; k < 100; k += 1) {
      shot = await mcp.client.callTool({ name: "drapix_screenshot", arguments: { view: "chat" } });
      if (!shot.isError) break;
      await sleep(200);
    }
    assert.notEqual(shot.isError, true, shot.content[0].text);
    const size = image(shot);
    assert.ok(size.width > 50 && size.height > 50, JSON.stringify(size));
    assert.deepEqual(shot.structuredContent.image, size);
  });
});
