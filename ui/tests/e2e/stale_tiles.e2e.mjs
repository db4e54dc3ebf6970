// The operator's picture after its page stood still, through both programs: the host on a
// private X server with the probe window, whose whole screen changes ten times a second;
// the operator's page is paused through the browser's debugging protocol while thirty
// more changes come (far past the few messages the back end lets wait for the page, so
// it holds the rest back); then the screen freezes and the probe's region (a small
// window) changes colour. Once resumed the canvas must match the host's screen in
// every 64 × 64 tile: no tile may stay older than what the host last sent.
// Usage (from ui/): node tests/e2e/stale_tiles.e2e.mjs <velmarot> <hv-signal-server> <hv-x-probe>
import assert from "node:assert/strict";
import { join } from "node:path";
import { canvasPixels, connectByCode, hostCode, readPpm, resize, Rig, SCREEN, until } from "./remote_desktop.mjs";

const [programPath, serverPath, probePath] = process.argv.slice(2);
assert.ok(programPath && serverPath && probePath, "usage: stale_tiles.e2e.mjs <velmarot> <hv-signal-server> <hv-x-probe>");
const TILE = 64;
/** A tile at JPEG noise differs from the host's by far less than this mean per channel. */
const TILE_LIMIT = 12;

/** Mean absolute difference per channel of each 64 × 64 tile; `[column, row, difference]`. */
function tileDifferences(a, b) {
  const out = [];
  for (let ty = 0; ty < a.height; ty += TILE) {
    for (let tx = 0; tx < a.width; tx += TILE) {
      let sum = 0;
      let n = 0;
      for (let y = ty; y < Math.min(ty + TILE, a.height); y++) {
        for (let x = tx; x < Math.min(tx + TILE, a.width); x++) {
          const i = (y * a.width + x) * 3;
          for (let c = 0; c < 3; c++) sum += Math.abs(a.rgb[i + c] - b.rgb[i + c]);
          n += 3;
        }
      }
      out.push([tx / TILE, ty / TILE, sum / n]);
    }
  }
  return out;
}

const rig = new Rig();
try {
  await rig.startServer(serverPath);
  const display = await rig.startXvfb();
  const probe = await rig.startProbe(probePath, display);
  await rig.startBrowser();
  const host = await rig.startSide(programPath, "host", { env: { DISPLAY: display } });
  const operator = await rig.startSide(programPath, "operator");
  const code = await hostCode(host, operator);
  await connectByCode(operator, host, code);
  let scene = 0;
  const nextScene = async () => {
    scene += 1;
    const from = probe.run.out.stdout.length;
    probe.run.send(`scene ${scene}`);
    await probe.run.waitFor("stdout", new RegExp(`^scene ${scene} `), 10000, from);
  };
  const changing = async (steps) => {
    for (let i = 0; i < steps; i++) {
      await nextScene();
      await new Promise((r) => setTimeout(r, 100));  // the pace of the changes, ten a second
    }
  };
  // The region starts blue.
  probe.run.send("change 3");
  await probe.run.waitFor("stdout", /^changed 3 /, 5000);
  await changing(10);

  const cdp = await operator.page.context().newCDPSession(operator.page);
  await cdp.send("Debugger.enable");
  const paused = new Promise((resolve) => cdp.once("Debugger.paused", resolve));
  await cdp.send("Debugger.pause");
  await changing(2);
  await paused;
  await changing(30);
  // The scene freezes and the small window turns orange while the page is still paused.
  const from = probe.run.out.stdout.length;
  probe.run.send("change 2");
  await probe.run.waitFor("stdout", /^changed 2 /, 5000, from);
  const grabPath = join(rig.profile("hv-e2e-grab-").root, "host.ppm");
  probe.run.send(`grab ${grabPath}`);
  await probe.run.waitFor("stdout", /^grabbed /, 10000, from);
  const hostScreen = readPpm(grabPath);
  assert.deepEqual([hostScreen.width, hostScreen.height], [SCREEN.width, SCREEN.height]);
  await cdp.send("Debugger.resume");

  // The canvas comes to match the host's screen in every tile and stays so. The host may
  // have lowered its scale while the page was paused: the screen is compared at the
  // canvas's size, tile by tile of the picture the host sent.
  const wrongTiles = async () => {
    const canvas = await canvasPixels(operator.page);
    const expected = resize(hostScreen, canvas.width, canvas.height);
    return tileDifferences(canvas, expected).filter(([, , d]) => d > TILE_LIMIT);
  };
  const resumed = Date.now();
  await until("canvas matches the host's screen", wrongTiles, (wrong) => wrong.length === 0, 60000, 250);
  const matchedAfter = Date.now() - resumed;
  // Refinements may still arrive; none of them may bring an old tile back.
  const later = await wrongTiles();
  assert.deepEqual(later, [], "tiles that differ from the host's screen after it matched");
  if (process.env.HV_SHOW_TILES) {
    const canvas = await canvasPixels(operator.page);
    const d = tileDifferences(canvas, resize(hostScreen, canvas.width, canvas.height)).map(([, , v]) => v);
    console.log(`tile differences: max ${Math.max(...d).toFixed(1)}, mean ${(d.reduce((a, b) => a + b) / d.length).toFixed(1)}`);
  }
  console.log(`stale_tiles: ok (${scene} scenes; matched ${matchedAfter} ms after resuming)`);
} finally {
  await rig.close();
}
