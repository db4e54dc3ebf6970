// Benchmark of the operator's picture through both programs: the host on a private X
// server with the probe window, the operator's page in headless Chromium (software
// rendering). The probe redraws its whole 1280 × 720 screen (a moving gradient with noise;
// its top-left block in a colour that names the scene) at a steady pace; the page notes,
// in the animation frame after each picture it draws, which scene its canvas shows. Figures:
//   shownAt10, shownAt30   scenes the page showed / scenes made, at 10 and 30 a second
//                          (with the screen messages that reached the page's socket, the
//                          pictures it painted and the full frames it decoded, a second)
//   canvasLooksAt10        animation frames a second in which the canvas was read
//   missedAt10             where the scenes made at 10 a second went (see whereScenesWent)
//   staleTilesAt30         tiles that differ from the host's screen once it stood still
//   pageCpu                cores the browser used at 10 a second: all its processes, and by kind
//                          (the page's own renderer is "renderer"; the host's page is idle)
//   rendererThreads        the same for the page processes' threads, by thread name
//   firstPaintAgeMs        page paused 5 s during the changes, then resumed: how old the
//                          scene of its first picture was when it showed
//   matchMs                from resuming until the canvas shows the last scene made
//   phaseAt10, hostSummaries  when the 10-a-second phase began (UTC) and the host's stream
//                          summaries: time, frame rounds a second, aimed frame rate, quality
//   loadAverage            the machine's load (1, 5 and 15 minutes) when the run ended
// With `--busy CORES` (e.g. `--busy 6,7`) the browser runs on those cores only, beside four
// busy loops pinned to the same cores in the browser's session, that the benchmark starts
// and stops itself: the operator's page on a busy machine.
// Usage (from ui/): node tests/e2e/picture_keeps_up.bench.mjs [--busy CORES] <velmarot> <hv-signal-server> <hv-x-probe>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { chromiumPath } from "../browser/chromium.mjs";
import { countPaints, recordScreenTimings } from "../browser/screen_timing.mjs";
import { treeCpuSeconds } from "./measures.mjs";
import { canvasPixels, connectByCode, hostCode, readPpm, resize, Rig } from "./remote_desktop.mjs";

const { values: flags, positionals } = parseArgs({ options: { busy: { type: "string" } }, allowPositionals: true });
const [programPath, serverPath, probePath] = positionals;
assert.ok(programPath && serverPath && probePath,
          "usage: picture_keeps_up.bench.mjs [--busy CORES] <velmarot> <hv-signal-server> <hv-x-probe>");
const busyCores = flags.busy ?? null;
assert.ok(busyCores === null || /^\d+(,\d+)*$/.test(busyCores), "--busy takes a list of cores such as 6,7");
const SECONDS = 10;
const BUSY_LOOPS = 4;

/** The probe's colour of scene n's mark block (see scene_mark in tests/x_probe.cpp). */
const mark = (n) => [40 + ((n * 47) % 176), 40 + ((n * 89) % 176), 40 + ((n * 23) % 176)];

/**
 * Init script: notes each change of the canvas's mark colour with its time (wall-clock ms).
 * The canvas is read in the animation frame that follows each drawing on it, the frame that
 * shows it: a picture drawn over before then never showed. Reading the canvas in every
 * animation frame instead, or asking for every frame, costs the page about a tenth of a
 * core, taken from the page being measured. While the page's CPU is measured the watcher
 * stops (`window.__pauseMarks()`) until `window.__resumeMarks()`.
 */
function watchMark() {
  const seen = [];
  window.__marks = seen;
  let last = null;
  let paused = false;
  let asked = false;
  const look = () => {
    asked = false;
    if (paused) return;
    window.__trace?.samples.push(performance.timeOrigin + performance.now());
    const canvas = document.querySelector("#screenSlot canvas.session-frame");
    if (canvas && canvas.width > 16) {
      const px = canvas.getContext("2d").getImageData(4, 4, 1, 1).data;
      const rgb = [px[0], px[1], px[2]];
      if (!last || rgb.some((v, i) => Math.abs(v - last[i]) > 6)) {
        seen.push({ t: performance.timeOrigin + performance.now(), at: performance.now(), rgb });
        last = rgb;
      }
    }
  };
  const drawn = () => {
    if (asked || paused) return;
    asked = true;
    requestAnimationFrame(look);
  };
  window.__pauseMarks = () => {
    paused = true;
  };
  window.__resumeMarks = () => {
    paused = false;
    drawn();
  };
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    if (this.canvas.classList.contains("session-frame")) drawn();
    return drawImage.apply(this, args);
  };
}

