// The record of layouts mended after a process test run on the real account: the test's
// entries go, a real copy's stay or come back, a record folder the run made goes; a link in
// place of a record folder, another account's folder and a copy started again are left alone.
import assert from "node:assert/strict";
import { chownSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync,
         writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { mend, mendFolder, recordFolders, save } from "./account-record.mjs";

const uid = process.getuid();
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
    const [saved] = save([{ folder, owner: uid }]);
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
  const [saved] = save([{ folder, owner: uid }]);
  mendFolder(saved, scratch);
  assert.equal(readFileSync(join(folder, "layouts.json"), "utf8"), "{not json");
});

// Another account makes record folders in the temporary folder during the run: one a link to
// a folder of its choosing, one a folder of its own under this account's name; and a real
// copy started again during the run has written its entry anew. Only the test's own entries
// and the record folder the run made go.
test("mend leaves links, other accounts' folders and a copy's new entry alone", (t) => {
  if (uid !== 0) return t.skip("needs root, to give a folder to another uid");
  const other = uid + 4242;
  const base = join(root, "places");
  const places = { home: join(base, "home"), runUser: join(base, "run-user"), tmp: join(base, "tmp") };
  const homeRecord = join(places.home, ".local", "state", "velmarot-layouts");
  mkdirSync(homeRecord, { recursive: true });
  mkdirSync(places.tmp);
  const started = { ...real, entry: "00000000000000a1" };
  writeFileSync(join(homeRecord, "layouts.json"), JSON.stringify([started]));
  const before = save(recordFolders(places));

  // A copy of the program run by the test, and the same real copy started again.
  const restarted = { ...real, entry: "00000000000000b2" };
  writeFileSync(join(homeRecord, "layouts.json"), JSON.stringify([ofTest("a"), restarted]));
  writeFileSync(join(homeRecord, "lock"), "");
  // The other account's folder, that its link in the temporary folder leads to.
  const chosen = join(base, "chosen");
  mkdirSync(chosen);
  const chosenRecord = JSON.stringify([ofTest("b")]);
  writeFileSync(join(chosen, "layouts.json"), chosenRecord);
  writeFileSync(join(chosen, "lock"), "");
  symlinkSync(chosen, join(places.tmp, `velmarot-layouts-${other}`));
  // A folder of the other account under this account's name.
  const foreign = join(places.tmp, `velmarot-layouts-${uid}.AbCdEf`);
  mkdirSync(foreign);
  writeFileSync(join(foreign, "layouts.json"), JSON.stringify([ofTest("c")]));
  writeFileSync(join(foreign, "lock"), "");
  for (const path of [foreign, join(foreign, "layouts.json"), join(foreign, "lock")]) chownSync(path, other, other);
  // The record folder a start of the test made.
  const madeByRun = join(places.tmp, `velmarot-layouts-${uid}`);
  mkdirSync(madeByRun);
  writeFileSync(join(madeByRun, "layouts.json"), JSON.stringify([ofTest("d")]));
  writeFileSync(join(madeByRun, "lock"), "");

  mend(before, scratch, places);

  assert.deepEqual(JSON.parse(readFileSync(join(homeRecord, "layouts.json"), "utf8")), [restarted],
    "the copy's new entry is its only one");
  assert.ok(lstatSync(join(places.tmp, `velmarot-layouts-${other}`)).isSymbolicLink(), "the link stays");
  assert.equal(readFileSync(join(chosen, "layouts.json"), "utf8"), chosenRecord, "nothing is written through the link");
  assert.ok(existsSync(join(chosen, "lock")), "nothing is removed through the link");
  assert.deepEqual(JSON.parse(readFileSync(join(foreign, "layouts.json"), "utf8")), [ofTest("c")],
    "another account's folder is left as it is");
  assert.ok(existsSync(join(foreign, "lock")));
  assert.ok(!existsSync(madeByRun), "the folder the run made goes");
});
