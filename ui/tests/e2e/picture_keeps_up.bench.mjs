// Benchmark of the operator's picture through both programs: the host on a private X
// server with the probe window, the operator's page in headless Chromium (software
// rendering). The probe redraws its whole 1280 × 720 screen (a moving gradient with noise;
// its top-left block in a colour that names the scene) at a steady pace; the page notes,
// every animation frame, which scene its canvas shows. Figures:
//   shownAt10, shownAt30   scenes the page showed / scenes made, at 10 and 30 a second
//                          (with the screen messages that reached the page's socket, the
//                          pictures it painted and the full frames it decoded, a second)
//   staleTilesAt30         tiles that differ from the host's screen once it stood still
//   pageCpu                cores the browser used at 10 a second: all its processes, and by kind
//                          (the page's own renderer is "renderer"; the host's page is idle)
//   firstPaintAgeMs        page paused 5 s during the changes, then resumed: how old the
//                          scene of its first picture was when it showed
//   matchMs                from resuming until the canvas shows the last scene made
//   loadAverage            the machine's load (1, 5 and 15 minutes) when the run ended
// With `--busy CORES` (e.g. `--busy 6,7`) the browser runs on those cores only, beside four
// busy loops pinned to the same cores that the benchmark starts and stops itself: the
// operator's page on a busy machine.
// Usage (from ui/): node tests/e2e/picture_keeps_up.bench.mjs [--busy CORES] <velmarot> <hv-signal-server> <hv-x-probe>
import assert from "node:assert/strict";
import { chmodSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { chromiumPath } from "../browser/chromium.mjs";
import { countPaints, recordScreenTimings } from "../browser/screen_timing.mjs";
import { treeCpuSeconds } from "./measures.mjs";
import { startProcess } from "./processes.mjs";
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
 * Reading the canvas every animation frame costs the page about a tenth of a core, and
 * asking for every animation frame costs it more, so while the page's CPU is measured the
 * watcher stops (`window.__pauseMarks()`) until `window.__resumeMarks()`.
 */
function watchMark() {
  const seen = [];
  window.__marks = seen;
  let last = null;
  let paused = false;
  let running = true;
  window.__pauseMarks = () => {
    paused = true;
  };
  window.__resumeMarks = () => {
    paused = false;
    if (running) return;
    running = true;
    requestAnimationFrame(watch);
  };
  const watch = () => {
    if (paused) {
      running = false;
      return;
    }
    const canvas = document.querySelector("#screenSlot canvas.session-frame");
    if (canvas && canvas.width > 16) {
      const px = canvas.getContext("2d").getImageData(4, 4, 1, 1).data;
      const rgb = [px[0], px[1], px[2]];
      if (!last || rgb.some((v, i) => Math.abs(v - last[i]) > 6)) {
        seen.push({ t: performance.timeOrigin + performance.now(), at: performance.now(), rgb });
        last = rgb;
      }
    }
    requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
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

/** Cores used between two readings of `treeCpuSeconds`, by kind, over `wallSeconds`. */
function coresUsed(before, after, wallSeconds) {
  return Object.fromEntries(Object.keys(after).map((k) => [k, Number((((after[k] ?? 0) - (before[k] ?? 0)) / wallSeconds).toFixed(2))]));
}

const rig = new Rig();
try {
  await rig.startServer(serverPath);
  const display = await rig.startXvfb();
  const probe = await rig.startProbe(probePath, display);
  let browserOptions;
  if (busyCores) {
    // The browser and every process it starts run on the busy cores only.
    const wrapper = join(rig.profile("hv-e2e-busy-").root, "chromium");
    writeFileSync(wrapper, `#!/bin/sh\nexec taskset -c ${busyCores} ${chromiumPath} "$@"\n`);
    chmodSync(wrapper, 0o755);
    browserOptions = { executablePath: wrapper };
    for (let i = 0; i < BUSY_LOOPS; i++) {
      rig.track(startProcess("taskset", ["-c", busyCores, "sh", "-c", "while :; do :; done"], { ...process.env }));
    }
  }
  const browser = await rig.startBrowser(browserOptions);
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
  const shownShare = async ([first, last]) => {
    await new Promise((r) => setTimeout(r, 1000));  // the last scenes arrive
    const shown = new Set();
    for (const m of await marks()) {
      const n = sceneOf(m.rgb, made, m.t);
      if (n !== null && n >= first && n <= last) shown.add(n);
    }
    return shown.size / (last - first + 1);
  };

  await changing(10, 2);  // warm up: the stream settles
  // Screen messages reaching the page's socket and pictures it painted, a second, over a phase.
  const counts = () => page.evaluate(() => [window.__screenTimings.arrivals.length, window.__paints.length, window.__bitmapCalls]);
  const rates = (before, after, seconds) => after.map((v, i) => Number(((v - before[i]) / seconds).toFixed(1)));
  const wallBefore = Date.now();
  let countsBefore = await counts();
  const at10 = await changing(10, SECONDS);
  const [arrivalsAt10, paintsAt10, decodesAt10] = rates(countsBefore, await counts(), (Date.now() - wallBefore) / 1000);
  const shownAt10 = await shownShare(at10);
  await page.evaluate(() => window.__pauseMarks());
  const cpuBefore = treeCpuSeconds(browser.profile);
  const cpuWall = Date.now();
  await changing(10, SECONDS);
  const pageCpu = coresUsed(cpuBefore, treeCpuSeconds(browser.profile), (Date.now() - cpuWall) / 1000);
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
    shownAt30: Number(shownAt30.toFixed(2)),
    arrivalsAt30,
    paintsAt30,
    decodesAt30,
    staleTilesAt30: staleTiles,
    pageCpu,
    firstPaintAgeMs: firstShown ? Math.round(firstShown.t - made.get(firstScene)) : null,
    firstPaintScenesBehind: firstScene === null ? null : lastScene - firstScene,
    matchMs: matched ? Math.round(matched.t - resumedAt) : null,
    busyCores,
    loadAverage: loadavg().map((v) => Number(v.toFixed(1))),
  }));
} finally {
  await rig.close();
}