/**
 * Init script: the path of each full frame through the page, to tell where scenes that
 * never showed were lost. `window.__trace` gets `messages` (each HVF2/HVT2 reaching the
 * page's sockets: arrival `t`, host `capture` time, `kind`, and for a full frame its JPEG
 * length `jpeg`), `notes` (when the back end said it kept pictures back), `decodes` (each
 * JPEG handed to createImageBitmap: `t` and its length `jpeg`), `draws` (each decoded full
 * frame drawn on the session's canvas: `t`, `jpeg`) and `samples` (the time of each
 * animation frame in which the mark watcher read the canvas).
 * Times are wall-clock ms; a full frame is known along the way by its JPEG's length.
 */
function traceScenes() {
  const trace = { messages: [], notes: [], decodes: [], draws: [], samples: [] };
  window.__trace = trace;
  const now = () => performance.timeOrigin + performance.now();
  const sizes = new WeakMap();
  const decode = window.createImageBitmap;
  window.createImageBitmap = function (source, ...rest) {
    const jpeg = source instanceof Blob ? source.size : null;
    if (jpeg !== null) trace.decodes.push({ t: now(), jpeg });
    return decode.call(this, source, ...rest).then((bitmap) => {
      if (jpeg !== null) sizes.set(bitmap, jpeg);
      return bitmap;
    });
  };
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
    if (sizes.has(image) && this.canvas.classList.contains("session-frame")) trace.draws.push({ t: now(), jpeg: sizes.get(image) });
    return drawImage.call(this, image, ...rest);
  };
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (e) => {
        if (e.data === "kept") trace.notes.push(now());
        if (!(e.data instanceof ArrayBuffer) || e.data.byteLength < 22) return;
        const kind = String.fromCharCode(...new Uint8Array(e.data, 0, 4));
        if (kind !== "HVF2" && kind !== "HVT2") return;
        const head = new DataView(e.data);
        trace.messages.push({ t: now(), kind, capture: Number(head.getBigUint64(kind === "HVF2" ? 10 : 12)),
                              jpeg: kind === "HVF2" ? head.getUint32(18) : null });
      });
    }
  };
}

/**
 * Where the scenes first..last went, from the page's trace and the scenes the watcher saw:
 *   shown            the watcher saw its mark
 *   keptBack         no screen message of it reached the page, while the page's back end
 *                    kept pictures back for it (merged under newer ones)
 *   notSent          no screen message of it reached the page otherwise (the host did not
 *                    grab it before the next scene, or did not send it)
 *   tilesOnly        only tile messages carried it (not followed further)
 *   notDecoded       its full frame reached the page but was merged away before decoding
 *   notDrawn         its full frame was decoded but dropped (a newer one was drawn first)
 *   drawnNotSampled  drawn, but drawn over before the watcher's next look at the canvas
 *   drawnNotSeen     drawn and looked at, yet its mark was not recognised
 * with `lateMs`, the median from a shown scene being made to its full frame's arrival.
 */
function whereScenesWent(trace, made, shownScenes, [first, last]) {
  const out = { shown: 0, keptBack: 0, notSent: 0, tilesOnly: 0, notDecoded: 0, notDrawn: 0, drawnNotSampled: 0, drawnNotSeen: 0 };
  const late = [];
  // A grab may start a few ms before the probe hears that the X server has its scene.
  const SLACK = 10;
  for (let n = first; n <= last; n++) {
    const from = made.get(n) - SLACK;
    const to = (made.get(n + 1) ?? made.get(n) + 100) - SLACK;
    const carried = trace.messages.filter((m) => m.capture >= from && m.capture < to);
    const full = carried.find((m) => m.kind === "HVF2");
    if (shownScenes.has(n)) {
      out.shown++;
      if (full) late.push(full.t - made.get(n));
      continue;
    }
    if (carried.length === 0) {
      // Kept back: from the back end's note until the next message it delivers, some time
      // between the scene being made and the next one.
      const kept = trace.notes.some((t) => {
        const delivered = trace.messages.find((m) => m.t > t)?.t ?? Infinity;
        return t < to + SLACK && delivered > from + SLACK;
      });
      out[kept ? "keptBack" : "notSent"]++;
      continue;
    }
    if (!full) {
      out.tilesOnly++;
      continue;
    }
    const decoded = trace.decodes.some((d) => d.jpeg === full.jpeg && d.t >= full.t);
    const drawn = trace.draws.find((d) => d.jpeg === full.jpeg && d.t >= full.t);
    if (!decoded) out.notDecoded++;
    else if (!drawn) out.notDrawn++;
    else {
      const nextDraw = trace.draws.find((d) => d.t > drawn.t);
      const look = trace.samples.find((t) => t >= drawn.t);
      out[look === undefined || (nextDraw && nextDraw.t <= look) ? "drawnNotSampled" : "drawnNotSeen"]++;
    }
  }
  late.sort((a, b) => a - b);
  return { ...out, lateMs: late.length ? Math.round(late[Math.floor(late.length / 2)]) : null };
}

