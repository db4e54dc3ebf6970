// The account's record of layouts around a process test run on the real account (see
// tests/own-account.sh): what it held before the test, and afterwards the same record
// without the test's entries.
// Usage: node account-record.mjs save STATE_FILE
//        node account-record.mjs mend STATE_FILE TEST_FOLDER
//   save  keeps each record folder of the account as it stands (its layouts, whether it and
//         its parents were there) in STATE_FILE.
//   mend  in each record folder, under the record's lock: removes every entry with a value
//         in TEST_FOLDER, puts back the entries kept by `save` that the test's starts pushed
//         out (while their folders are there, as a start of the program keeps them), and
//         removes a record folder, and the parents of it, that were not there before and
//         hold nothing more.
import { execFileSync } from "node:child_process";
import { chownSync, existsSync, lstatSync, readdirSync, readFileSync, renameSync, rmdirSync, rmSync, statSync,
         writeFileSync } from "node:fs";
import { userInfo } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const RECORD = "layouts.json";
const LOCK = "lock";
// The program's limits on the record.
const MAX_LAYOUTS = 64;
const MAX_BYTES = 256 * 1024;
const ORGANISATION = "halvernis";

// Every place a copy of the program on this account (or, for root, on another uid it runs
// a test as) may keep the record in: the state folder of the home in the user database,
// each login session's runtime folder and /tmp.
export function recordFolders() {
  const folders = [];
  const home = userInfo().homedir;
  if (home.startsWith("/")) folders.push(join(home, ".local", "state", "velmarot-layouts"));
  const listed = (dir) => { try { return readdirSync(dir); } catch { return []; } };
  for (const uid of listed("/run/user")) folders.push(join("/run/user", uid, "velmarot-layouts"));
  // Beside /tmp/velmarot-layouts-UID, the mkdtemp folders a start makes when another account
  // holds that name.
  for (const name of listed("/tmp")) {
    if (/^velmarot-layouts-\d+(\.[A-Za-z0-9]{6})?$/.test(name)) folders.push(join("/tmp", name));
  }
  return folders;
}

// The record's entries in `folder`: null when there is none or it cannot be read as a list
// (not this user's to read, say).
export function readRecord(folder) {
  try {
    const items = JSON.parse(readFileSync(join(folder, RECORD), "utf8"));
    return Array.isArray(items) ? items : null;
  } catch {
    return null;
  }
}

// The folder and those of its parents that are missing now, deepest first.
function missingFrom(folder) {
  const missing = [];
  for (let dir = folder; dir !== "/" && !existsSync(dir); dir = dirname(dir)) missing.push(dir);
  return missing;
}

export function save(folders) {
  return folders.map((folder) => ({ folder, missing: missingFrom(folder), layouts: readRecord(folder) ?? [] }));
}

const sameLayout = (a, b) => JSON.stringify(Object.entries(a).sort()) === JSON.stringify(Object.entries(b).sort());

// Whether `layout` has a value in `folder`.
const inFolder = (layout, folder) => layout && typeof layout === "object" &&
  Object.values(layout).some((v) => typeof v === "string" && (v === folder || v.startsWith(`${folder}/`)));

// Whether the vendor folder of the layout's data or configuration home is there.
function hasVendorFolder(layout) {
  const home = layout.HOME;
  const data = layout.XDG_DATA_HOME ?? (home && join(home, ".local", "share"));
  const config = layout.XDG_CONFIG_HOME ?? (home && join(home, ".config"));
  return [data, config].some((base) => base && existsSync(join(base, ORGANISATION)));
}

// The record `current` without the entries in `testFolder`, followed by those of `before`
// that it lost and that still have their folders; within the program's limits.
export function mended(current, before, testFolder) {
  const layouts = current.filter((l) => !inFolder(l, testFolder));
  for (const layout of before) {
    if (!inFolder(layout, testFolder) && !layouts.some((l) => sameLayout(l, layout)) && hasVendorFolder(layout)) {
      layouts.push(layout);
    }
  }
  while (layouts.length > MAX_LAYOUTS || (layouts.length > 1 && JSON.stringify(layouts).length > MAX_BYTES)) {
    layouts.pop();
  }
  return layouts;
}

// Removes the record folder the run made, and the parents it made, when they hold nothing more.
function removeMade(folder, missing) {
  try {
    for (const name of [RECORD, LOCK]) rmSync(join(folder, name), { force: true });
    for (const dir of missing) rmdirSync(dir);
  } catch {
    // Holds something else, or is not this user's to change.
  }
}

// Mends the record in `saved.folder`; the caller holds its lock.
export function mendFolder(saved, testFolder) {
  const { folder, missing } = saved;
  const made = missing.includes(folder);
  const current = readRecord(folder);
  if (current === null) {
    // A folder the run made where no start wrote a record goes; any other is left alone.
    if (made && !existsSync(join(folder, RECORD))) removeMade(folder, missing);
    return;
  }
  const layouts = mended(current, saved.layouts, testFolder);
  if (layouts.length === 0 && made) {
    removeMade(folder, missing);
    return;
  }
  if (JSON.stringify(layouts) === JSON.stringify(current)) return;
  // Written whole, as the program writes it: the folder owner's, private.
  const owner = statSync(folder);
  const part = join(folder, `.${RECORD}.mend-${process.pid}`);
  writeFileSync(part, JSON.stringify(layouts), { mode: 0o600, flag: "wx" });
  chownSync(part, owner.uid, owner.gid);
  renameSync(part, join(folder, RECORD));
}

function main([command, stateFile, testFolder, only]) {
  if (command === "save" && stateFile) {
    writeFileSync(stateFile, JSON.stringify(save(recordFolders())));
    return;
  }
  if (command !== "mend" || !stateFile || !testFolder?.startsWith("/")) {
    throw new Error("usage: account-record.mjs save STATE_FILE | mend STATE_FILE TEST_FOLDER");
  }
  const before = JSON.parse(readFileSync(stateFile, "utf8"));
  if (only !== undefined) {
    mendFolder(before.find((s) => s.folder === only), testFolder);
    return;
  }
  // Folders made during the test were not there before.
  for (const folder of recordFolders()) {
    if (!before.some((s) => s.folder === folder)) before.push({ folder, missing: [folder], layouts: [] });
  }
  writeFileSync(stateFile, JSON.stringify(before));
  for (const place of before) {
    if (!existsSync(place.folder)) continue;
    const lock = join(place.folder, LOCK);
    // Under the lock every start takes; a lock file the program has not made is not made
    // here either (it would be this user's, in a folder that may be another's).
    if (existsSync(lock) && lstatSync(lock).isFile()) {
      execFileSync("flock", ["--wait", "30", lock, process.execPath, fileURLToPath(import.meta.url), "mend", stateFile, testFolder,
                             place.folder], { stdio: "inherit" });
    } else {
      mendFolder(place, testFolder);
    }
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main(process.argv.slice(2));
