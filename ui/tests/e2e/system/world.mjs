// The world of the whole-system scenario: the test signalling server (test hooks, a TCP
// relay, one operator account), the host's desktop (a private X server with a window
// manager and two monitors, the probe window, a private PulseAudio with a null sink), the
// operator's desktop (a private X server of its own, for its clipboard), a browser, and
// the two programs (host and operator) under their own profiles with their main windows
// in pages. Phases
// (`system/<name>.mjs`, each exporting `run(world)`) use it and leave both programs idle,
// without a session; `world.close()` ends everything it started, whatever happened.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { tapAudio } from "../../browser/audio_tap.mjs";
import { startProcess, testHook } from "../processes.mjs";
import { Rig, SCREEN, until } from "../remote_desktop.mjs";

/**
 * The host's monitors: the primary one of SCREEN's size at the origin, where the probe's
 * region is, and a smaller one to its right.
 */
export const MONITORS = [
  { name: "hv-primary", x: 0, y: 0, width: SCREEN.width, height: SCREEN.height, primary: true },
  { name: "hv-second", x: SCREEN.width, y: 0, width: 800, height: 600, primary: false },
];

/** A fresh random secret of `bytes` bytes as hex, noted for the leak scan. */
function secretMaker(secrets) {
  return (label, bytes = 12) => {
    const value = randomBytes(bytes).toString("hex");
    secrets.set(value, label);
    return value;
  };
}

/**
 * Starts the world for the programs and tools in `paths`
 * (`{ program, server, probe, refuseConnect, shots }`).
 */
export async function openWorld(paths) {
  const rig = new Rig();
  const secrets = new Map();  // secret text → what it is
  const world = {
    rig, paths, secrets,
    newSecret: secretMaker(secrets),
    problems: [],  // console and page errors of every page
    figures: {},   // name → measured value, printed at the end
    log: (text) => console.log(`system e2e: ${text}`),
    close: () => rig.close(),
  };
  try {
    const serverProfile = rig.profile("hv-e2e-accounts-");
    world.operatorAccount = { name: "operator1", password: world.newSecret("operator's account password") };
    const usersFile = join(serverProfile.root, "users");
    writeFileSync(usersFile, `${world.operatorAccount.name}:${world.operatorAccount.password}\n`, { mode: 0o600 });
    const server = await rig.startServer(paths.server, { testHooks: true, tcpRelay: true, args: ["--users-file", usersFile] });
    world.server = {
      ...server,
      port: Number(new URL(server.base).port),
      tcpRelayPort: Number(new URL(server.tcpRelay.replace("tcp://", "http://")).port),
      hook: (name, body) => testHook(server, name, body),
      /** The server's state dump (its test hook). */
      state: () => fetchState(server),
    };
    const stopWatching = watchServerSecrets(world);
    world.close = async () => {
      stopWatching();
      await rig.close();
    };
    world.display = await startHostDesktop(world);
    world.operatorDisplay = await rig.startXvfb();
    world.probe = await rig.startProbe(paths.probe, world.display);
    world.pulse = await rig.startPulse();
    if (world.pulse.skipped) world.log(`sound steps skipped: ${world.pulse.skipped}`);
    await rig.startBrowser();
    recordConsoles(world);
    await rig.browser.context.addInitScript(tapAudio);
    world.hostEnv = { DISPLAY: world.display, ...(world.pulse.env ?? {}) };
    world.host = await rig.startSide(paths.program, "host", { env: world.hostEnv, problems: world.problems });
    world.operatorEnv = { DISPLAY: world.operatorDisplay };
    world.operator = await rig.startSide(paths.program, "operator", { env: world.operatorEnv, problems: world.problems });
    for (const side of [world.host, world.operator]) secrets.set(new URL(side.address).searchParams.get("t"), `${side.name} bridge token`);
    return world;
  } catch (error) {
    await world.close();
    throw error;
  }
}

/** Runs an X client of `display` to its end; answers its output, or fails naming `what`. */
async function xClient(display, command, args, what) {
  const run = startProcess(command, ["-display", display, ...args], { ...process.env });
  const exit = await run.waitExit(15000);
  if (exit === null) await run.kill();
  assert.equal(exit?.code, 0, `${what}: ${command} ${args.join(" ")} ended ${JSON.stringify(exit)}: ${run.out.stderr.join(" ")}`);
  return run.out.stdout.join("\n");
}

/**
 * The host's desktop: an X server holding MONITORS (on `display`, or on a number it
 * picks), managed by openbox, with the monitors defined in RandR as the program finds
 * them; openbox's exit before it manages the display fails at once, with what it said.
 * Answers the display (":N").
 */
