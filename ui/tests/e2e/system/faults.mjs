// Faults in live sessions, each checked as "nothing lost, the user told": the server
// failing calls for a while, the WebSocket relay going silent, the relay cut during a
// file transfer, the host's X server killed and started again, the host process killed,
// and restarts of both programs that keep identity, address book and unattended access.
// Every fault is checked on both programs (commands and pages) and in the server's state.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { hostCode, until } from "../remote_desktop.mjs";
import {
  closeSession, hostStatus, openSession, operatorPaints, operatorSees, serverSession, viewerState,
} from "./sessions.mjs";
import { logLines, startHostDesktop, startSideAgain, xServer } from "./world.mjs";

const PERMISSIONS = { screen: true, mouse: true, keyboard: true, files: true, clipboard: false, chat: true, admin: false };
// The operator ends a session whose host has said nothing for this long (its pings are
// answered every 2 s while the host lives), at its next pass of 1 s.
const PEER_SILENCE_MS = 20000;
const WORKER_PASS_MS = 1000;
// What the operator's page says once a session is over (its status line and its note).
const CLOSED_BADGE = "Durum: İstek kapatıldı";

const digest = (bytes) => createHash("sha256").update(bytes).digest("hex");

// A program gives up on a direct or relay link that brought nothing for this long.
const RELAY_SILENCE_MS = 10000;
const CUT_FILE_BYTES = 16_000_003;
const CUT_AFTER_BYTES = 4_000_000;
// What a program logs when its direct or relay link breaks, receiving or sending.
const LINK_LOST_LOGS = ["doğrudan/relay alımı koptu", "doğrudan/relay bağlantısı koptu"];

/** Keeps every `file-transfer` event of `page` in the page, for `lastTransfer`. */
function recordTransfers(page) {
  return page.evaluate(() => {
    if (window.hvTransfers) return;
    window.hvTransfers = [];
    window.velmarot.listenEvent("file-transfer", (e) => window.hvTransfers.push(e.payload));
  });
}

/** The last transfer record that `page` heard of for the file `name`. */
function lastTransfer(page, name) {
  return page.evaluate((n) => (window.hvTransfers ?? []).filter((r) => r?.name === n).at(-1) ?? null, name);
}

/** The text of the operator's status badge and note. */
const operatorPanelText = (world) => world.operator.page.evaluate(
  () => document.querySelector("#secConnect")?.textContent ?? document.body.textContent);

/**
 * Starts side `name` again on its profile with `env` added (after SIGKILL with `kill`,
 * else after a normal stop); its page is closed first, as the program's window goes with it.
 */
async function restartSide(world, name, { env = {}, kill = false } = {}) {
  const side = world[name];
  if (!side.page.isClosed()) await side.page.close();
  if (kill) await side.run.kill(); else await side.run.stop(5000);
  return startSideAgain(world, name, { env });
}

/** What must survive a restart of `side`: identity, address book, unattended access. */
async function keptState(side) {
  const status = (await side.invoke("get_client_status")).value;
  const viewer = (await side.invoke("get_viewer_state")).value;
  const unattended = (await side.invoke("get_unattended_status")).value;
  return {
    identity: { displayId: status.displayId, publicKeyHex: status.publicKeyHex, fingerprint: status.fingerprint },
    favorites: viewer.favorites.map((e) => ({ displayId: e.displayId, name: e.name })),
    unattended: { enabled: unattended.enabled, username: unattended.username },
  };
}

/** Restarts both programs with `env` added and checks that each kept what `keptState` reads. */
async function restartBoth(world, env, what) {
  const before = { host: await keptState(world.host), operator: await keptState(world.operator) };
  for (const name of ["host", "operator"]) {
    await restartSide(world, name, { env });
    assert.deepEqual(await keptState(world[name]), before[name], `${what}: the ${name} kept its identity, book and unattended access`);
  }
}

// ---- 1. the server fails calls for a while ----
const FAILING_CALLS = [
  ["GET", "/v1/sessions/{id}"], ["GET", "/v1/sessions/{id}/envelopes"], ["POST", "/v1/sessions/{id}/envelopes"],
  ["POST", "/v1/signaling/inbox"], ["POST", "/v1/devices/presence"],
];
const FAILURES_EACH = 6;