/**
 * The scene among `made` (n → time made) whose mark is nearest to `rgb`, when near enough;
 * only scenes made in the ten seconds before `seen` count (with a second's slack: the
 * page's clock runs from its own start and may drift from the probe's), since the marks'
 * colours repeat every 176 scenes.
 */
function sceneOf(rgb, made, seen) {
  let best = null;
  let bestDistance = 40;
  for (const [n, t] of made) {
    if (t > seen + 1000 || t < seen - 10000) continue;
    const d = mark(n).reduce((sum, v, i) => sum + Math.abs(v - rgb[i]), 0);
    if (d < bestDistance || (d === bestDistance && best !== null && n > best)) {
      best = n;
      bestDistance = d;
    }
  }
  return best;
}

/**
 * The host's stream summaries (one each 10 s) from its network log: the time written (UTC),
 * frame rounds a second, the frame rate it aimed at and the JPEG quality.
 */
function streamSummaries(profileRoot) {
  const rows = [];
  for (const name of readdirSync(profileRoot, { recursive: true })) {
    if (!name.endsWith("network.log")) continue;
    for (const line of readFileSync(join(profileRoot, name), "utf8").split("\n")) {
      if (!line.includes("stream summary")) continue;
      try {
        const { timestamp, fields } = JSON.parse(line);
        rows.push([timestamp.slice(11, 19), Number(fields.loop_fps), fields.target_fps, fields.quality]);
      } catch {
        // not a summary line
      }
    }
  }
  return rows;
}

/**
 * CPU seconds used so far by the threads of the browser's page processes (`--type=renderer`
 * under a command line holding `marker`), summed by thread name.
 */
function rendererThreadSeconds(marker) {
  const ticks = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim()) || 100;
  const seconds = {};
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (!cmd.includes(marker) || !cmd.includes("--type=renderer")) continue;
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
        const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")).replace(/\d+$/, "");
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        seconds[name] = (seconds[name] ?? 0) + (Number(fields[11]) + Number(fields[12])) / ticks;
      }
    } catch {
      // The process or thread ended meanwhile.
    }
  }
  return seconds;
}

/** Cores used between two readings of `treeCpuSeconds`, by kind, over `wallSeconds`. */
function coresUsed(before, after, wallSeconds) {
  return Object.fromEntries(Object.keys(after).map((k) => [k, Number((((after[k] ?? 0) - (before[k] ?? 0)) / wallSeconds).toFixed(2))]));
}

/** Ends the busy loops whose process numbers the browser's launch wrote to `file`. */
function stopBusyLoops(file) {
  if (!file || !existsSync(file)) return;
  for (const pid of readFileSync(file, "utf8").split("\n").filter(Boolean)) {
    try {
      process.kill(Number(pid), "SIGKILL");
    } catch {
      // already gone
    }
  }
}

