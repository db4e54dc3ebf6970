// Process test of a hostile operator with the files permission against the real program:
// the host is started as scripts/run.sh starts a profile (its own XDG folders under the
// state home) in an account whose default layout holds the main instance's secrets and the
// earlier programs' data, and the host's data folder is a link to a folder elsewhere. The
// operator program asks the host to list, send (Pull) and receive into (an upload's
// destination folder) every folder in which either layout keeps data, configuration, keys,
// the instance socket and the run script's state, and the real place of the linked data
// folder, each directly, through a symbolic link, through /proc/<pid>/root,
// /proc/self/root and /proc/self/cwd, and spelled with ".." and "//". Every request is
// refused with "Erişim izni yok." and nothing leaves or lands there, while the same
// requests on an ordinary folder of the host succeed. Every process it starts is ended
// before it ends.
// Usage: node tests/e2e/peer-reach.e2e.mjs <velmarot> <hv-signal-server>
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { connectByCommands, hostCode, Rig, until } from "./remote_desktop.mjs";

const [programPath, serverPath] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: peer-reach.e2e.mjs <velmarot> <hv-signal-server>");

const REFUSED = "Erişim izni yok.";
// A file of the test's own in every protected folder, which the operator asks for.
const MARKER = "peer-must-not-see.txt";
const PLANTED = "planted-by-peer.txt";
const PERMISSIONS = { screen: true, mouse: false, keyboard: false, files: true, clipboard: false, chat: false, admin: false };

/** Keeps the operator's `remote-dir` and `file-transfer` events in its page. */
function recordEvents(page) {
  return page.evaluate(() => {
    window.hvListings = [];
    window.hvTransfers = [];
    window.velmarot.listenEvent("remote-dir", (e) => window.hvListings.push(e.payload));
    window.velmarot.listenEvent("file-transfer", (e) => window.hvTransfers.push(e.payload));
  });
}

/** The listing answered to each of `requestIds`, or null for one not answered yet. */
const listingsOf = (page, requestIds) => page.evaluate((ids) =>
  ids.map((id) => window.hvListings.find((l) => l.requestId === id) ?? null), requestIds);

/**
 * The record that ended each of `transferIds`, else its last one, or null. A command emits
 * its "pending" record after sending the request, so a quick answer's record can come first.
 */
const transfersOf = (page, transferIds) => page.evaluate((ids) => ids.map((id) => {
  const records = window.hvTransfers.filter((r) => r.transferId === id);
  return records.find((r) => ["completed", "failed", "rejected", "cancelled"].includes(r.status)) ?? records.at(-1) ?? null;
}), transferIds);

const ended = (record) => Boolean(record) && !["pending", "transferring"].includes(record.status);

/** Waits until `read()` holds an answer that `done` takes for each of `asked`; a timeout names the rest. */
async function answersTo(what, asked, read, done) {
  try {
    return await until(what, read, (all) => all.every(done));
  } catch {
    const all = await read();
    return assert.fail(`${what}: no answer to ${JSON.stringify(asked.filter((_, i) => !done(all[i])))}`);
  }
}

/** Every path below `folder` whose name is `name`. */
function found(folder, name) {
  return readdirSync(folder, { recursive: true }).filter((p) => p.split("/").at(-1) === name);
}

