// Measures of the running programs, shared by the benchmarks and the whole-system figures:
// capture-to-paint latency of the probe's region changes as the operator's page shows
// them, and a process's CPU time and resident memory from /proc.
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { watchCanvas } from "../browser/screen_timing.mjs";
import { PROBE_COLOURS, regionPoint } from "./remote_desktop.mjs";

/**
 * Capture-to-paint latency through both programs: the probe repaints its region with a
 * new colour (`change n`, noting when the X server has it) and the operator's `page`
 * notes the first animation frame whose canvas shows it. Changes come one at a time, a
 * random 50–150 ms after the previous one showed, so that they fall anywhere in the
 * host's frame interval; the first `warmUp` are not counted. Answers one row per counted
 * change: `total` ms from change to paint and, when the page records its screen messages
 * (the `recordScreenTimings` init script), the stages of the frame that carried it:
 *   pacing      change → the frame's capture time (written by the host in the frame)
 *   transport   capture time → the message's arrival on the page's channel socket
 *   paint       arrival → the first animation frame that shows the colour
 * with the frame's `bytes` and `kind`. Times are wall-clock milliseconds of this machine.
 */
export async function captureToPaint(page, probe, { changes, warmUp = 5 }) {
  if (!(await page.evaluate(() => "__bench" in window))) await page.evaluate(watchCanvas);
  await page.evaluate(() => { window.__bench.seen = {}; });
  const { x, y } = await regionPoint(page, probe.region);
  const rows = [];
  for (let i = 0; i < warmUp + changes; i++) {
    const n = i + 1;
    await page.evaluate(([expect]) => { window.__bench.expect = expect; },
                        [{ n, rgb: PROBE_COLOURS[n % PROBE_COLOURS.length], x, y }]);
    const from = probe.run.out.stdout.length;
    probe.run.send(`change ${n}`);
    const changedAt = Number((await probe.run.waitFor("stdout", new RegExp(`^changed ${n} `), 5000, from)).split(" ")[2]);
    await page.waitForFunction((k) => window.__bench.seen[k] !== undefined, n, { timeout: 10000, polling: 10 });
    if (i >= warmUp) rows.push({ n, changedAt });
    await new Promise((r) => setTimeout(r, 50 + Math.random() * 100));
  }
  const { seen } = await page.evaluate(() => window.__bench);
  const arrivals = await page.evaluate(() => window.__screenTimings?.arrivals ?? null);
  return rows.map(({ n, changedAt }) => {
    const shown = seen[n];
    // The first frame grabbed after the change (capture times are whole milliseconds).
    const frame = arrivals?.find((a) => a.capture >= Math.floor(changedAt) && a.t <= shown);
    return {
      total: shown - changedAt,
      pacing: frame ? frame.capture - changedAt : NaN,
      transport: frame ? frame.t - frame.capture : NaN,
      paint: frame ? shown - frame.t : NaN,
      bytes: frame?.bytes ?? NaN,
      kind: frame?.kind,
    };
  });
}

let ticksPerSecond = null;

/** The kernel's clock ticks a second, in which /proc counts CPU time. */
function clockTicks() {
  ticksPerSecond ??= Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim()) || 100;
  return ticksPerSecond;
}

/** The fields of /proc/<pid>/stat after the command name (the state is field 0). */
function statFields(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
}

/** CPU seconds (user and system) that process `pid` has used so far. */
export function cpuSeconds(pid) {
  const fields = statFields(pid);
  return (Number(fields[11]) + Number(fields[12])) / clockTicks();
}

/**
 * CPU seconds used so far by each thread of process `pid` (the scheduler's own count, in
 * nanoseconds), by thread name: threads of one name added up, threads that have ended
 * not counted.
 */
export function threadCpuSeconds(pid) {
  const seconds = {};
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim();
      const ran = Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, "utf8").split(" ")[0]) / 1e9;
      seconds[name] = (seconds[name] ?? 0) + ran;
    } catch {
      // The thread ended meanwhile.
    }
  }
  return seconds;
}

/** The resident memory of process `pid` in bytes. */
export function residentBytes(pid) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
  return Number(line?.match(/(\d+)\s*kB/)?.[1] ?? NaN) * 1024;
}

/** The names of process `pid`'s threads; those that end while they are read are left out. */
export function threadNames(pid) {
  return readdirSync(`/proc/${pid}/task`).flatMap((tid) => {
    try {
      return [readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim()];
    } catch {
      return [];
    }
  });
}

/**
 * CPU seconds used so far by every process under the one whose command line holds
 * `marker` (a browser: its root and all its helpers, found by their profile folder), in
 * `all` and by kind of process (a browser helper's `--type=`, e.g. `renderer` for the pages
 * and their workers, `gpu-process` for compositing; `browser` for the rest).
 */
export function treeCpuSeconds(marker) {
  const stats = new Map();
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const fields = statFields(pid);
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8");
      const kind = cmd.match(/--type=([a-z-]+)/)?.[1] ?? "browser";
      stats.set(Number(pid), { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]), root: cmd.includes(marker), kind });
    } catch {
      // The process ended meanwhile.
    }
  }
  const inside = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 20; p = stats.get(p)?.ppid ?? 0, hops++) if (stats.get(p)?.root) return true;
    return false;
  };
  const seconds = { all: 0 };
  for (const [pid, s] of stats) {
    if (!inside(pid)) continue;
    seconds[s.kind] = (seconds[s.kind] ?? 0) + s.ticks / clockTicks();
    seconds.all += s.ticks / clockTicks();
  }
  return seconds;
}
