// Figures of the whole system, in sessions over the direct transport: capture-to-paint
// latency; the frames a second the operator's page paints at each frame-rate preset of the
// session's settings while the host's screen changes all the time; file-transfer
// throughput host → operator; CPU of the host program and of the X server on a still
// screen and with a moving window; the resident memory of both programs and the X server
// at the start, after the measuring session and after each of five plain sessions, each
// read once the host's stream of the session has ended. The measuring session is opened and
// the presets switched as a user does; the plain sessions are opened through the commands
// (connect, accept, a picture painted, disconnect), which is quicker. Everything is printed
// through `world.figures`; the one check on a figure is the memory bound: neither program
// grows by more than 10 % from after the second plain session to after the fifth.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, watch, writeFileSync } from "node:fs";
import { join } from "node:path";
import { countPaints, summary } from "../../browser/screen_timing.mjs";
import { captureToPaint, cpuSeconds, residentBytes, threadNames } from "../measures.mjs";
import { startProcess } from "../processes.mjs";
import { connectByCode, connectByCommands, hostCode, until } from "../remote_desktop.mjs";
import { xServer } from "./world.mjs";

const LATENCY_CHANGES = 30;
const FRAME_RATE_PRESETS = ["automatic", "15", "30", "60"];  // the session settings' frame-rate choices
const PRESET_SETTLE_MS = 500;    // scenes before the count, while the new rate takes hold
const PRESET_WINDOW_MS = 2000;   // scenes counted per preset
const SCENES_PER_SECOND = 60;    // the probe's pace: above every preset
const CPU_WINDOW_MS = 2000;
const TRANSFER_BYTES = 64 * 1024 * 1024;
// Plain sessions after the measuring one; growth is judged from the end of the warm-up ones,
// by which the allocator's per-thread pools and the caches a session fills stand at their
// size (a program whose first sessions began lower reached that later: +13 % from session 1
// to 3 once, flat after), so that what is left is what each session keeps.
const MEMORY_SESSIONS = 5;
const MEMORY_WARM_UP_SESSIONS = 2;
const MEMORY_GROWTH_LIMIT = 0.10;
const ALL_PERMISSIONS = { screen: true, mouse: true, keyboard: true, files: true, clipboard: true, chat: true, admin: true };

const MIB = 1024 * 1024;
const mib = (bytes) => `${(bytes / MIB).toFixed(1)} MiB`;

/** The three programs the figures are about, by name → process id. */
function programs(world) {
  return { host: world.host.run.child.pid, operator: world.operator.run.child.pid, xServer: xServer(world).child.pid };
}

/** The transport paths chosen so far, as `side`'s log tells them ("Direct", "Relay", ...). */
function chosenPaths(side) {
  const paths = [];
  let files = [];
  try { files = readdirSync(side.profile.logsFolder); } catch { return paths; }
  for (const file of files.sort()) {
    for (const line of readFileSync(join(side.profile.logsFolder, file), "utf8").split("\n")) {
      if (!line.includes("taşıma yolu seçildi")) continue;
      paths.push(JSON.parse(line).fields?.path);
    }
  }
  return paths;
}

/** The server's session `id` once `done` holds for it; its secrets are noted for the leak scan. */
async function serverSession(world, what, id, done) {
  const state = await until(what, () => world.server.state(), (s) => s.sessions?.[id] && done(s.sessions[id]));
  const session = state.sessions[id];
  world.secrets.set(session.hostTicket, "host's relay ticket");
  world.secrets.set(session.viewerTicket, "operator's relay ticket");
  const request = state.requests?.[session.requestId];
  if (request) {
    world.secrets.set(request.claimSecret, "claim secret");
    world.secrets.set(request.sessionToken, "session token");
  }
  return session;
}

/**
 * A session opened as a user does (`asUser`: the code typed on the operator's panel, the
 * host's dialog accepted) or through the commands, until the operator's page painted a
 * picture of it; checked on both sides and in the server, over the direct path. Answers
 * the session's id.
 */
