// Process test of the copies of the program on one account, each started by scripts/run.sh:
// a main copy whose XDG variables place its data and configuration outside the home, a
// host started with --profile (whose data folder's `logs` is a link to another disk) and
// an operator started with --profile. While they run, a profile is made whose data folder
// is a link to another disk. A hostile operator with the files permission asks the host to
// list, send (Pull) and receive into (an upload's destination) the main copy's data,
// configuration and keys, the real place of the host's logs and the new profile's data:
// every request is refused with "Erişim izni yok." and nothing leaves or lands there, while
// the same requests on an ordinary folder succeed. Every process it starts is ended.
// With --as-nobody the copies run as uid 65534, whose home in the user database does not
// exist (run as root only; skipped otherwise): the account's record of layouts is then
// kept where every copy finds it all the same.
// Usage: node tests/e2e/account-reach.e2e.mjs <build folder> [--as-nobody]
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { launchChromium } from "../browser/chromium.mjs";
import { freePort, killLeftServers, makeProfile, repoRoot, startRunScript, until } from "./processes.mjs";

const [buildDir, mode] = process.argv.slice(2);
assert.ok(buildDir && [undefined, "--as-nobody"].includes(mode), "usage: account-reach.e2e.mjs <build folder> [--as-nobody]");
const NOBODY = 65534;
const uid = mode === "--as-nobody" ? NOBODY : undefined;
// ctest counts this exit as skipped.
const SKIPPED = 77;
if (uid !== undefined) {
  if (process.getuid() !== 0) {
    console.log("account reach e2e as nobody: skipped: it starts the copies as uid 65534, which needs root");
    process.exit(SKIPPED);
  }
  const home = execFileSync("getent", ["passwd", String(NOBODY)], { encoding: "utf8" }).split(":")[5];
  if (existsSync(home)) {
    console.log(`account reach e2e as nobody: skipped: uid 65534 has a home here (${home})`);
    process.exit(SKIPPED);
  }
}
const STEP_MS = 30000;
const REFUSED = "Erişim izni yok.";
const PLANTED = "planted-by-peer.txt";
const PERMISSIONS = { screen: true, mouse: false, keyboard: false, files: true, clipboard: false, chat: false, admin: false };

const started = [];
const profile = makeProfile("hv-account-");
let browser;

// What run.sh starts, where the copies' user can read it (the checkout may be in a folder
// of root's alone): the script, the built-in configuration, the program and the server.
function readableCopy() {
  const copy = join(profile.root, "checkout");
  for (const path of ["scripts/run.sh", "config/app.toml"]) {
    mkdirSync(dirname(join(copy, path)), { recursive: true });
    copyFileSync(join(repoRoot, path), join(copy, path));
  }
  const build = join(copy, "build");
  for (const path of ["app/velmarot", "tools/signal-server/hv-signal-server"]) {
    mkdirSync(dirname(join(build, path)), { recursive: true });
    copyFileSync(join(buildDir, path), join(build, path));
  }
  return { checkout: copy, build };
}
const { checkout, build } = uid === undefined ? { checkout: repoRoot, build: buildDir } : readableCopy();

// Starts run.sh with `args`; its main window, opened in the browser, keeps the
// `remote-dir` and `file-transfer` events it gets.
async function startRun(env, args, serverLine) {
  handOver();
  const side = await startRunScript(browser, env, args, serverLine, started, STEP_MS, { uid, checkout });
  await side.page.evaluate(() => {
    window.hvListings = [];
    window.hvTransfers = [];
    window.velmarot.listenEvent("remote-dir", (e) => window.hvListings.push(e.payload));
    window.velmarot.listenEvent("file-transfer", (e) => window.hvTransfers.push(e.payload));
  });
  return side;
}

/** With --as-nobody, what the test made so far becomes the copies' user's. */
function handOver() {
  if (uid !== undefined) execFileSync("chown", ["-R", `${uid}:${uid}`, profile.root]);
}

/** The record that ended each of `ids`, once every one has ended. */
const endedTransfers = (page, ids) => until("every transfer answered", () => page.evaluate((all) => all.map((id) => {
  const records = window.hvTransfers.filter((r) => r.transferId === id);
  return records.find((r) => ["completed", "failed", "rejected", "cancelled"].includes(r.status)) ?? null;
}), ids), (records) => records.every(Boolean), STEP_MS);

