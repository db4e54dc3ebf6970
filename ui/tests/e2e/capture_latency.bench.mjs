// Benchmark of capture-to-paint latency through the real programs: the host runs headless
// on a private X server with the probe window, the operator beside it, both against the
// test signalling server, the operator's main window in headless Chromium; the stream is
// set to 30 frames a second. For each change the probe repaints its region (noting when
// the X server has it) and the operator's page, checking its canvas every animation
// frame, notes when the new colour shows. Changes come one at a time, a random 50–150 ms
// after the previous one showed, so that they fall anywhere in the host's frame interval.
// Prints the median and 95th percentile over the changes, and the share of each stage:
//   pacing + grab   change → the frame's capture time (written by the host in the frame)
//   encode + link   capture time → the message's arrival on the page's channel socket
//                   (JPEG encoding, the sealed channel, the operator's receive thread,
//                   the bridge), with the host's own averages of grab, encode and send
//                   from its stream summaries
//   decode + paint  arrival → the first animation frame that shows the colour
// All times are wall-clock milliseconds on this machine (the probe's clock, the host's
// capture time and the page's performance.timeOrigin + now).
// Usage (from ui/, after building the three targets):
//   node tests/e2e/capture_latency.bench.mjs ../build/ci/app/velmarot \
//     ../build/ci/tools/signal-server/hv-signal-server ../build/ci/tests/hv-x-probe [changes]
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { recordScreenTimings, summary } from "../browser/screen_timing.mjs";
import { captureToPaint } from "./measures.mjs";
import { connectByCode, hostCode, regionPoint, Rig } from "./remote_desktop.mjs";

const [programPath, serverPath, probePath, changesArg] = process.argv.slice(2);
assert.ok(programPath && serverPath && probePath,
          "usage: capture_latency.bench.mjs <velmarot> <hv-signal-server> <hv-x-probe> [changes]");
const CHANGES = Number(changesArg ?? 100);
const WARM_UP = 5;
const FPS = "30";
// The host's stream summaries (averages per frame over a few seconds each).
function streamSummaries(logsFolder) {
  const lines = [];
  let files = [];
  try { files = readdirSync(logsFolder); } catch { return lines; }
  for (const file of files) {
    for (const line of readFileSync(join(logsFolder, file), "utf8").split("\n")) {
      if (line.includes("stream summary")) lines.push(line);
    }
  }
  const field = (line, name) => Number(line.match(new RegExp(`"?${name}"?[=:]\\s*"?([0-9.]+)`))?.[1]);
  return lines.map((line) => ({ capture: field(line, "capture_ms"), encode: field(line, "encode_ms"),
                                send: field(line, "send_ms"), loopFps: field(line, "loop_fps") }));
}

const rig = new Rig();
try {
  await rig.startServer(serverPath);
  const display = await rig.startXvfb();
  const probe = await rig.startProbe(probePath, display);
  await rig.startBrowser();
  await rig.browser.context.addInitScript(recordScreenTimings);
  const host = await rig.startSide(programPath, "host", { env: { DISPLAY: display } });
  const operator = await rig.startSide(programPath, "operator");
  const page = operator.page;
  const code = await hostCode(host, operator);
  await connectByCode(operator, host, code);
  const set = await operator.invoke("set_capture_settings", { resolution: "automatic", fps: FPS, monitor: "primary" });
  assert.ok(!set.error, `capture settings refused: ${JSON.stringify(set.error)}`);

  const { canvas } = await regionPoint(page, probe.region);
  const stages = await captureToPaint(page, probe, { changes: CHANGES, warmUp: WARM_UP });
  const { decodes } = await page.evaluate(() => window.__screenTimings);
  const hostFigures = streamSummaries(host.profile.logsFolder);
  const mean = (key) => {
    const values = hostFigures.map((f) => f[key]).filter(Number.isFinite);
    return values.length ? Number((values.reduce((a, b) => a + b, 0) / values.length).toFixed(1)) : null;
  };
  const result = {
    changes: stages.length,
    canvas: `${canvas.width}×${canvas.height}`,
    fps: Number(FPS),
    captureToPaintMs: summary(stages.map((s) => s.total)),
    pacingAndGrabMs: summary(stages.map((s) => s.pacing)),
    encodeAndLinkMs: summary(stages.map((s) => s.transport)),
    decodeAndPaintMs: summary(stages.map((s) => s.paint)),
    pictureDecodeMs: summary(decodes),
    frameBytes: summary(stages.map((s) => s.bytes)),
    tileFrames: stages.filter((s) => s.kind === "HVT2").length,
    hostAveragesMs: { grab: mean("capture"), encode: mean("encode"), send: mean("send"), loopFps: mean("loopFps"),
                      summaries: hostFigures.length },
  };
  const shares = { "pacing + grab": result.pacingAndGrabMs.median, "encode + link": result.encodeAndLinkMs.median,
                   "decode + paint": result.decodeAndPaintMs.median };
  result.dominant = Object.entries(shares).sort((a, b) => b[1] - a[1])[0][0];
  console.log(JSON.stringify(result, null, 2));
} finally {
  await rig.close();
}
