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
// A record folder is opened without following a link in its place, and touched only when it
// belongs to the account whose record it is (the uid in its name, or this user for the
// home's); what is inside is reached through the opened folder.
import { execFileSync } from "node:child_process";
import { closeSync, constants, fchownSync, fstatSync, lstatSync, openSync, readdirSync, readFileSync, renameSync,
         rmdirSync, unlinkSync, writeFileSync } from "node:fs";
import { userInfo } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const RECORD = "layouts.json";
const LOCK = "lock";
// The field of an entry that a start writes anew each time; the rest is the copy's layout.
const MARK = "entry";
// The program's limits on the record.
const MAX_LAYOUTS = 64;
const MAX_BYTES = 256 * 1024;
const ORGANISATION = "halvernis";

// Every place a copy of the program on this account (or, for root, on another uid it runs
// a test as) may keep the record in, each with the uid it belongs to: the state folder of
// the home in the user database, each login session's runtime folder and the temporary
// folder. `places` names other roots for these (for the tool's own test).
export function recordFolders({ home = userInfo().homedir, runUser = "/run/user", tmp = "/tmp" } = {}) {
  const folders = [];
  if (home.startsWith("/")) folders.push({ folder: join(home, ".local", "state", "velmarot-layouts"), owner: process.getuid() });
  const listed = (dir) => { try { return readdirSync(dir); } catch { return []; } };
  for (const uid of listed(runUser)) {
    if (/^\d+$/.test(uid)) folders.push({ folder: join(runUser, uid, "velmarot-layouts"), owner: Number(uid) });
  }
  // Beside velmarot-layouts-UID, the mkdtemp folders a start makes when another account
  // holds that name.
  for (const name of listed(tmp)) {
    const named = /^velmarot-layouts-(\d+)(\.[A-Za-z0-9]{6})?$/.exec(name);
    if (named) folders.push({ folder: join(tmp, name), owner: Number(named[1]) });
  }
  return folders;
}

// `path` opened without following a link in its place, when what was opened is of `owner`
// and of the kind `isKind` accepts; null otherwise.
function openOwned(path, flags, owner, isKind) {
  let fd;
  try {
    fd = openSync(path, flags | constants.O_NOFOLLOW);
  } catch {
    return null;
  }
  const st = fstatSync(fd);
  if (isKind(st) && st.uid === owner) return fd;
  closeSync(fd);
  return null;
}

// The path of `name` in the open folder `fd`, reached through the folder opened, whatever
// now stands at its path.
const inside = (fd, name) => `/proc/self/fd/${fd}/${name}`;

const openFolder = (folder, owner) =>
  openOwned(folder, constants.O_RDONLY | constants.O_DIRECTORY, owner, (st) => st.isDirectory());
// Without waiting on a FIFO put in the file's place.
const openFileIn = (fd, name, owner) =>
  openOwned(inside(fd, name), constants.O_RDONLY | constants.O_NONBLOCK, owner, (st) => st.isFile());

// The record's entries in the open folder: null when there is none or it cannot be read as
// a list.
function readRecord(fd, owner) {
  const file = openFileIn(fd, RECORD, owner);
  if (file === null) return null;
  try {
    if (fstatSync(file).size > MAX_BYTES) return null;
    const items = JSON.parse(readFileSync(file, "utf8"));
    return Array.isArray(items) ? items : null;
  } catch {
    return null;
  } finally {
    closeSync(file);
  }
}

const present = (path) => { try { lstatSync(path); return true; } catch { return false; } };

// The folder and those of its parents that are missing now, deepest first.
function missingFrom(folder) {
  const missing = [];
  for (let dir = folder; dir !== "/" && !present(dir); dir = dirname(dir)) missing.push(dir);
  return missing;
}

export function save(folders) {
  return folders.map(({ folder, owner }) => {
    const fd = openFolder(folder, owner);
    const layouts = fd === null ? null : readRecord(fd, owner);
    if (fd !== null) closeSync(fd);
    return { folder, owner, missing: missingFrom(folder), layouts: layouts ?? [] };
  });
}

// The copy an entry stands for: its layout, without the mark its start gave it.
const identity = (layout) => JSON.stringify(Object.entries(layout).filter(([name]) => name !== MARK).sort());

// Whether `layout` has a value in `folder`.
const inFolder = (layout, folder) => layout && typeof layout === "object" &&
  Object.values(layout).some((v) => typeof v === "string" && (v === folder || v.startsWith(`${folder}/`)));