async function openSession(world, { asUser }) {
  const { host, operator } = world;
  const page = operator.page;
  const paths = chosenPaths(operator).length;
  const begun = await page.evaluate(() => performance.now());
  const code = await hostCode(host, operator);
  if (asUser) await connectByCode(operator, host, code);
  else await connectByCommands(operator, host, code, ALL_PERMISSIONS, "operator's session open", () => true);
  await page.waitForFunction((from) => window.__paints.some((p) => p.at > from), begun, { timeout: 30000 });
  const viewer = await until("operator's session open", async () => (await operator.invoke("get_viewer_state")).value,
                             (s) => s?.status === "sessionOpen" && s.channelEncrypted);
  assert.ok(viewer.filesEnabled, "files permitted");
  const status = await until("host's session open", async () => (await host.invoke("get_client_status")).value,
                             (s) => s?.status === "accepted" && s.channelEncrypted && s.screenSharing);
  const digits = status.displayId.replaceAll(" ", "");
  const state = await world.server.state();
  const open = Object.entries(state.sessions ?? {}).filter(([, s]) => s.open && s.hostDisplayId === digits);
  assert.equal(open.length, 1, `one open session of the host in the server: ${open.map(([id]) => id)}`);
  const [id] = open[0];
  await serverSession(world, "server's open session", id, (s) => s.open);
  const chosen = await until("operator's transport chosen", async () => chosenPaths(operator),
                             (p) => p.length > paths);
  assert.equal(chosen.at(-1), "Direct", `the session runs over the direct path: ${chosen.at(-1)}`);
  return id;
}

/** Ends the session from the operator's disconnect button; both sides idle, the server's session closed. */
async function closeSession(world, id) {
  const { host, operator } = world;
  await operator.page.click("#btnDisconnect");
  await operator.page.waitForSelector("#secConnect .id-input", { timeout: 30000 });
  await until("operator idle", async () => (await operator.invoke("get_viewer_state")).value,
              (s) => s && s.status !== "sessionOpen" && !s.channelEncrypted);
  await until("host waiting", async () => (await host.invoke("get_client_status")).value,
              (s) => s?.status === "waiting" && !s.channelEncrypted && !s.screenSharing);
  await serverSession(world, "server's session closed", id, (s) => !s.open);
}

/** Chooses a frame-rate preset in the session's settings panel as a user does, and waits until it is in force. */
async function choosePreset(world, fps) {
  const page = world.operator.page;
  const wasOpen = (await page.locator("#sessionSettings.open").count()) > 0;
  if (!wasOpen) await page.click('[data-tool="toggleSettings"]');
  await page.waitForSelector("#sessionSettings.open #fps", { timeout: 10000 });
  await page.selectOption("#sessionSettings #fps", fps);
  await page.click("#sessionSettings #applyCapture");
  await until(`frame-rate preset ${fps} in force`, async () => (await world.operator.invoke("get_viewer_state")).value,
              (s) => s?.captureFps === fps);
  if (wasOpen) return;
  await page.click('[data-tool="toggleSettings"]');
  await page.waitForSelector("#sessionSettings:not(.open)", { state: "attached", timeout: 10000 });
}

/** The probe's whole screen changing (`scene n`) at up to `perSecond` for `ms`; `counter.n` numbers the scenes. */
async function changingScreen(probe, counter, ms, perSecond = SCENES_PER_SECOND) {
  const start = Date.now();
  for (let i = 0; Date.now() - start < ms; i++) {
    const due = start + (i * 1000) / perSecond;
    if (due > Date.now()) await new Promise((r) => setTimeout(r, due - Date.now()));
    counter.n += 1;
    const from = probe.run.out.stdout.length;
    probe.run.send(`scene ${counter.n}`);
    await probe.run.waitFor("stdout", new RegExp(`^scene ${counter.n} `), 10000, from);
  }
}

/** Pictures the operator's page painted a second while `action` ran, with its statistics line's rate at the end. */
async function pageRate(page, action) {
  const begun = await page.evaluate(() => performance.now());
  await action();
  return page.evaluate((from) => {
    const now = performance.now();
    const painted = window.__paints.filter((p) => p.at > from && p.at <= now).length;
    return { perSecond: (painted * 1000) / (now - from), seconds: (now - from) / 1000,
             shown: document.querySelector("#statFps")?.textContent ?? "" };
  }, begun);
}

