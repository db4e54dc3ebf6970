// Real-browser test of the screen view's tile path, with the front end served by the
// bridge test server: a tile message decoded by the worker (libjpeg-turbo in WebAssembly)
// paints the same pixels as the browser's own decoder (createImageBitmap) would, on
// photo-like and flat tiles, with the right and bottom edge tiles at exactly their own
// size; and a page that stood still while pictures came (its script paused through the
// debugging protocol, as a hidden tab's stops) shows the current picture when it runs
// again.
// Usage: node tests/browser/screen_decode.browser.mjs <bridge test server>
import assert from "node:assert/strict";
import { startBridgeServer } from "./bridge_server.mjs";
import { launchChromium, openWatchedPage } from "./chromium.mjs";
import { countPaints, makeTiles } from "./screen_timing.mjs";

const [serverPath] = process.argv.slice(2);
assert.ok(serverPath, "usage: screen_decode.browser.mjs <bridge test server>");
// 1000 × 720 in 64-pixel tiles: the right column is 40 wide, the bottom row 16 high.
const WIDTH = 1000;
const HEIGHT = 720;
const TILE = 64;

/** In the page: PSNR of the canvas against the browser's own decoding of each tile, per kind, and the worst tile's PSNR. */
async function compareWithBrowserDecoding() {
  const canvas = document.querySelector("canvas.session-frame");
  const shown = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  const reference = new OffscreenCanvas(canvas.width, canvas.height);
  const ref = reference.getContext("2d");
  ref.fillStyle = "#f0f";
  ref.fillRect(0, 0, canvas.width, canvas.height);
  for (const t of window.__tiles) {
    const bitmap = await createImageBitmap(new Blob([t.jpeg], { type: "image/jpeg" }));
    ref.drawImage(bitmap, t.x, t.y);
    bitmap.close();
  }
  const expected = ref.getImageData(0, 0, canvas.width, canvas.height).data;
  const sums = { photo: [0, 0], flat: [0, 0] };
  let worst = Infinity;
  for (const t of window.__tiles) {
    let squared = 0;
    for (let y = t.y; y < t.y + t.h; y++) {
      for (let x = t.x; x < t.x + t.w; x++) {
        const i = (y * canvas.width + x) * 4;
        for (let c = 0; c < 3; c++) squared += (shown[i + c] - expected[i + c]) ** 2;
      }
    }
    const n = t.w * t.h * 3;
    const sum = sums[t.photo ? "photo" : "flat"];
    sum[0] += squared;
    sum[1] += n;
    worst = Math.min(worst, squared === 0 ? Infinity : 10 * Math.log10((255 * 255 * n) / squared));
  }
  const psnr = ([squared, n]) => (squared === 0 ? Infinity : 10 * Math.log10((255 * 255 * n) / squared));
  // Magenta left anywhere means a tile was drawn smaller than its size.
  let magenta = 0;
  for (let i = 0; i < shown.length; i += 4) if (shown[i] > 240 && shown[i + 1] < 15 && shown[i + 2] > 240) magenta++;
  return { photo: psnr(sums.photo), flat: psnr(sums.flat), worst, magenta, size: [canvas.width, canvas.height] };
}

const { ready, stop } = startBridgeServer(serverPath);
let browser;
const problems = [];
try {
  const server = await ready;
  browser = await launchChromium();
  await browser.context.addInitScript(countPaints);
  const { page } = await openWatchedPage(browser.context, problems, "main", server.main, { width: 1280, height: 800 });
  await page.waitForSelector("#secConnect");
  const call = (cmd, args = {}) => page.evaluate(([c, a]) => window.velmarot.invokeCommand(c, a), [cmd, args]);
  await call("test_emit_event", { event: "viewer-status", payload: { status: "sessionOpen", channelEncrypted: true, screenSharing: true } });
  await page.waitForSelector("#sessionRoot");
  const paints = () => page.evaluate(() => window.__paints.length);

  // ---- the worker's pixels against the browser's own ----
  const first = await page.evaluate(makeTiles, [WIDTH, HEIGHT, TILE, 1]);
  const callsBefore = await page.evaluate(() => window.__bitmapCalls);
  await call("test_screen_send", { messages: [first] });
  await page.waitForFunction(() => window.__paints.some((p) => p.tiles > 0), null, { timeout: 15000 });
  assert.equal(await page.evaluate(() => window.__bitmapCalls), callsBefore, "tiles were decoded by the browser, not the worker");
  const compared = await page.evaluate(compareWithBrowserDecoding);
  console.log("worker against createImageBitmap:", JSON.stringify(compared));
  assert.deepEqual(compared.size, [WIDTH, HEIGHT]);
  assert.ok(compared.photo >= 45, `photo-like tiles at ${compared.photo.toFixed(1)} dB`);
  assert.ok(compared.flat >= 45, `flat tiles at ${compared.flat.toFixed(1)} dB`);
  assert.equal(compared.magenta, 0, "pixels no tile covered");

  // ---- a page that stood still shows the current picture when it runs again ----
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send("Debugger.enable");
  const later = [];
  for (let seed = 2; seed <= 4; seed++) later.push(await page.evaluate(makeTiles, [WIDTH, HEIGHT, TILE, seed]));
  // Another window sends them, as the frozen page runs nothing.
  const { page: helper } = await openWatchedPage(browser.context, problems, "chat", server.chat, { width: 400, height: 600 });
  await helper.waitForFunction(() => window.velmarot?.invokeCommand, null, { timeout: 15000 });
  const pausedAt = await paints();
  const paused = new Promise((resolve) => cdp.once("Debugger.paused", resolve));
  await cdp.send("Debugger.pause");
  await paused;
  for (const message of later) {
    await helper.evaluate((m) => window.velmarot.invokeCommand("test_screen_send", { messages: [m] }), message);
  }
  await cdp.send("Debugger.resume");
  // The pictures that came meanwhile are merged: the canvas comes to show the last one.
  let back = null;
  const end = Date.now() + 20000;
  while (Date.now() < end) {
    await page.waitForFunction((n) => window.__paints.length > n, pausedAt, { timeout: 20000 });
    back = await page.evaluate(compareWithBrowserDecoding);
    if (back.photo >= 45 && back.flat >= 45) break;
    await page.waitForTimeout(100);
  }
  console.log("after running again:", JSON.stringify(back), "paints:", (await paints()) - pausedAt);
  assert.ok(back.photo >= 45 && back.flat >= 45, "the picture shown is not the last one sent");
  assert.deepEqual(problems, []);
  console.log("screen decode browser test passed");
} finally {
  await browser?.close();
  await stop();
}