const rig = new Rig();
let busyLoopsFile = null;
try {
  await rig.startServer(serverPath);
  const display = await rig.startXvfb();
  const probe = await rig.startProbe(probePath, display);
  let browserOptions;
  if (busyCores) {
    // The browser and every process it starts run on the busy cores only, and the busy
    // loops start from the browser's own launch, so that they share its session. The
    // kernel shares a core evenly between sessions (automatic grouping) before it shares
    // it between processes: loops started each in a session of their own would leave the
    // browser a fifth of its cores, not its place beside four programs.
    const folder = rig.profile("hv-e2e-busy-").root;
    const wrapper = join(folder, "chromium");
    busyLoopsFile = join(folder, "loops");
    writeFileSync(wrapper, [
      "#!/bin/sh",
      // Each loop is left to init by a subshell that ends at once, so that it is not counted
      // as one of the browser's processes.
      `for i in $(seq ${BUSY_LOOPS}); do (taskset -c ${busyCores} sh -c 'while :; do :; done' </dev/null >/dev/null 2>&1 & echo $! >>${busyLoopsFile}); done`,
      `exec taskset -c ${busyCores} ${chromiumPath} "$@"`, ""].join("\n"));
    chmodSync(wrapper, 0o755);
    browserOptions = { executablePath: wrapper };
  }
  const browser = await rig.startBrowser(browserOptions);
  await browser.context.addInitScript(traceScenes);
  await browser.context.addInitScript(watchMark);
  await browser.context.addInitScript(recordScreenTimings);
  await browser.context.addInitScript(countPaints);
  const host = await rig.startSide(programPath, "host", { env: { DISPLAY: display } });
  const operator = await rig.startSide(programPath, "operator");
  const page = operator.page;
  await connectByCode(operator, host, await hostCode(host, operator));

  const made = new Map();
  let scene = 0;
  const nextScene = async () => {
    scene += 1;
    const from = probe.run.out.stdout.length;
    probe.run.send(`scene ${scene}`);
    const line = await probe.run.waitFor("stdout", new RegExp(`^scene ${scene} `), 10000, from);
    made.set(scene, Number(line.trim().split(" ")[2]));
  };
  /** Changes at `perSecond` for `seconds`, each on its own time slot. */
  const changing = async (perSecond, seconds) => {
    const start = Date.now();
    const first = scene + 1;
    for (let i = 0; i < perSecond * seconds; i++) {
      const due = start + (i * 1000) / perSecond;
      if (due > Date.now()) await new Promise((r) => setTimeout(r, due - Date.now()));
      await nextScene();
    }
    return [first, scene];
  };
  const marks = () => page.evaluate(() => window.__marks.slice());
  const shownScenes = async ([first, last]) => {
    await new Promise((r) => setTimeout(r, 1000));  // the last scenes arrive
    const shown = new Set();
    for (const m of await marks()) {
      const n = sceneOf(m.rgb, made, m.t);
      if (n !== null && n >= first && n <= last) shown.add(n);
    }
    return shown;
  };
  const shownShare = async (range) => (await shownScenes(range)).size / (range[1] - range[0] + 1);

  await changing(10, 2);  // warm up: the stream settles
  // Screen messages reaching the page's socket and pictures it painted, a second, over a phase.
  const counts = () => page.evaluate(() => [window.__screenTimings.arrivals.length, window.__paints.length, window.__bitmapCalls]);
  const rates = (before, after, seconds) => after.map((v, i) => Number(((v - before[i]) / seconds).toFixed(1)));
  const wallBefore = Date.now();
  const phaseAt10 = new Date(wallBefore).toISOString().slice(11, 19);
  let countsBefore = await counts();
  const at10 = await changing(10, SECONDS);
  const [arrivalsAt10, paintsAt10, decodesAt10] = rates(countsBefore, await counts(), (Date.now() - wallBefore) / 1000);
  const shownSetAt10 = await shownScenes(at10);
  const shownAt10 = shownSetAt10.size / (at10[1] - at10[0] + 1);
  const trace10 = await page.evaluate(() => window.__trace);
  const missedAt10 = whereScenesWent(trace10, made, shownSetAt10, at10);
  const inPhase = (t) => t >= wallBefore && t <= wallBefore + SECONDS * 1000;
  const canvasLooksAt10 = Number((trace10.samples.filter(inPhase).length / SECONDS).toFixed(1));
  await page.evaluate(() => window.__pauseMarks());
  const cpuBefore = treeCpuSeconds(browser.profile);
  const threadsBefore = rendererThreadSeconds(browser.profile);
  const cpuWall = Date.now();
  await changing(10, SECONDS);
  const pageCpu = coresUsed(cpuBefore, treeCpuSeconds(browser.profile), (Date.now() - cpuWall) / 1000);
  const rendererThreads = Object.fromEntries(Object.entries(coresUsed(threadsBefore, rendererThreadSeconds(browser.profile), (Date.now() - cpuWall) / 1000))
    .filter(([, v]) => v >= 0.01).sort((a, b) => b[1] - a[1]));
  await page.evaluate(() => window.__resumeMarks());
  countsBefore = await counts();
  const wall30 = Date.now();
  const at30 = await changing(30, SECONDS);
  const [arrivalsAt30, paintsAt30, decodesAt30] = rates(countsBefore, await counts(), (Date.now() - wall30) / 1000);
  const shownAt30 = await shownShare(at30);
  const grabPath = join(rig.profile("hv-e2e-grab-").root, "host.ppm");
  let from = probe.run.out.stdout.length;
  probe.run.send(`grab ${grabPath}`);
  await probe.run.waitFor("stdout", /^grabbed /, 10000, from);
  const hostScreen = readPpm(grabPath);
  await new Promise((r) => setTimeout(r, 2000));  // the host's last pictures and refinements arrive
  const canvas = await canvasPixels(page);
  const expected = resize(hostScreen, canvas.width, canvas.height);
  let staleTiles = 0;
  for (let ty = 0; ty < canvas.height; ty += 64) {
    for (let tx = 0; tx < canvas.width; tx += 64) {
      let sum = 0;
      let n = 0;
      for (let y = ty; y < Math.min(ty + 64, canvas.height); y++) {
        for (let x = tx; x < Math.min(tx + 64, canvas.width); x++) {
          const i = (y * canvas.width + x) * 3;
          for (let c = 0; c < 3; c++) sum += Math.abs(canvas.rgb[i + c] - expected.rgb[i + c]);
          n += 3;
        }
      }
      if (sum / n > 12) staleTiles++;
    }
  }

  // The page stops for 5 s during the changes, then goes on; the changes stop as it resumes.
  await changing(10, 2);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Debugger.enable");
  const pausedAt = await page.evaluate(() => performance.now());
  const paused = new Promise((resolve) => cdp.once("Debugger.paused", resolve));
  await cdp.send("Debugger.pause");
  await paused;
  await changing(10, 5);
  const lastScene = scene;
  const resumedAt = Date.now();
  await cdp.send("Debugger.resume");
  from = probe.run.out.stdout.length;
  // Only marks noted since the pause count: the marks' colours repeat every 176 scenes.
  await page.waitForFunction(([rgb, since]) => window.__marks.some((m) => m.at > since && m.rgb.every((v, i) => Math.abs(v - rgb[i]) <= 12)),
                             [mark(lastScene), pausedAt], { timeout: 30000, polling: 50 });
  const after = (await marks()).filter((m) => m.at > pausedAt);
  // The first picture painted after resuming (the page paints nothing while paused), as the
  // canvas showed it at the next animation frame.
  // The paused page paints nothing for five seconds: the first paint after that gap.
  const firstPaint = await page.evaluate((t) => window.__paints.find((p, i) => p.at > t && i > 0 &&
                                                                    p.at - window.__paints[i - 1].at > 3000), pausedAt);
  const firstShown = firstPaint && (await marks()).find((m) => m.at >= firstPaint.at && sceneOf(m.rgb, made, m.t) !== null);
  const firstScene = firstShown ? sceneOf(firstShown.rgb, made, firstShown.t) : null;
  const matched = after.find((m) => sceneOf(m.rgb, made, m.t) === lastScene);
  console.log(JSON.stringify({
    seconds: SECONDS,
    shownAt10: Number(shownAt10.toFixed(2)),
    arrivalsAt10,
    paintsAt10,
    decodesAt10,
    canvasLooksAt10,
    missedAt10,
    shownAt30: Number(shownAt30.toFixed(2)),
    arrivalsAt30,
    paintsAt30,
    decodesAt30,
    staleTilesAt30: staleTiles,
    pageCpu,
    rendererThreads,
    firstPaintAgeMs: firstShown ? Math.round(firstShown.t - made.get(firstScene)) : null,
    firstPaintScenesBehind: firstScene === null ? null : lastScene - firstScene,
    matchMs: matched ? Math.round(matched.t - resumedAt) : null,
    phaseAt10,
    hostSummaries: streamSummaries(host.profile.root),
    busyCores,
    loadAverage: loadavg().map((v) => Number(v.toFixed(1))),
  }));
} finally {
  stopBusyLoops(busyLoopsFile);
  await rig.close();
}