export async function startHostDesktop(world, display = null) {
  const width = Math.max(...MONITORS.map((m) => m.x + m.width));
  const height = Math.max(...MONITORS.map((m) => m.y + m.height));
  const shown = await world.rig.startXvfb({ width, height, display });
  const home = world.rig.profile("hv-e2e-desktop-");
  const wm = world.rig.track(startProcess("openbox", ["--sm-disable"], { ...home.env, DISPLAY: shown }));
  await until("openbox manages the host's display", async () => {
    const ended = await wm.waitExit(0);
    assert.equal(ended, null, `openbox ended ${JSON.stringify(ended)}: ${wm.out.stderr.join(" | ")}`);
    return xClient(shown, "xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], "the window manager's mark");
  }, (text) => /window id #/.test(text), 15000, 100);
  const mm = (px) => Math.round((px * 25.4) / 96);
  for (const m of MONITORS) {
    // A name starting with "*" makes the primary monitor; Xvfb's one output is "screen".
    await xClient(shown, "xrandr", ["--setmonitor", `${m.primary ? "*" : ""}${m.name}`,
      `${m.width}/${mm(m.width)}x${m.height}/${mm(m.height)}+${m.x}+${m.y}`, m.primary ? "screen" : "none"], "a monitor");
  }
  const listed = (await xClient(shown, "xrandr", ["--listmonitors"], "the monitor list")).split("\n")
    .map((line) => line.match(/^\s*\d+: ([*+]*)(\S+) (\d+)\/\d+x(\d+)\/\d+\+(\d+)\+(\d+)/))
    .filter(Boolean)
    .map(([, marks, name, w, h, x, y]) => ({ name, x: Number(x), y: Number(y), width: Number(w), height: Number(h),
                                            primary: marks.includes("*") }));
  assert.deepEqual(listed.sort((a, b) => a.x - b.x), MONITORS, "the host's monitors");
  return shown;
}

/** The server's state dump as JSON. */
async function fetchState({ base, ca }) {
  const { request } = await import("node:https");
  return new Promise((resolve, reject) => {
    const call = request(`${base}/v1/test/state`, { ca: readFileSync(ca) }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => { text += chunk; });
      res.on("end", () => res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`state: ${res.statusCode}`)));
    });
    call.on("error", reject);
    call.end();
  });
}

/**
 * Keeps every console message of every page of the browser, of all kinds, from now on in
 * `world.consoles` ({ type, text, page }).
 */
export function recordConsoles(world) {
  world.consoles = [];
  const watch = (page) => page.on("console", (m) => world.consoles.push({ type: m.type(), text: m.text(), page }));
  for (const page of world.rig.browser.context.pages()) watch(page);
  world.rig.browser.context.on("page", watch);
}

/** The secrets the server's state dump shows: claim secrets, session tokens and relay tickets. */
export function serverSecrets(state) {
  const found = new Map();
  const note = (value, label) => { if (typeof value === "string" && value) found.set(value, label); };
  for (const [id, request] of Object.entries(state.requests ?? {})) {
    note(request.claimSecret, `claim secret of request ${id}`);
    note(request.sessionToken, `session token of request ${id}`);
  }
  for (const [id, session] of Object.entries(state.sessions ?? {})) {
    note(session.hostTicket, `host relay ticket of session ${id}`);
    note(session.viewerTicket, `operator relay ticket of session ${id}`);
  }
  return found;
}

/**
 * Reads the server's state dump every half second and adds its secrets to
 * `world.secrets` (the server forgets finished requests and sessions after a minute);
 * answers the function that stops it.
 */
export function watchServerSecrets(world, everyMs = 500) {
  let busy = false;
  const timer = setInterval(async () => {
    if (busy) return;
    busy = true;
    try {
      for (const [value, label] of serverSecrets(await world.server.state())) world.secrets.set(value, label);
    } catch {
      // A dump missed now is read again at the next turn; the server may be stopping.
    } finally {
      busy = false;
    }
  }, everyMs);
  return () => clearInterval(timer);
}

/**
 * Ends the program of `world[which]` ("host" or "operator"): its page is closed first, so
 * that the lost connection is no page error, then the process is asked to end.
 */
export async function stopSide(world, which) {
  const side = world[which];
  await side.page.close();
  await side.run.stop(5000);
}

/**
 * Starts the program of `which` again on its profile (with `world.hostEnv` or
 * `world.operatorEnv`, and `env` added), or `program` instead of the world's, and makes it
 * `world[which]`; its bridge token goes to the secrets. `problems` takes the page's errors
 * (the world's by default). The operator's page is brought to the front again, as the
 * person at the operator looks at it: the browser paints a page behind another one
 * seldom, if at all.
 */
export async function startSideAgain(world, which, { program = world.paths.program, problems = world.problems, env = {} } = {}) {
  const base = which === "host" ? world.hostEnv : world.operatorEnv;
  const side = await world.rig.startSide(program, which, { env: { ...base, ...env }, profile: world[which].profile, problems });
  world.secrets.set(new URL(side.address).searchParams.get("t"), `${which} bridge token`);
  world[which] = side;
  // Unless the operator is itself about to start again.
  if (!world.operator.page.isClosed()) await world.operator.page.bringToFront();
  return side;
}

/**
 * The X server of the world's display (the host's): the newest live Xvfb that the rig
 * started for it (named on its command line, or printed first when it picked the number
 * itself).
 */
export function xServer(world) {
  const serves = (r) => r.child.spawnargs.includes(world.display) || `:${r.out.stdout[0]?.trim()}` === world.display;
  const run = world.rig.processes.findLast((r) => r.child.spawnfile === "Xvfb" && r.child.exitCode === null &&
                                             r.child.signalCode === null && serves(r));
  assert.ok(run, `no X server process for ${world.display}`);
  return run;
}

/** The lines of every log file of `profile` whose message is `message`. */
export function logLines(profile, message) {
  let files = [];
  try {
    files = readdirSync(profile.logsFolder);
  } catch {
    return [];
  }
  return files.flatMap((name) => readFileSync(join(profile.logsFolder, name), "utf8").split("\n"))
    .filter((line) => line.includes(`"message":${JSON.stringify(message)}`));
}

/** A screenshot of `page` as `<name>.png` in the world's screenshot folder. */
export function shot(world, page, name) {
  return page.screenshot({ path: join(world.paths.shots, `${name}.png`) });
}