// Whether the vendor folder of the layout's data or configuration home is there.
function hasVendorFolder(layout) {
  const home = layout.HOME;
  const data = layout.XDG_DATA_HOME ?? (home && join(home, ".local", "share"));
  const config = layout.XDG_CONFIG_HOME ?? (home && join(home, ".config"));
  return [data, config].some((base) => base && present(join(base, ORGANISATION)));
}

// The record `current` without the entries in `testFolder`, followed by those of `before`
// whose copies it lost and that still have their folders; within the program's limits.
export function mended(current, before, testFolder) {
  const layouts = current.filter((l) => !inFolder(l, testFolder));
  for (const layout of before) {
    if (!inFolder(layout, testFolder) && !layouts.some((l) => identity(l) === identity(layout)) &&
        hasVendorFolder(layout)) {
      layouts.push(layout);
    }
  }
  while (layouts.length > MAX_LAYOUTS || (layouts.length > 1 && JSON.stringify(layouts).length > MAX_BYTES)) {
    layouts.pop();
  }
  return layouts;
}

// Removes the open record folder the run made, and the parents it made, when they hold
// nothing more; the folder only while it is still the one opened.
function removeMade(fd, { folder, missing }) {
  try {
    for (const name of [RECORD, LOCK]) {
      try { unlinkSync(inside(fd, name)); } catch (e) { if (e.code !== "ENOENT") throw e; }
    }
    const opened = fstatSync(fd);
    const now = lstatSync(folder);
    if (now.dev !== opened.dev || now.ino !== opened.ino) return;
    for (const dir of missing) rmdirSync(dir);
  } catch {
    // Holds something else, or was replaced meanwhile.
  }
}

// Mends the record in the open folder; the caller holds its lock.
function mendOpen(fd, saved, testFolder) {
  const made = saved.missing.includes(saved.folder);
  const current = readRecord(fd, saved.owner);
  if (current === null) {
    // A folder the run made where no start wrote a record goes; any other is left alone.
    if (made && !present(inside(fd, RECORD))) removeMade(fd, saved);
    return;
  }
  const layouts = mended(current, saved.layouts, testFolder);
  if (layouts.length === 0 && made) {
    removeMade(fd, saved);
    return;
  }
  if (JSON.stringify(layouts) === JSON.stringify(current)) return;
  // Written whole, as the program writes it: the folder owner's, private.
  const folder = fstatSync(fd);
  const part = inside(fd, `.${RECORD}.mend-${process.pid}`);
  const file = openSync(part, "wx", 0o600);
  try {
    writeFileSync(file, JSON.stringify(layouts));
    fchownSync(file, folder.uid, folder.gid);
  } finally {
    closeSync(file);
  }
  renameSync(part, inside(fd, RECORD));
}

// Mends the record in `saved.folder` under the lock every start takes. A lock file the
// program has not made is not made here either (it would be this user's, in a folder that
// is another's).
export function mendFolder(saved, testFolder) {
  const fd = openFolder(saved.folder, saved.owner);
  if (fd === null) return;
  const lock = openFileIn(fd, LOCK, saved.owner);
  try {
    // The lock belongs to the open file, which this process keeps until the record is mended.
    if (lock !== null) execFileSync("flock", ["--wait", "30", "3"], { stdio: ["ignore", "inherit", "inherit", lock] });
    mendOpen(fd, saved, testFolder);
  } finally {
    if (lock !== null) closeSync(lock);
    closeSync(fd);
  }
}

// Mends every record folder: those `save` kept, and those made during the test.
export function mend(before, testFolder, places) {
  const folders = [...before];
  for (const { folder, owner } of recordFolders(places)) {
    if (!folders.some((s) => s.folder === folder)) folders.push({ folder, owner, missing: [folder], layouts: [] });
  }
  for (const saved of folders) mendFolder(saved, testFolder);
}

function main([command, stateFile, testFolder]) {
  if (command === "save" && stateFile) {
    writeFileSync(stateFile, JSON.stringify(save(recordFolders())));
    return;
  }
  if (command !== "mend" || !stateFile || !testFolder?.startsWith("/")) {
    throw new Error("usage: account-record.mjs save STATE_FILE | mend STATE_FILE TEST_FOLDER");
  }
  mend(JSON.parse(readFileSync(stateFile, "utf8")), testFolder);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main(process.argv.slice(2));