const rig = new Rig();
try {
  await rig.startServer(serverPath);
  await rig.startBrowser();
  // The account: its default layout under HOME (XDG_STATE_HOME unset, as for most users)
  // with the user's app.toml, and the host's profile as run.sh makes it.
  const hostProfile = rig.sideProfile("host");
  delete hostProfile.env.XDG_STATE_HOME;
  const { dirs } = hostProfile;
  const share = join(dirs.home, ".local", "share");
  const userConfig = join(dirs.home, ".config", "halvernis", "Velmarot", "config");
  const state = join(dirs.home, ".local", "state");
  const runState = join(state, "velmarot-run");
  const profiles = join(state, "velmarot-profiles");
  const own = join(profiles, "host");
  const ownData = join(own, "data", "halvernis", "Velmarot", "data");
  const ownConfig = join(own, "config", "halvernis", "Velmarot", "config");
  // The host's data folder is kept on "another disk" through a link.
  const realData = join(hostProfile.root, "disk", "velmarot-data");
  for (const folder of [userConfig, runState, join(own, "runtime"), ownConfig, dirname(ownData), realData]) {
    mkdirSync(folder, { recursive: true, mode: 0o700 });
  }
  copyFileSync(join(hostProfile.configFolder, "app.toml"), join(userConfig, "app.toml"));
  symlinkSync(join(userConfig, "app.toml"), join(ownConfig, "app.toml"));
  symlinkSync(realData, ownData);
  // The main instance's folders and the earlier programs', with the device secret in the
  // earlier programs' plain layout.
  const mainData = join(share, "halvernis", "Velmarot", "data");
  const earlier = ["KUP7", "Halvernis Client", "Halvernis Viewer"].map((p) => join(share, "halvernis", p, "data"));
  const mainSecrets = [join(mainData, "device-identity.json"), join(share, "velmarot-keys", "user.key"),
                       ...earlier.map((f) => join(f, "device-identity.json"))];
  for (const secret of mainSecrets) {
    mkdirSync(dirname(secret), { recursive: true, mode: 0o700 });
    writeFileSync(secret, JSON.stringify({ secretHex: "11".repeat(32) }), { mode: 0o600 });
  }
  mkdirSync(join(mainData, "logs"), { mode: 0o700 });
  mkdirSync(join(share, "velmarot-instance"), { mode: 0o700 });

  const host = await rig.startSide(programPath, "host", {
    profile: hostProfile,
    env: { XDG_DATA_HOME: join(own, "data"), XDG_CONFIG_HOME: join(own, "config"), XDG_RUNTIME_DIR: join(own, "runtime") },
  });
  const protectedFolders = [
    join(share, "halvernis"), mainData, join(mainData, "logs"), ...earlier, join(share, "velmarot-keys"),
    join(share, "velmarot-instance"), join(dirs.home, ".config", "halvernis"), userConfig, runState, profiles,
    join(own, "data", "halvernis"), ownData, realData, join(realData, "logs"), join(own, "config", "halvernis"),
    ownConfig, join(own, "data", "velmarot-keys"), join(own, "runtime", "velmarot"),
  ];
  for (const folder of protectedFolders) {
    assert.ok(existsSync(folder), `${folder} is there`);
    writeFileSync(join(folder, MARKER), "secret", { mode: 0o600 });
  }
  // The secrets themselves, where the program and the earlier programs keep them.
  const secrets = [...mainSecrets, join(realData, "device-identity.json"), join(own, "data", "velmarot-keys", "user.key")];
  for (const secret of secrets) assert.ok(existsSync(secret), `${secret} is there`);

  // An ordinary folder of the host's user, and a folder with a link to each protected
  // folder (outside the profile, so that nothing that walks the profile goes through them).
  const shared = join(dirs.home, "shared");
  const links = join(rig.profile("hv-e2e-links-").root, "links");
  mkdirSync(shared, { recursive: true, mode: 0o700 });
  mkdirSync(links, { recursive: true, mode: 0o700 });
  writeFileSync(join(shared, "ok.txt"), "ordinary", { mode: 0o600 });
  const hostPid = host.run.child.pid;
  // Every spelling of a protected folder a peer may try.
  const spellings = (folder, i) => {
    const link = join(links, `to-${i}`);
    symlinkSync(folder, link);
    return [
      folder,
      link,
      `/proc/${hostPid}/root${folder}`,
      `/proc/self/root${folder}`,
      `/proc/self/cwd/${relative(process.cwd(), folder)}`,
      `/${folder}`,
      folder.replace(host.profile.root, `${host.profile.root}/`),
      `${dirs.home}/../${relative(host.profile.root, folder)}`,
    ];
  };
  const folderTries = protectedFolders.flatMap((folder, i) => spellings(folder, i));
  const fileTries = [
    ...protectedFolders.map((folder) => join(folder, MARKER)),
    ...secrets,
    ...protectedFolders.map((_, i) => join(links, `to-${i}`, MARKER)),
    ...secrets.map((s) => `/proc/${hostPid}/root${s}`),
    ...secrets.map((s) => `/proc/self/root${s}`),
    ...secrets.map((s) => `/proc/self/cwd/${relative(process.cwd(), s)}`),
    ...secrets.map((s) => `${dirs.home}/../${relative(host.profile.root, s)}`),
    ...secrets.map((s) => `/${s}`),
  ];

  const operator = await rig.startSide(programPath, "operator");
  const code = await hostCode(host, operator);
  await connectByCommands(operator, host, code, PERMISSIONS, "files permitted on the operator", (s) => s.filesEnabled);
  await recordEvents(operator.page);

  // ---- ListDir ----
  const listed = [];
  for (const path of [shared, ...folderTries]) {
    const asked = await operator.invoke("list_remote_dir", { path });
    assert.ok(typeof asked.value === "string", JSON.stringify(asked));
    listed.push(asked.value);
  }
  const listings = await answersTo("every listing answered", [shared, ...folderTries],
                                   () => listingsOf(operator.page, listed), Boolean);
  assert.deepEqual(listings[0].entries.map((e) => e.name), ["ok.txt"], "the ordinary folder is listed");
  folderTries.forEach((path, i) => {
    const listing = listings[i + 1];
    assert.equal(listing.error, REFUSED, `listing ${path}: ${JSON.stringify(listing)}`);
    assert.deepEqual(listing.entries, [], `listing ${path} shows nothing`);
  });

  // ---- Pull ----
  const downloads = join(operator.profile.root, "downloads");
  mkdirSync(downloads, { recursive: true, mode: 0o700 });
  const pulled = await operator.invoke("download_files", { remotePaths: [join(shared, "ok.txt"), ...fileTries], localDir: downloads });
  assert.equal(pulled.value?.length, fileTries.length + 1, JSON.stringify(pulled));
  const pullIds = pulled.value.map((r) => r.transferId);
  const pulls = await answersTo("every pull answered", [join(shared, "ok.txt"), ...fileTries],
                                () => transfersOf(operator.page, pullIds), ended);
  assert.equal(pulls[0].status, "completed", JSON.stringify(pulls[0]));
  fileTries.forEach((path, i) => {
    const record = pulls[i + 1];
    assert.equal(record.status, "failed", `pull ${path}: ${JSON.stringify(record)}`);
    assert.equal(record.error, REFUSED, `pull ${path}: ${JSON.stringify(record)}`);
  });
  assert.deepEqual(readdirSync(downloads), ["ok.txt"], "only the ordinary file arrived");

  // ---- an offer's destination folder ----
  const planted = join(operator.profile.root, PLANTED);
  writeFileSync(planted, "from the peer", { mode: 0o600 });
  const offered = [];
  for (const remoteDir of [shared, ...folderTries]) {
    const sent = await operator.invoke("upload_files", { paths: [planted], remoteDir });
    assert.equal(sent.value?.length, 1, `upload into ${remoteDir}: ${JSON.stringify(sent)}`);
    offered.push(sent.value[0].transferId);
  }
  const uploads = await answersTo("every upload answered", [shared, ...folderTries],
                                  () => transfersOf(operator.page, offered), ended);
  assert.equal(uploads[0].status, "completed", JSON.stringify(uploads[0]));
  folderTries.forEach((path, i) => {
    const record = uploads[i + 1];
    assert.equal(record.status, "rejected", `upload into ${path}: ${JSON.stringify(record)}`);
    assert.equal(record.error, REFUSED, `upload into ${path}: ${JSON.stringify(record)}`);
  });
  assert.deepEqual(found(host.profile.root, PLANTED), [relative(host.profile.root, join(shared, PLANTED))],
                   "the peer's file landed only in the ordinary folder");
  assert.equal(readFileSync(join(shared, PLANTED), "utf8"), "from the peer");

  console.log(`peer reach e2e: ok (${folderTries.length} folder and ${fileTries.length} file spellings refused)`);
} catch (error) {
  rig.printLogTails();
  throw error;
} finally {
  await rig.close();
}
