// The record of layouts mended after a process test run on the real account: the test's
// entries go, a real copy's stay or come back, a record folder the run made goes.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { mendFolder, save } from "./account-record.mjs";

const root = mkdtempSync(join(tmpdir(), "hv-record-test-"));
process.on("exit", () => rmSync(root, { recursive: true, force: true }));
// The test's throw-away folder, and one whose name only begins the same way.
const scratch = join(root, "scratch");
const lookalike = join(root, "scratch-other");
// A real copy whose folders are there, and one whose folders are gone.
const real = { HOME: join(root, "real") };
const realConfigOnly = { HOME: join(root, "real2"), XDG_CONFIG_HOME: join(root, "real2-config") };
const gone = { HOME: join(root, "gone") };
mkdirSync(join(real.HOME, ".local", "share", "halvernis"), { recursive: true });
mkdirSync(join(realConfigOnly.XDG_CONFIG_HOME, "halvernis"), { recursive: true });
const ofTest = (name) => ({ HOME: join(scratch, name, "home"), XDG_DATA_HOME: join(scratch, name, "data") });
const outside = { HOME: lookalike };

const cases = [
  { name: "the test's entries go, the others stay in their order",
    before: [real], during: [ofTest("a"), outside, real, ofTest("b")], after: [outside, real] },
  { name: "an entry the test's starts pushed out comes back while its folders are there",
    before: [real, realConfigOnly, gone], during: [ofTest("a")], after: [real, realConfigOnly] },
  { name: "a record folder the run made goes with its parents",
    made: true, during: [ofTest("a"), ofTest("b")], after: null },
  { name: "a record folder the run made stays for a real copy's entry made meanwhile",
    made: true, during: [ofTest("a"), real], after: [real] },
  { name: "an unchanged record is left as it is",
    before: [real, outside], during: [real, outside], after: [real, outside] },
];

for (const [i, c] of cases.entries()) {
  test(c.name, () => {
    const base = join(root, `case-${i}`);
    const folder = join(base, "state", "velmarot-layouts");
    if (!c.made) {
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, "layouts.json"), JSON.stringify(c.before));
    }
    mkdirSync(base, { recursive: true });
    const [saved] = save([folder]);
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "lock"), "");
    writeFileSync(join(folder, "layouts.json"), JSON.stringify(c.during));
    mendFolder(saved, scratch);
    if (c.after === null) {
      assert.ok(!existsSync(join(base, "state")), "the record folder and its parent are gone");
      assert.ok(existsSync(base), "what was there before stays");
    } else {
      assert.deepEqual(JSON.parse(readFileSync(join(folder, "layouts.json"), "utf8")), c.after);
    }
  });
}

test("a record that is not a list is left alone", () => {
  const folder = join(root, "broken");
  mkdirSync(folder);
  writeFileSync(join(folder, "layouts.json"), "{not json");
  const [saved] = save([folder]);
  mendFolder(saved, scratch);
  assert.equal(readFileSync(join(folder, "layouts.json"), "utf8"), "{not json");
});
