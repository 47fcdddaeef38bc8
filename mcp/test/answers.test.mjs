// The bridge's automatic answers as the server reads them: the file the
// bridge keeps in the communication directory, believed only when it is a
// regular file of ours with one link and a sane size, each new answer told
// once, in the next result of any tool and in drapix_status.
import assert from "node:assert/strict";
import * as fs from "node:fs";
import * as path from "node:path";
import { after, before, describe, test } from "node:test";
import { connect, tempDir } from "./host.mjs";

const answer = (seq, extra = {}) => ({ seq, at: 1766101234.56 + seq, rule: "low_memory_proceed", dialog: "Warning",
  text: "Available memory is low.", answer: "Proceed", ...extra });

describe("the bridge's automatic answers", () => {
  let tmp;
  let comm;
  let file;
  let mcp;
  const write = (content, name = file) => {
    const text = typeof content === "string" ? content : JSON.stringify(content);
    fs.writeFileSync(`${name}.tmp`, text, { mode: 0o600 });
    fs.renameSync(`${name}.tmp`, name);
  };
  const status = async () => (await mcp.client.callTool({ name: "drapix_status", arguments: {} })).structuredContent;

  before(async () => {
    tmp = tempDir();
    comm = path.join(tmp, "comm");
    fs.mkdirSync(comm, { mode: 0o700 });
    file = path.join(comm, "automatic_answers.json");
    // Given before the server started: not news to its agent.
    write({ bridge_pid: 1234, answers: [answer(1)] });
    mcp = await connect(comm);
  });
  after(async () => {
    await mcp?.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  test("an answer given meanwhile is told once by drapix_status, with its dialog, text and time", async () => {
    assert.deepEqual((await status()).automatic_answers, []);
    write({ bridge_pid: 1234, answers: [answer(1), answer(2)] });
    const first = await mcp.client.callTool({ name: "drapix_status", arguments: {} });
    assert.deepEqual(first.structuredContent.automatic_answers, [{ bridge_pid: 1234, ...answer(2) }]);
    const time = new Date(answer(2).at * 1000).toTimeString().slice(0, 8);
    assert.ok(first.content[0].text.includes(
      `Drapix's bridge answered 'Proceed' to the dialog 'Warning' (Available memory is low.) at ${time}`), first.content[0].text);
    assert.deepEqual((await status()).automatic_answers, []);
  });

  test("the next result of any tool tells it, an error result too", async () => {
    write({ bridge_pid: 1234, answers: [answer(1), answer(2), answer(3, { rule: "unsaved_changes_no", dialog: "Drapix",
      text: "The current project is not saved.", answer: "No" })] });
    // No bridge answers here: the call fails, and still carries the news.
    const result = await mcp.client.callTool({ name: "drapix_modal", arguments: {} });
    assert.equal(result.isError, true);
    assert.match(result.content[0].text, /answered 'No' to the dialog 'Drapix' \(The current project is not saved\.\)/);
    assert.deepEqual((await status()).automatic_answers, []);
  });

  test("a new bridge process counts again from 1", async () => {
    write({ bridge_pid: 5678, answers: [answer(1, { answer: "OK", dialog: "About Drapix", rule: "info_only_ok" })] });
    const told = (await status()).automatic_answers;
    assert.deepEqual(told.map((a) => [a.bridge_pid, a.seq, a.answer]), [[5678, 1, "OK"]]);
  });

  const distrusted = [
    ["a symbolic link", () => {
      const elsewhere = path.join(tmp, "elsewhere.json");
      fs.writeFileSync(elsewhere, JSON.stringify({ bridge_pid: 5678, answers: [answer(2)] }), { mode: 0o600 });
      fs.symlinkSync(elsewhere, file);
    }],
    ["a file with a second hard link", () => {
      write({ bridge_pid: 5678, answers: [answer(2)] });
      fs.linkSync(file, path.join(tmp, "second-link.json"));
    }],
    ["a file over 64 KiB", () => {
      write({ bridge_pid: 5678, answers: [answer(2, { text: "x".repeat(70 * 1024) })] });
    }],
    ["a file that is not JSON", () => {
      write('{"bridge_pid": 5678, "answers": [');
    }],
  ];
  for (const [name, make] of distrusted) {
    test(`${name} is not believed`, async () => {
      for (const leftover of ["second-link.json"]) fs.rmSync(path.join(tmp, leftover), { force: true });
      fs.rmSync(file, { force: true });
      make();
      assert.deepEqual((await status()).automatic_answers, []);
    });
  }
});