/** CPU of each of `pids` (name → pid) while `action` ran, in percent of one core. */
async function cpuDuring(pids, action) {
  const before = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, cpuSeconds(pid)]));
  const begun = process.hrtime.bigint();
  await action();
  const seconds = Number(process.hrtime.bigint() - begun) / 1e9;
  return Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, ((cpuSeconds(pid) - before[k]) / seconds) * 100]));
}

/** Runs `action` on a window of `xmessage` that xdotool moves across the screen, back and forth, for `ms`. */
async function movingWindow(world, ms, action) {
  const env = { ...process.env, DISPLAY: world.display };
  const title = `hv-figures-${randomBytes(4).toString("hex")}`;
  const shown = world.rig.track(startProcess("xmessage", ["-title", title, "-geometry", "360x240+40+60",
                                                           "a window that moves"], env));
  try {
    const search = startProcess("xdotool", ["search", "--sync", "--onlyvisible", "--name", `^${title}$`], env);
    const found = await search.waitFor("stdout", /^\d+$/, 15000);
    await search.waitExit(5000);
    const id = found.trim();
    const steps = Math.ceil(ms / 40);
    const moves = [];
    for (let i = 0; i < steps; i++) {
      const phase = i % 40;  // 20 steps right, 20 back
      const x = 40 + 40 * (phase < 20 ? phase : 40 - phase);
      // Each move is waited for: without --sync xdotool sends its moves only when it ends.
      moves.push("windowmove", "--sync", id, String(x), String(60 + (i % 8) * 10), "sleep", "0.04");
    }
    return await action(async () => {
      const mover = startProcess("xdotool", moves, env);
      const exit = await mover.waitExit(ms + 15000);
      assert.equal(exit?.code, 0, `xdotool moved the window: ${mover.out.stderr.join(" ")}`);
    });
  } finally {
    await shown.stop(3000);
  }
}

