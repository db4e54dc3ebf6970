// Benchmark of the screen view's decode and draw, in headless Chromium with software
// rendering and the front end served by the bridge test server: a tile message of 240
// photo-like 64 × 64 tiles (a 1280 × 720 picture) against one JPEG of the same picture,
// each from the start of its decoding to its drawing on the canvas (the view's
// "screen-paint" timings). For reference it also times, in the page, what the view did
// before the worker: one createImageBitmap per tile, then drawing them.
// Prints the medians and the ratio tiles / full frame (target ≤ 1.5).
// Usage (from ui/): node tests/e2e/tile_decode.bench.mjs <bridge test server> [rounds]
import assert from "node:assert/strict";
import { startBridgeServer } from "../browser/bridge_server.mjs";
import { launchChromium } from "../browser/chromium.mjs";
import { countPaints, makeTiles } from "../browser/screen_timing.mjs";

const [serverPath, roundsArg] = process.argv.slice(2);
assert.ok(serverPath, "usage: tile_decode.bench.mjs <bridge test server> [rounds]");
const ROUNDS = Number(roundsArg ?? 20);
const WARM_UP = 3;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const { ready, stop } = startBridgeServer(serverPath);
let browser;
try {
  const server = await ready;
  browser = await launchChromium();
  await browser.context.addInitScript(countPaints);
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(server.main);
  await page.waitForSelector("#secConnect");
  const call = (cmd, args = {}) => page.evaluate(([c, a]) => window.velmarot.invokeCommand(c, a), [cmd, args]);
  await call("test_emit_event", { event: "viewer-status", payload: { status: "sessionOpen", channelEncrypted: true, screenSharing: true } });
  await page.waitForSelector("#sessionRoot");

  const tiles = [];
  const fulls = [];
  for (let seed = 0; seed < 4; seed++) {
    tiles.push(await page.evaluate(makeTiles, [1280, 720, 64, seed]));
    fulls.push(await page.evaluate(makeTiles, [1280, 720, 64, seed, true]));
  }
  const paintOne = async (message) => {
    const before = await page.evaluate(() => window.__paints.length);
    await call("test_screen_send", { messages: [message] });
    await page.waitForFunction((n) => window.__paints.length > n, before, { timeout: 20000 });
    return page.evaluate(() => window.__paints.at(-1));
  };
  const tileTimes = [];
  const fullTimes = [];
  for (let i = 0; i < WARM_UP + ROUNDS; i++) {
    const t = await paintOne(tiles[i % tiles.length]);
    const f = await paintOne(fulls[i % fulls.length]);
    assert.equal(t.tiles, 240);
    assert.ok(f.full);
    if (i >= WARM_UP) {
      tileTimes.push(t.duration);
      fullTimes.push(f.duration);
    }
  }
  // The earlier way, in the page: one createImageBitmap per tile, then drawing them.
  const perTile = await page.evaluate(async (rounds) => {
    const canvas = new OffscreenCanvas(1280, 720);
    const ctx = canvas.getContext("2d");
    const times = [];
    for (let i = 0; i < rounds; i++) {
      const begun = performance.now();
      const bitmaps = await Promise.all(window.__tiles.map((t) => createImageBitmap(new Blob([t.jpeg], { type: "image/jpeg" }))));
      window.__tiles.forEach((t, k) => ctx.drawImage(bitmaps[k], t.x, t.y));
      bitmaps.forEach((b) => b.close());
      times.push(performance.now() - begun);
    }
    return times;
  }, ROUNDS);
  const tileMs = median(tileTimes);
  const fullMs = median(fullTimes);
  console.log(JSON.stringify({
    rounds: ROUNDS,
    tileMessageMs: Number(tileMs.toFixed(1)),
    fullFrameMs: Number(fullMs.toFixed(1)),
    ratio: Number((tileMs / fullMs).toFixed(2)),
    perTileBitmapMs: Number(median(perTile).toFixed(1)),
    perTileRatio: Number((median(perTile) / fullMs).toFixed(2)),
  }));
} finally {
  await browser?.close();
  await stop();
}
