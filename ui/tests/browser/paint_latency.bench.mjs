// Benchmark of the front end's share of capture-to-paint latency: the bridge test server
// pushes full frames (1280 × 720 JPEGs, each a different colour) on the page's screen
// channel at 30 frames a second; the page notes when each message arrives on its socket
// and when the canvas first shows the frame's colour (checked every animation frame).
// Prints the median and 95th percentile of arrival-to-paint over 100 frames.
// Usage: node tests/browser/paint_latency.bench.mjs <bridge test server>
import assert from "node:assert/strict";
import { startBridgeServer } from "./bridge_server.mjs";
import { launchChromium } from "./chromium.mjs";
import { recordScreenTimings } from "./screen_timing.mjs";

const [serverPath] = process.argv.slice(2);
assert.ok(serverPath, "usage: paint_latency.bench.mjs <server>");
const FRAMES = 100;
const INTERVAL_MS = 1000 / 30;
const WIDTH = 1280;
const HEIGHT = 720;

const { ready, stop } = startBridgeServer(serverPath);
const server = await ready;
let browser;
try {
  browser = await launchChromium();
  const { context } = browser;
  // Arrival times of the screen messages on the page's sockets, and decode times.
  await context.addInitScript(recordScreenTimings);
  const main = await context.newPage();
  await main.setViewportSize({ width: 1280, height: 800 });
  await main.goto(server.main);
  await main.waitForSelector("#secConnect");
  const call = (cmd, args = {}) => main.evaluate(([c, a]) => window.velmarot.invokeCommand(c, a), [cmd, args]);
  await call("test_emit_event", { event: "viewer-status", payload: { status: "sessionOpen", channelEncrypted: true, screenSharing: true } });
  await main.waitForSelector("#sessionRoot");

  // Frame i is filled with the colour (i * 37 % 256, 255 - i * 53 % 256, 128).
  const colour = (i) => [(i * 37) % 256, 255 - ((i * 53) % 256), 128];
  const jpegs = await main.evaluate(async ([count, w, h]) => {
    const out = [];
    for (let i = 0; i < count; i++) {
      const canvas = new OffscreenCanvas(w, h);
      const ctx = canvas.getContext("2d");
      ctx.fillStyle = `rgb(${(i * 37) % 256}, ${255 - ((i * 53) % 256)}, 128)`;
      ctx.fillRect(0, 0, w, h);
      const blob = await canvas.convertToBlob({ type: "image/jpeg", quality: 0.8 });
      out.push(Array.from(new Uint8Array(await blob.arrayBuffer())));
    }
    return out;
  }, [FRAMES, WIDTH, HEIGHT]);
  const messages = jpegs.map((jpeg) => {
    const head = Buffer.alloc(22);
    head.write("HVF2", 0, "ascii");
    head.writeUInt16BE(WIDTH, 4);
    head.writeUInt16BE(HEIGHT, 6);
    head.writeUInt32BE(jpeg.length, 18);
    return Buffer.concat([head, Buffer.from(jpeg)]).toString("hex");
  });

  // The page watches the canvas each animation frame and notes when each colour shows.
  await main.evaluate(([count, colours]) => {
    window.__painted = new Array(count).fill(null);
    const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 10);
    const watch = () => {
      const canvas = document.querySelector("canvas.session-frame");
      if (canvas && canvas.width > 2) {
        const px = Array.from(canvas.getContext("2d").getImageData(8, 8, 1, 1).data.slice(0, 3));
        const now = performance.timeOrigin + performance.now();
        colours.forEach((c, i) => {
          if (window.__painted[i] === null && near(px, c)) window.__painted[i] = now;
        });
      }
      if (window.__painted.some((t) => t === null)) requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
  }, [FRAMES, Array.from({ length: FRAMES }, (_, i) => colour(i))]);

  await main.evaluate(() => { window.__screenTimings.arrivals = []; });
  const start = Date.now();
  for (let i = 0; i < FRAMES; i++) {
    await call("test_screen_send", { messages: [messages[i]] });
    const next = start + (i + 1) * INTERVAL_MS;
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, next - Date.now())));
  }
  await main.waitForTimeout(500);
  const { arrivals, painted, decodes } = await main.evaluate(() =>
    ({ arrivals: window.__screenTimings.arrivals.map((a) => a.t), painted: window.__painted,
       decodes: window.__screenTimings.decodes }));
  const sortedDecodes = decodes.slice(-FRAMES).sort((a, b) => a - b);
  const latencies = painted
    .map((t, i) => (t === null || arrivals[i] === undefined ? null : t - arrivals[i]))
    .filter((v) => v !== null)
    .sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  console.log(JSON.stringify({
    frames: FRAMES,
    painted: latencies.length,
    skipped: FRAMES - latencies.length,
    medianMs: Number(at(0.5).toFixed(1)),
    p95Ms: Number(at(0.95).toFixed(1)),
    decodes: sortedDecodes.length,
    decodeMedianMs: Number((sortedDecodes[Math.floor(sortedDecodes.length / 2)] ?? 0).toFixed(1)),
  }));
} finally {
  await browser?.close();
  await stop();
}
