// Benchmark of what a session costs the host while nothing happens: the host runs headless
// on a private X server (1920×1080 unless --size says otherwise) with nothing on it that
// moves, the operator beside it, both against the test signalling server, the operator's
// main window in headless Chromium. Once the session is open and the screen has stood
// still for a few seconds, it measures over the given seconds (default 20) the CPU of the
// host program's process (and of each of its threads) and of its X server, as % of one
// core, and counts the screen messages the operator's page received meanwhile. With
// --pulse the host has a private PulseAudio server with an idle null sink, so its sound
// capture runs; the sound server's own CPU is printed beside. Without it the host finds no
// sound server. Prints JSON with the machine's load average before and after.
// Usage (from ui/, after building the two targets; pin it, e.g. under taskset):
//   node tests/e2e/still_session_cost.bench.mjs ../build/ci/app/velmarot \
//     ../build/ci/tools/signal-server/hv-signal-server [--pulse] [--size 3840x2160] [--seconds 20]
import assert from "node:assert/strict";
import { loadavg } from "node:os";
import { parseArgs } from "node:util";
import { recordScreenTimings } from "../browser/screen_timing.mjs";
import { cpuSeconds, threadCpuSeconds } from "./measures.mjs";
import { connectByCode, hostCode, Rig } from "./remote_desktop.mjs";

const { values: options, positionals } = parseArgs({
  allowPositionals: true,
  options: { pulse: { type: "boolean", default: false }, size: { type: "string", default: "1920x1080" },
             seconds: { type: "string", default: "20" } },
});
const [programPath, serverPath] = positionals;
assert.ok(programPath && serverPath,
          "usage: still_session_cost.bench.mjs <velmarot> <hv-signal-server> [--pulse] [--size WxH] [--seconds N]");
const [width, height] = options.size.split("x").map(Number);
assert.ok(width > 0 && height > 0, `--size ${options.size} is not WIDTHxHEIGHT`);
const SECONDS = Number(options.seconds);
// After the first picture: refinements of the first frame and the page's start settle.
const SETTLE_MS = 5000;

const percent = (seconds) => Number(((100 * seconds) / SECONDS).toFixed(2));
const load = () => loadavg().map((v) => Number(v.toFixed(2)));

const rig = new Rig();
try {
  await rig.startServer(serverPath);
  const display = await rig.startXvfb({ width, height });
  const xServer = rig.xServers.get(display);
  let pulse = null;
  if (options.pulse) {
    pulse = await rig.startPulse();
    assert.ok(!pulse.skipped, `no sound server: ${pulse.skipped}`);
  }
  await rig.startBrowser();
  await rig.browser.context.addInitScript(recordScreenTimings);
  const host = await rig.startSide(programPath, "host", { env: { DISPLAY: display, ...(pulse?.env ?? {}) } });
  const operator = await rig.startSide(programPath, "operator");
  await connectByCode(operator, host, await hostCode(host, operator));
  await new Promise((r) => setTimeout(r, SETTLE_MS));

  const pids = { host: host.run.child.pid, xServer: xServer.child.pid, pulse: pulse?.run.child.pid };
  const cpu = () => ({ host: cpuSeconds(pids.host), xServer: cpuSeconds(pids.xServer),
                       pulse: pids.pulse ? cpuSeconds(pids.pulse) : 0, threads: threadCpuSeconds(pids.host) });
  const arrivals = () => operator.page.evaluate(() => window.__screenTimings.arrivals.length);
  const loadBefore = load();
  const messagesBefore = await arrivals();
  const before = cpu();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const after = cpu();
  const messages = (await arrivals()) - messagesBefore;

  const threads = Object.fromEntries(Object.entries(after.threads)
    .map(([name, s]) => [name, percent(s - (before.threads[name] ?? 0))])
    .filter(([, p]) => p > 0)
    .sort((a, b) => b[1] - a[1]));
  const result = {
    screen: `${width}x${height}`,
    soundServer: Boolean(pulse),
    seconds: SECONDS,
    hostPercent: percent(after.host - before.host),
    xServerPercent: percent(after.xServer - before.xServer),
    hostAndXServerPercent: percent(after.host - before.host + after.xServer - before.xServer),
    ...(pulse ? { soundServerPercent: percent(after.pulse - before.pulse) } : {}),
    hostThreadsPercent: threads,
    screenMessages: messages,
    loadBefore,
    loadAfter: load(),
  };
  console.log(JSON.stringify(result, null, 2));
} catch (error) {
  rig.printLogTails();
  throw error;
} finally {
  await rig.close();
}
