// The queue folder's watch follows a folder that was removed and made again:
// a server kept watching the removed one, and every later wait ran to its
// 500 ms bound (a call's median went from 2 ms to 500 ms until a restart).
import assert from "node:assert/strict";
import * as fs from "node:fs";
import * as path from "node:path";
import { pathToFileURL } from "node:url";
import { test } from "node:test";
import { BUILD, tempDir } from "./host.mjs";

const { DirectoryWatch } = await import(pathToFileURL(path.join(BUILD, "mcp", "dist", "queue.js")).href);

/** Whether a file written into `dir` while `watch` waits ends the wait as an event. */
async function wokenByAFile(watch, dir, name) {
  const waiting = watch.wait(60000);
  fs.writeFileSync(path.join(dir, name), "x");
  return waiting;
}

test("a folder removed and made again is watched again after one wait without news", async () => {
  const dir = path.join(tempDir("sarnet-mcp-test-watch-"), "queue");
  fs.mkdirSync(dir);
  const watch = new DirectoryWatch(dir);
  try {
    assert.equal(await wokenByAFile(watch, dir, "before"), true);
    fs.rmSync(dir, { recursive: true });
    fs.mkdirSync(dir);
    // The first wait after the swap may run to its bound; it finds the new folder.
    while (await watch.wait(50)) { /* events of the removal */ }
    assert.equal(await wokenByAFile(watch, dir, "after"), true);
  } finally {
    watch.stop();
    fs.rmSync(path.dirname(dir), { recursive: true, force: true });
  }
});

test("a wait on some names ends for those names only; one on none ends for any file", async () => {
  const dir = path.join(tempDir("sarnet-mcp-test-watch-"), "queue");
  fs.mkdirSync(dir);
  const watch = new DirectoryWatch(dir);
  const mine = (name) => name === "r1.reply";
  try {
    // Another request's files, and our own temporary one, leave a wait on ours to its bound.
    for (const other of ["r2.reply", "r1.reply.tmp", ".r1.tmp", "r10.reply"]) {
      const waiting = watch.wait(300, undefined, mine);
      fs.writeFileSync(path.join(dir, other), "x");
      assert.equal(await waiting, false, other);
    }
    const ours = watch.wait(60000, undefined, mine);
    const any = watch.wait(60000);
    fs.writeFileSync(path.join(dir, "r1.reply"), "x");
    assert.deepEqual(await Promise.all([ours, any]), [true, true]);
    // The folder's own removal wakes every wait, whatever it waits on.
    for (const name of fs.readdirSync(dir)) fs.rmSync(path.join(dir, name));
    while (await watch.wait(50)) { /* events of those removals */ }
    const removal = watch.wait(60000, undefined, mine);
    fs.rmdirSync(dir);
    assert.equal(await removal, true);
  } finally {
    watch.stop();
    fs.rmSync(path.dirname(dir), { recursive: true, force: true });
  }
});
