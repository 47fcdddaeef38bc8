// Qt Designer, a host nobody here wrote, made a Sarnet host by the test-only
// loader: its bridge and handler module run inside Designer, and the tools
// see Designer's own windows.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Designer } from "./designer.mjs";
import { sleep } from "./host.mjs";

describe("Designer as a Sarnet host", () => {
  let designer;
  before(async () => { designer = await new Designer().start(); });
  after(async () => { await designer?.stop(); });

  test("the loader starts the bridge through its entry points, and adds no action to a menu Designer lacks", () => {
    const log = designer.log();
    assert.match(log, /libdrapix_mcp_bridge\.so: no menu at "menuPlugins \/ menuPlug_In" in this host; its action "Sarnet" is not added/);
    assert.match(designer.bridgeLog(), /DoFunctionStartUp called[\s\S]*startBridge: CPython symbols resolved[\s\S]*worker thread launched/);
  });

  test("the handler module runs in Designer's interpreter and reaches its widgets through the in-process library", async () => {
    // Designer opens with its New Form dialog once it has started, a moment after
    // its plug-ins loaded; inspect walks it with ctypes-loaded ui_qt.
    let result;
    for (let k = 0; k < 200; k += 1) {
      result = await designer.client.callTool({ name: "drapix_inspect", arguments: {} });
      if (!result.isError && result.structuredContent.title === "New Form") break;
      await sleep(50);
    }
    assert.ok(!result.isError, result.content?.[0]?.text);
    const window = result.structuredContent;
    assert.equal(window.title, "New Form");
    assert.ok(window.elements.some((e) => e.role === "button" && e.label === "Create"), JSON.stringify(window.elements));
  });

  test("a tool that needs Drapix's own windows says this host is not Drapix, and what works in it", async () => {
    const created = await designer.client.callTool({ name: "drapix_press", arguments: { label: "Create" } });
    assert.ok(!created.isError, created.content?.[0]?.text);
    // Each keeps its library's own refusal, then says what is so.
    const tools = [
      ["drapix_properties", {}, "Drapix's main window is not open."],
      ["drapix_actions", {}, "Drapix's main window is not open."],
      ["drapix_screenshot", { view: "2d" }, "Unique visible 2D canvas required."],
    ];
    for (const [name, args, refusal] of tools) {
      const result = await designer.client.callTool({ name, arguments: args });
      assert.equal(result.isError, true, `${name}: ${JSON.stringify(result)}`);
      const text = result.content[0].text;
      assert.ok(text.startsWith(`${refusal} This host shows the window "Qt Designer" but no Drapix main window: it is not Drapix`), text);
      assert.match(text, /drapix_inspect lists its elements/, name);
    }
  });

  // After the test above, the main window is current: no dialog is open.
  test("a screenshot shows Designer's main window", async () => {
    const shot = await designer.client.callTool({ name: "drapix_screenshot", arguments: { max_size: 8192 } });
    assert.ok(!shot.isError, shot.content?.[0]?.text);
    assert.equal(shot.structuredContent.title, "Qt Designer");
    const image = shot.content.find((c) => c.type === "image");
    const png = Buffer.from(image.data, "base64");
    // The PNG's own size, against the window's size as the X server has it.
    const [width, height] = [png.readUInt32BE(16), png.readUInt32BE(20)];
    assert.deepEqual([width, height], designer.windowSize("Qt Designer"));
  });
});