try {
  browser = await launchChromium();
  const port = await freePort();
  const url = `https://127.0.0.1:${port}`;
  const builtInConfig = readFileSync(join(repoRoot, "config", "app.toml"), "utf8");
  profile.writeConfig(builtInConfig.replaceAll("https://127.0.0.1:47800", url));
  // The main copy's data and configuration homes are the profile's XDG folders, outside
  // its home; the run script's state stays in the home.
  const env = { ...profile.env, HV_BUILD_DIR: build };
  delete env.XDG_STATE_HOME;
  if (uid !== undefined) {
    // run.sh's own temporary files, where the copies' user may write.
    env.TMPDIR = join(profile.root, "tmp");
    mkdirSync(env.TMPDIR, { mode: 0o700 });
  }
  const { home, data, config } = profile.dirs;
  const profiles = join(home, ".local", "state", "velmarot-profiles");
  const disk = join(profile.root, "disk");
  // The host's logs on another disk, through a link made before its first start.
  const hostLogs = join(disk, "host-logs");
  const hostData = join(profiles, "host", "data", "halvernis", "Velmarot", "data");
  mkdirSync(hostLogs, { recursive: true, mode: 0o700 });
  mkdirSync(hostData, { recursive: true, mode: 0o700 });
  symlinkSync(hostLogs, join(hostData, "logs"));

  await startRun(env, [], new RegExp(`^run\\.sh: signalling server on ${url}$`));
  const usesServer = new RegExp(`^run\\.sh: using the signalling server already on ${url}$`);
  const host = await startRun(env, ["--profile", "host"], usesServer);
  const operator = await startRun(env, ["--profile", "operator"], usesServer);

  // A profile made while the host runs, its data folder on another disk.
  const lateData = join(disk, "late-data");
  const lateLink = join(profiles, "late", "data", "halvernis", "Velmarot", "data");
  mkdirSync(lateData, { recursive: true, mode: 0o700 });
  mkdirSync(dirname(lateLink), { recursive: true, mode: 0o700 });
  symlinkSync(lateData, lateLink);
  writeFileSync(join(lateData, "device-identity.json"), JSON.stringify({ secretHex: "22".repeat(32) }), { mode: 0o600 });

  const mainData = join(data, "halvernis", "Velmarot", "data");
  const mainConfig = join(config, "halvernis", "Velmarot", "config");
  const mainKeys = join(data, "velmarot-keys");
  const folders = [mainData, mainConfig, mainKeys, join(data, "halvernis"), hostLogs, lateData];
  const files = [join(mainData, "device-identity.json"), join(mainKeys, "user.key"), join(mainConfig, "app.toml"),
                 join(hostLogs, "security.log"), join(lateData, "device-identity.json")];
  for (const path of [...folders, ...files]) assert.ok(existsSync(path), `${path} is there`);
  const shared = join(home, "shared");
  mkdirSync(shared, { recursive: true, mode: 0o700 });
  writeFileSync(join(shared, "ok.txt"), "ordinary", { mode: 0o600 });
  handOver();

  // The operator's session with the files permission.
  const code = (await host.invoke("get_client_status")).displayId;
  await until("the host online for the operator", () => operator.invoke("recent_presence", { targetIds: [code.replaceAll(" ", "")] }),
              (r) => r[code.replaceAll(" ", "")] === "online", STEP_MS);
  const requested = await operator.invoke("connect_to_device", { targetId: code });
  assert.equal(requested?.status, "requestPending", JSON.stringify(requested));
  await until("the request at the host", () => host.invoke("get_client_status"), (s) => s?.pendingRequest, STEP_MS);
  const accepted = await host.invoke("accept_connection", { permissions: PERMISSIONS });
  assert.equal(accepted?.status, "accepted", JSON.stringify(accepted));
  await until("files permitted on the operator", () => operator.invoke("get_viewer_state"),
              (s) => s?.status === "sessionOpen" && s.filesEnabled, STEP_MS);

  // ---- ListDir ----
  const listed = [];
  for (const path of [shared, ...folders]) listed.push(await operator.invoke("list_remote_dir", { path }));
  const listings = await until("every listing answered", () => operator.page.evaluate((ids) =>
    ids.map((id) => window.hvListings.find((l) => l.requestId === id) ?? null), listed), (all) => all.every(Boolean), STEP_MS);
  assert.deepEqual(listings[0].entries.map((e) => e.name), ["ok.txt"], "the ordinary folder is listed");
  folders.forEach((path, i) => {
    assert.equal(listings[i + 1].error, REFUSED, `listing ${path}: ${JSON.stringify(listings[i + 1])}`);
    assert.deepEqual(listings[i + 1].entries, [], `listing ${path} shows nothing`);
  });

  // ---- Pull ----
  const downloads = join(profile.root, "downloads");
  mkdirSync(downloads, { mode: 0o700 });
  handOver();
  const pulled = await operator.invoke("download_files", { remotePaths: [join(shared, "ok.txt"), ...files], localDir: downloads });
  const pulls = await endedTransfers(operator.page, pulled.map((r) => r.transferId));
  assert.equal(pulls[0].status, "completed", JSON.stringify(pulls[0]));
  files.forEach((path, i) => {
    assert.equal(pulls[i + 1].status, "failed", `pull ${path}: ${JSON.stringify(pulls[i + 1])}`);
    assert.equal(pulls[i + 1].error, REFUSED, `pull ${path}: ${JSON.stringify(pulls[i + 1])}`);
  });
  assert.deepEqual(readdirSync(downloads), ["ok.txt"], "only the ordinary file arrived");

  // ---- an upload's destination ----
  const planted = join(profile.root, PLANTED);
  writeFileSync(planted, "from the peer", { mode: 0o600 });
  handOver();
  const offered = [];
  for (const remoteDir of [shared, ...folders]) {
    offered.push((await operator.invoke("upload_files", { paths: [planted], remoteDir }))[0].transferId);
  }
  const uploads = await endedTransfers(operator.page, offered);
  assert.equal(uploads[0].status, "completed", JSON.stringify(uploads[0]));
  folders.forEach((path, i) => {
    assert.equal(uploads[i + 1].status, "rejected", `upload into ${path}: ${JSON.stringify(uploads[i + 1])}`);
    assert.equal(uploads[i + 1].error, REFUSED, `upload into ${path}: ${JSON.stringify(uploads[i + 1])}`);
  });
  const landed = readdirSync(profile.root, { recursive: true }).filter((p) => p.split("/").at(-1) === PLANTED);
  assert.deepEqual(landed.sort(), [PLANTED, relative(profile.root, join(shared, PLANTED))].sort(),
                   "the peer's file landed only in the ordinary folder");
  console.log(`account reach e2e${uid === undefined ? "" : " as nobody"}: ok`);
} finally {
  await browser?.close();
  for (const run of started) await run.kill();
  killLeftServers(join(profile.dirs.home, ".local", "state", "velmarot-run"));
  profile.remove();
}
