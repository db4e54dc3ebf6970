// Process test of operator pages that attach during a session: the host runs on a private
// X server with the probe window, its screen standing still (so it sends nothing unless
// asked), the operator beside it, both in headless Chromium. A reload of the operator's
// page, the display settings applied over a canvas the test blackened, and the same
// address opened in a second tab each bring the host's whole picture to the page that
// shows the screen; the first tab then says that another page shows it, and takes it back
// with its button. With the tab that shows the screen closed, the next session shows in
// the one left. Screenshots of each state go to the folder given.
// Usage: node tests/e2e/reload.e2e.mjs <velmarot> <hv-signal-server> <hv-x-probe> <screenshot folder>
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { openWatchedPage } from "../browser/chromium.mjs";
import { answerAdminPrompt } from "./processes.mjs";
import { canvasPixels, connectByCode, hostCode, psnr, readPpm, resize, Rig, until } from "./remote_desktop.mjs";

const [programPath, serverPath, probePath, shotDir] = process.argv.slice(2);
assert.ok(programPath && serverPath && probePath && shotDir,
          "usage: reload.e2e.mjs <velmarot> <hv-signal-server> <hv-x-probe> <screenshot folder>");
mkdirSync(shotDir, { recursive: true });

const MIN_PSNR_DB = 30;
const VIEWPORT = { width: 1280, height: 800 };
const CANVAS = "#screenSlot canvas.session-frame";
const BLOCKS = 8;
/** Mean colours of blocks of a JPEG-coded picture differ from the screen's by far less. */
const BLOCK_TOLERANCE = 12;

/** The mean of each channel of each of `blocks` × `blocks` blocks of a picture, row by row. */
function blockMeans(pixels, stride, width, height, blocks = BLOCKS) {
  const means = [];
  for (let by = 0; by < blocks; by++) {
    for (let bx = 0; bx < blocks; bx++) {
      const [x0, x1] = [Math.floor((bx * width) / blocks), Math.floor(((bx + 1) * width) / blocks)];
      const [y0, y1] = [Math.floor((by * height) / blocks), Math.floor(((by + 1) * height) / blocks)];
      const sum = [0, 0, 0];
      for (let y = y0; y < y1; y++) {
        for (let x = x0; x < x1; x++) {
          const at = (y * width + x) * stride;
          for (let c = 0; c < 3; c++) sum[c] += pixels[at + c];
        }
      }
      const n = Math.max(1, (x1 - x0) * (y1 - y0));
      means.push(...sum.map((v) => v / n));
    }
  }
  return means;
}

const rig = new Rig();
const problems = [];
try {
  await rig.startServer(serverPath);
  const display = await rig.startXvfb();
  const probe = await rig.startProbe(probePath, display);
  await rig.startBrowser();
  await rig.browser.context.addInitScript(`globalThis.__blockMeans = ${blockMeans.toString()};`);
  const host = await rig.startSide(programPath, "host", { env: { DISPLAY: display }, problems });
  const operator = await rig.startSide(programPath, "operator", { problems, viewport: VIEWPORT });
  const code = await hostCode(host, operator);
  await connectByCode(operator, host, code);

  const grabPath = join(rig.profiles[0].root, "screen.ppm");
  probe.run.send(`grab ${grabPath}`);
  await probe.run.waitFor("stdout", /^grabbed /, 10000);
  const screen = readPpm(grabPath);
  // How closely the page's canvas shows the host's screen; nothing while it shows no picture.
  const likeness = async (page) => {
    const shown = await page.evaluate((selector) => (document.querySelector(selector)?.width ?? 0) > 2, CANVAS);
    if (!shown) return null;
    const canvas = await canvasPixels(page);
    return psnr(canvas, resize(screen, canvas.width, canvas.height));
  };
  // Waits for the host's picture on `page` and logs the time it took from `since`. Nothing
  // but the whole picture the page asked for can bring it: the screen stands still. The
  // page itself watches its canvas (the mean colour of each of 8 × 8 blocks, cheap to read
  // every 20 ms); the likeness is measured once it matches.
  const expected = blockMeans(screen.rgb, 3, screen.width, screen.height);
  const pictureOn = async (page, what, since) => {
    await page.waitForFunction(({ selector, expected, blocks, tolerance }) => {
      const canvas = document.querySelector(selector);
      if (!canvas || canvas.width <= 2) return false;
      const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      const means = globalThis.__blockMeans(data, 4, canvas.width, canvas.height, blocks);
      return means.every((m, i) => Math.abs(m - expected[i]) <= tolerance);
    }, { selector: CANVAS, expected, blocks: BLOCKS, tolerance: BLOCK_TOLERANCE }, { polling: 20, timeout: 30000 })
      .catch((error) => assert.fail(`${what}: not shown within 30 s (${error.message.split("\n")[0]})`));
    const ms = Date.now() - since;
    console.log(`reload e2e: ${what} after ${ms} ms`);
    const db = await likeness(page);
    assert.ok(db > MIN_PSNR_DB, `${what}: PSNR ${db} dB`);
    return ms;
  };
  const shot = (page, name) => page.screenshot({ path: join(shotDir, `reload-${name}.png`) });
  await pictureOn(operator.page, "the session's picture", Date.now());

  // ---- a reload during the session ----
  let since = Date.now();
  await operator.page.reload();
  await pictureOn(operator.page, "the picture after a reload", since);
  await shot(operator.page, "reloaded");

  // ---- the display settings applied over a canvas the test blackened ----
  await operator.page.evaluate((selector) => {
    const canvas = document.querySelector(selector);
    const ctx = canvas.getContext("2d");
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
  }, CANVAS);
  assert.ok((await likeness(operator.page)) < MIN_PSNR_DB, "the blackened canvas still looked like the screen");
  await operator.page.click('[data-tool="toggleSettings"]');
  since = Date.now();
  await operator.page.click("#applyCapture");
  await pictureOn(operator.page, "the picture after the settings were applied", since);

  // ---- the same address in a second tab; the first says so and takes the screen back ----
  since = Date.now();
  const second = (await openWatchedPage(rig.browser.context, problems, "operator-second", operator.address, VIEWPORT)).page;
  await pictureOn(second, "the picture in a second tab", since);
  await operator.page.waitForSelector(".session-stage .session-elsewhere", { timeout: 15000 });
  assert.equal(await operator.page.locator(CANVAS).count(), 0, "the first tab still shows a picture");
  await shot(operator.page, "first-tab-elsewhere");
  since = Date.now();
  await operator.page.click("#btnScreenHere");
  await pictureOn(operator.page, "the picture taken back by the first tab", since);
  await second.waitForSelector(".session-stage .session-elsewhere", { timeout: 15000 });
  await shot(second, "second-tab-elsewhere");
  for (const page of [operator.page, host.page]) {
    problems.push(...(await page.evaluate(() => window.__cspViolations ?? [])).map((v) => `policy violation: ${v}`));
  }

  // ---- the tab with the screen closed: the next session shows in the one left ----
  await operator.page.close();
  await second.click("#btnDisconnect");
  // The second tab, a page of its own, offers the restart as administrator too.
  await answerAdminPrompt(second);
  await connectByCode({ ...operator, page: second }, host, code);
  await shot(second, "second-tab-next-session");

  for (const page of [second, host.page]) {
    problems.push(...(await page.evaluate(() => window.__cspViolations ?? [])).map((v) => `policy violation: ${v}`));
  }
  assert.deepEqual(problems, [], "no page error and no policy violation");
  console.log("reload e2e: ok");
} catch (error) {
  rig.printLogTails();
  throw error;
} finally {
  await rig.close();
}
