// The snapshot outline an agent reads: rows of item views with their cells,
// views with their row counts, and a platform-native dialog said to be one.
import assert from "node:assert/strict";
import * as path from "node:path";
import { test } from "node:test";
import { BUILD } from "./host.mjs";

const { elementLine, outline } = await import(path.join(BUILD, "mcp", "dist", "elements.js"));

test("rows, views and text areas carry what tells them apart", () => {
  const rect = [0.1, 0.2, 0.3, 0.02];
  assert.equal(elementLine({ ref: "e3", role: "table", label: "measurementsTable", rows: 5000, columns: ["Pattern", "Area"], rect }),
    'e3 table "measurementsTable" 5000 rows columns Pattern|Area @0.1,0.2,0.3,0.02');
  assert.equal(elementLine({ ref: "e4", role: "tablerow", label: "Sleeve", cells: ["300.0", "1740.0"], states: ["selected"], rect }),
    'e4 tablerow "Sleeve" | "300.0" | "1740.0" [selected] @0.1,0.2,0.3,0.02');
  assert.equal(elementLine({ ref: "e5", role: "treeitem", label: "Dart_1", path: "Front/Dart_1", rect }),
    'e5 treeitem "Dart_1" at "Front/Dart_1" @0.1,0.2,0.3,0.02');
  assert.equal(elementLine({ ref: "e6", role: "textarea", label: "QCodeEditor", value: "print(1)", length: 8, rect }),
    'e6 textarea "QCodeEditor" = "print(1)" (8 chars) @0.1,0.2,0.3,0.02');
});

test("a platform-native dialog is named with where to go, never taken for the window listed", () => {
  const snap = { window_id: 1, title: "Drapix", size: [1500, 900], modal: false, elements: [],
    native_dialog: { kind: "file", title: "Export" } };
  const text = outline(snap);
  assert.match(text, /platform's own file dialog "Export" is open/);
  assert.match(text, /drapix_outside/);
  assert.doesNotMatch(outline({ ...snap, native_dialog: undefined }), /drapix_outside/);
});