async function serverFails(world) {
  const id = await openSession(world, "server faults", PERMISSIONS);
  const watched = { method: "GET", endpoint: "/v1/sessions/{id}" };
  const before = (await world.server.hook("calls", watched)).calls;
  for (const [method, endpoint] of FAILING_CALLS) {
    await world.server.hook("faults", { method, endpoint, mode: "status", status: 503, count: FAILURES_EACH });
  }
  // While the server fails, the session goes on: the picture follows the host's screen.
  await operatorSees(world, 1, "server faults");
  // Both sides' session watches met the failures and went on past them.
  await until("server faults: the failing session checks are over", async () => (await world.server.hook("calls", watched)).calls,
              (n) => n > before + FAILURES_EACH + 2, 30000, 250);
  await operatorSees(world, 2, "after the server faults");
  const viewer = await viewerState(world)();
  assert.equal(viewer.status, "sessionOpen", JSON.stringify(viewer));
  assert.equal(viewer.sessionId, id);
  assert.ok((await hostStatus(world)()).channelEncrypted, "the host still runs the session");
  assert.equal((await serverSession(world, id))?.open, true);
  await until("server faults: the host's page shows the session", () => world.host.page.evaluate(() => document.body.textContent),
              (t) => !t.includes("Oturum süresi doldu") && !t.includes("karşı taraf tarafından sonlandırıldı"));
  await closeSession(world, id, "server faults");
}

// ---- 2. the relay goes silent, 3. the relay is cut during a file transfer ----
async function relayFaults(world) {
  const id = await openSession(world, "relay silent", PERMISSIONS);
  // The programs talk through the WebSocket relay only: the direct path and the TCP relay are refused.
  const silent = await world.server.hook("relay", { sessionId: id, mode: "silent" });
  assert.equal(silent.sessions, 1, "the relay holds the session");
  const started = Date.now();
  // The programs find the relay silent and carry the session on over server envelopes:
  // each side gives up on the link after its silence limit, then the host sends a whole
  // picture. About 10 s on a quiet machine; a loaded one gets three times the limit.
  await operatorSees(world, 3, "relay silent", 3 * RELAY_SILENCE_MS);
  world.figures["relay silence to picture again"] = `${((Date.now() - started) / 1000).toFixed(1)} s`;
  await world.server.hook("relay", { sessionId: id, mode: "normal" });
  const chat = `sessiz aktarıcıdan sonra ${randomBytes(3).toString("hex")}`;
  assert.ok(!(await world.operator.invoke("send_chat_message", { text: chat })).error);
  await until("relay silent: the chat message reached the host", async () => (await world.host.invoke("list_chat_messages")).value,
              (list) => JSON.stringify(list ?? []).includes(chat));
  await closeSession(world, id, "relay silent");

  // A file goes to the host; the relay is cut while it travels.
  const cutId = await openSession(world, "relay cut", PERMISSIONS);
  for (const side of [world.host, world.operator]) await recordTransfers(side.page);
  const bytes = randomBytes(CUT_FILE_BYTES);
  const source = join(world.operator.profile.root, "cut.bin");
  // The test's own files are private, like everything else of the user's (leaks.mjs).
  writeFileSync(source, bytes, { mode: 0o600 });
  const inbox = join(world.host.profile.root, "home", "cut-inbox");
  mkdirSync(inbox, { recursive: true, mode: 0o700 });
  // The relay cuts the session's connections once CUT_AFTER_BYTES of its frames arrived,
  // which is within the file however fast it travels.
  const linkLost = () => ["host", "operator"].reduce((n, name) =>
    n + LINK_LOST_LOGS.reduce((m, message) => m + logLines(world[name].profile, message).length, 0), 0);
  const lostBefore = linkLost();
  const cut = await world.server.hook("relay", { sessionId: cutId, mode: "cut", afterBytes: CUT_AFTER_BYTES });
  assert.equal(cut.sessions, 1);
  const sent = await world.operator.invoke("upload_files", { paths: [source], remoteDir: inbox });
  assert.equal(sent.value?.length, 1, JSON.stringify(sent));
  const transferStarted = Date.now();
  const arrived = join(inbox, "cut.bin");
  // Never a whole-looking broken file: until it is whole the destination holds no file of that name.
  const done = await until("relay cut: the transfer completed on both sides", async () => {
    const present = existsSync(arrived);
    if (present && !readFileSync(arrived).equals(bytes)) return { broken: true };
    return { present, host: await lastTransfer(world.host.page, "cut.bin"), operator: await lastTransfer(world.operator.page, "cut.bin") };
  }, (s) => s.broken || (s.present && s.host?.status === "completed" && s.operator?.status === "completed"), 90000, 300);
  assert.ok(!done.broken, "a broken file stood at the destination");
  assert.ok(linkLost() > lostBefore, "the programs lost the relay link while the file travelled");
  world.figures["transfer cut at"] = `${CUT_AFTER_BYTES} relay bytes into ${bytes.length} bytes; whole after ${((Date.now() - transferStarted) / 1000).toFixed(1)} s`;
  assert.equal(digest(readFileSync(arrived)), digest(bytes));
  assert.deepEqual(readdirSync(inbox), ["cut.bin"], "no partial file is left beside it");
  await closeSession(world, cutId, "relay cut");
  // The test's own file and folder go again; the profiles hold only what the programs made.
  rmSync(source);
  rmSync(inbox, { recursive: true });
}