/** The host → operator throughput of one file of `bytes` random bytes, its digest checked on arrival. */
async function transferRate(world, sessionId, bytes) {
  const { host, operator } = world;
  const name = `figures-${randomBytes(4).toString("hex")}.bin`;
  const source = join(host.profile.dirs.home, name);
  const folder = join(operator.profile.root, "figures-downloads");
  const arrived = join(folder, name);
  const data = randomBytes(bytes);
  const digest = createHash("sha256").update(data).digest("hex");
  writeFileSync(source, data);
  mkdirSync(folder, { recursive: true });
  try {
    // The file shows under its name only once it is whole and its digest matched.
    let watcher;
    const whole = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${name} did not arrive within 120 s`)), 120000);
      watcher = watch(folder, () => {
        if (existsSync(arrived)) {
          clearTimeout(timer);
          resolve(process.hrtime.bigint());
        }
      });
    });
    const begun = process.hrtime.bigint();
    const asked = await operator.invoke("download_files", { remotePaths: [source], localDir: folder });
    assert.equal(asked.value?.length, 1, JSON.stringify(asked));
    const ended = await whole.finally(() => watcher.close());
    const seconds = Number(ended - begun) / 1e9;
    assert.equal(createHash("sha256").update(readFileSync(arrived)).digest("hex"), digest, "the file arrived whole");
    await until("transfer ended on the operator", async () => (await operator.invoke("list_file_transfers")).value,
                (list) => Array.isArray(list) && !list.some((t) => t.name === name));
    await until("transfer noted by the server", () => world.server.state(),
                (s) => s.sessions?.[sessionId]?.events?.some((e) => e.action === "file.transfer" &&
                  e.detail.includes(`size=${bytes};`) && e.detail.includes("status=completed")));
    return { seconds, perSecond: bytes / seconds };
  } finally {
    rmSync(source, { force: true });
    rmSync(folder, { recursive: true, force: true });
  }
}

export async function run(world) {
  const { operator, probe, figures } = world;
  const page = operator.page;
  if (!(await page.evaluate(() => "__paints" in window))) await page.evaluate(countPaints);
  const memory = [];
  const noteMemory = (when) => memory.push({ when, ...Object.fromEntries(
    Object.entries(programs(world)).map(([k, pid]) => [k, residentBytes(pid)])) });
  // The host's stream thread ends a moment after the session does: what it held counts until then.
  const streamEnded = (what) => until(`${what}: the host's stream thread ended`,
                                      () => threadNames(world.host.run.child.pid), (names) => !names.includes("hv-stream"));
  noteMemory("at the start");
  let lapStart = Date.now();
  const lap = (what) => {
    world.log(`figures: ${what} in ${((Date.now() - lapStart) / 1000).toFixed(1)} s`);
    lapStart = Date.now();
  };

  // ---- the measuring session ----
  const sessionId = await openSession(world, { asUser: true });
  lap("session opened as a user");
  const latency = summary((await captureToPaint(page, probe, { changes: LATENCY_CHANGES })).map((r) => r.total));
  figures["capture-to-paint latency"] =
    `median ${latency.median} ms, 95th percentile ${latency.p95} ms (${LATENCY_CHANGES} changes, frame rate automatic)`;
  lap("latency");

  const pids = { host: world.host.run.child.pid, xServer: xServer(world).child.pid };
  const still = await cpuDuring(pids, () => new Promise((r) => setTimeout(r, CPU_WINDOW_MS)));
  const moving = await movingWindow(world, CPU_WINDOW_MS, async (move) => {
    let cpu;
    const rate = await pageRate(page, async () => { cpu = await cpuDuring(pids, move); });
    return { ...cpu, rate };
  });
  const percent = (v) => `${v.toFixed(1)} % of a core`;
  figures["CPU on a still screen"] = `host ${percent(still.host)}, X server ${percent(still.xServer)}`;
  figures["CPU with a moving window"] = `host ${percent(moving.host)}, X server ${percent(moving.xServer)} ` +
    `(the page painted ${moving.rate.perSecond.toFixed(1)} pictures/s)`;
  lap("CPU");

  const scenes = { n: 0 };
  for (const fps of FRAME_RATE_PRESETS) {
    await choosePreset(world, fps);
    await changingScreen(probe, scenes, PRESET_SETTLE_MS);
    const made = scenes.n;
    const rate = await pageRate(page, () => changingScreen(probe, scenes, PRESET_WINDOW_MS));
    figures[`page frame rate at preset ${fps}`] = `${rate.perSecond.toFixed(1)} pictures/s painted ` +
      `(statistics line: ${rate.shown}; the screen changed ${((scenes.n - made) / rate.seconds).toFixed(0)} times/s)`;
  }
  await choosePreset(world, "automatic");
  lap("frame-rate presets");

  const transfer = await transferRate(world, sessionId, TRANSFER_BYTES);
  figures["file transfer host → operator"] =
    `${mib(TRANSFER_BYTES)} in ${transfer.seconds.toFixed(2)} s: ${(transfer.perSecond / MIB).toFixed(1)} MiB/s, digest checked`;
  await closeSession(world, sessionId);
  await streamEnded("the measuring session");
  noteMemory("after the measuring session");
  lap("file transfer and disconnect");

  // ---- plain sessions: connect, picture shown, disconnect ----
  for (let i = 1; i <= MEMORY_SESSIONS; i++) {
    await closeSession(world, await openSession(world, { asUser: false }));
    await streamEnded(`session ${i}`);
    noteMemory(`after session ${i}`);
  }
  lap(`${MEMORY_SESSIONS} plain sessions`);
  const first = memory.find((m) => m.when === `after session ${MEMORY_WARM_UP_SESSIONS}`);
  const last = memory.at(-1);
  for (const name of ["host", "operator", "xServer"]) {
    const growth = (last[name] - first[name]) / first[name];
    figures[`resident memory of the ${name === "xServer" ? "X server" : `${name} program`}`] =
      `${memory.map((m) => `${m.when} ${mib(m[name])}`).join(", ")}; ` +
      `${growth >= 0 ? "+" : ""}${(growth * 100).toFixed(1)} % from session ${MEMORY_WARM_UP_SESSIONS} to ${MEMORY_SESSIONS}`;
  }
  for (const name of ["host", "operator"]) {
    const growth = (last[name] - first[name]) / first[name];
    assert.ok(growth <= MEMORY_GROWTH_LIMIT,
              `the ${name} program's resident memory grew ${(growth * 100).toFixed(1)} % over ${MEMORY_SESSIONS - MEMORY_WARM_UP_SESSIONS} sessions ` +
              `(${mib(first[name])} → ${mib(last[name])}); at most ${MEMORY_GROWTH_LIMIT * 100} %`);
  }
}