// ---- 4. the host's X server killed and started again ----
async function xServerRestart(world) {
  const id = await openSession(world, "X restart", PERMISSIONS);
  const xvfb = xServer(world);
  await xvfb.kill();
  // The same display number again, with the same monitors and window manager.
  await startHostDesktop(world, world.display);
  world.probe = await world.rig.startProbe(world.paths.probe, world.display);
  const exit = await world.host.run.waitExit(0);
  assert.equal(exit, null, `the host program stays up; it ended ${JSON.stringify(exit)}: ${world.host.run.out.stderr.slice(-3).join(" | ")}`);
  await operatorSees(world, 4, "after the X restart");
  assert.equal((await viewerState(world)()).status, "sessionOpen");
  assert.equal((await serverSession(world, id))?.open, true);
  await closeSession(world, id, "X restart");
}

// ---- 5. the host process killed ----
async function hostKilled(world) {
  const id = await openSession(world, "host killed", PERMISSIONS);
  await world.host.page.close();
  const killed = Date.now();
  await world.host.run.kill();
  await until("host killed: the operator's session ended", viewerState(world), (s) => s && !s.sessionId,
              PEER_SILENCE_MS + 3 * WORKER_PASS_MS + 10000, 250);
  const took = Date.now() - killed;
  world.figures["host killed to operator told"] = `${(took / 1000).toFixed(1)} s`;
  assert.ok(took <= PEER_SILENCE_MS + 3 * WORKER_PASS_MS + 5000, `the operator took ${took} ms to end the session`);
  await until("host killed: the operator's page says so", () => operatorPanelText(world), (t) => t.includes(CLOSED_BADGE));
  // The operator told the server, which holds the session no longer.
  await until("host killed: the server closed the session", () => serverSession(world, id), (s) => s?.open === false);
  const restarted = await restartSide(world, "host", { kill: true });
  await until("host back to waiting", async () => (await restarted.invoke("get_client_status")).value,
              (s) => s?.status === "waiting");
}

export async function run(world) {
  try {
    await runFaults(world);
  } catch (error) {
    // The programs' logs go where the screenshots go, to tell what each side did.
    for (const name of ["host", "operator"]) {
      cpSync(world[name].profile.logsFolder, join(world.paths.shots, "faults-logs", name), { recursive: true });
    }
    throw error;
  }
}

async function runFaults(world) {
  const code = await hostCode(world.host, world.operator);
  const initially = (await world.host.invoke("get_unattended_status")).value;
  await serverFails(world);

  // What a restart must keep: an address-book entry and unattended access with a password.
  const password = world.newSecret("unattended password");
  const saved = await world.operator.invoke("save_favorite", { targetId: code, name: "Arıza sınaması" });
  assert.ok(!saved.error, JSON.stringify(saved));
  const enabled = await world.host.invoke("enable_unattended", { username: "bakim", password, consent: true });
  assert.equal(enabled.value?.enabled, true, JSON.stringify(enabled));

  // Both programs restart so that only the WebSocket relay joins them.
  const relayOnly = { LD_PRELOAD: world.paths.refuseConnect, HV_TEST_CONNECT_ALLOW: String(world.server.port) };
  await restartBoth(world, relayOnly, "restart onto the relay");
  await relayFaults(world);
  await xServerRestart(world);
  await hostKilled(world);
  // Back to the direct path, as the next phases expect.
  await restartBoth(world, {}, "restart back");
  await unattendedSession(world, code, password);
  if (!initially.enabled) await world.host.invoke("disable_unattended");
}

/** The password kept across the restarts opens an unattended session: nobody accepts it at the host. */
async function unattendedSession(world, code, password) {
  await hostCode(world.host, world.operator);
  const requested = await world.operator.invoke("connect_to_device",
                                                { targetId: code, unattendedUser: "bakim", unattendedPassword: password });
  assert.equal(requested.value?.status, "requestPending", JSON.stringify(requested));
  await until("unattended after the restarts: the session runs", viewerState(world), (s) => s?.status === "sessionOpen" && s.channelEncrypted);
  await until("unattended after the restarts: the host runs it", hostStatus(world), (s) => s?.channelEncrypted);
  // The host shows its screen only once the credentials verified.
  await operatorPaints(world);
  await closeSession(world, (await viewerState(world)()).sessionId, "unattended after the restarts");
}
