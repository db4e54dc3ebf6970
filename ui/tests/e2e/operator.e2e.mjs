// Process test of the operator's side in the real program: the host runs headless on a
// private X server with the probe window on it (and a private PulseAudio, when one can
// run), the operator headless beside it, both against the test signalling server, with
// their main windows in headless Chromium. The operator connects by typing the host's
// code and pressing connect; the host accepts in its dialog. Then: the canvas shows the
// host's screen (PSNR against the X server's own pixels), a change on the host's screen
// reaches the canvas, a click and typed text on the canvas reach the probe window, the
// statistics show live figures, the host's tone plays in the page (its frequency within
// 1 %), and disconnecting returns to the panel with a thumbnail in the recent strip. The
// address book is edited through its modal and survives a reload and a restart of the
// operator program. Screenshots of each state go to the folder given.
// Usage: node tests/e2e/operator.e2e.mjs <velmarot> <hv-signal-server> <hv-x-probe> <screenshot folder>
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { heardTone, tapAudio } from "../browser/audio_tap.mjs";
import { canvasPixels, connectByCode, hostCode, psnr, readPpm, resize, Rig, until } from "./remote_desktop.mjs";

const [programPath, serverPath, probePath, shotDir] = process.argv.slice(2);
assert.ok(programPath && serverPath && probePath && shotDir,
          "usage: operator.e2e.mjs <velmarot> <hv-signal-server> <hv-x-probe> <screenshot folder>");
mkdirSync(shotDir, { recursive: true });

const MIN_PSNR_DB = 30;
const TONE_HZ = 700;

const rig = new Rig();
const problems = [];
try {
  await rig.startServer(serverPath);
  const display = await rig.startXvfb();
  const probe = await rig.startProbe(probePath, display);
  const pulse = await rig.startPulse();
  if (pulse.skipped) console.log(`operator e2e: sound part skipped, ${pulse.skipped}`);

  await rig.startBrowser();
  await rig.browser.context.addInitScript(tapAudio);
  const host = await rig.startSide(programPath, "host", { env: { DISPLAY: display, ...(pulse.env ?? {}) }, problems });
  const operator = await rig.startSide(programPath, "operator", { problems });
  let page = operator.page;
  // A screenshot once the page's transitions (a modal opening, a fade) have ended.
  const shot = async (name) => {
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"),
                               null, { timeout: 10000 }).catch(() => {});
    await page.screenshot({ path: join(shotDir, `operator-${name}.png`) });
  };
  const code = await hostCode(host, operator);

  // ---- connecting by code from the panel; the host accepts in its dialog ----
  await page.waitForSelector("#secConnect .id-input");
  await shot("panel");
  await connectByCode(operator, host, code, { onPending: () => shot("request-pending") });

  // ---- the canvas shows the host's screen ----
  const grabPath = join(rig.profiles[0].root, "screen.ppm");
  const grabScreen = async () => {
    const from = probe.run.out.stdout.length;
    probe.run.send(`grab ${grabPath}`);
    await probe.run.waitFor("stdout", /^grabbed /, 10000, from);
    return readPpm(grabPath);
  };
  const screen = await grabScreen();
  // The first pictures may still be coming in tiles; the comparison holds once they are in.
  const match = await until("canvas like the host's screen", async () => {
    const canvas = await canvasPixels(page);
    return { db: psnr(canvas, resize(screen, canvas.width, canvas.height)), width: canvas.width, height: canvas.height };
  }, (m) => m.db > MIN_PSNR_DB, 60000, 500);
  console.log(`operator e2e: canvas ${match.width}×${match.height}, PSNR ${match.db.toFixed(1)} dB`);
  await shot("session");

  // ---- a change on the host's screen reaches the canvas ----
  const canvasSize = await page.evaluate(() => {
    const c = document.querySelector("#screenSlot canvas.session-frame");
    return { width: c.width, height: c.height };
  });
  const toCanvas = (x, y) => [Math.round((x * canvasSize.width) / screen.width),
                              Math.round((y * canvasSize.height) / screen.height)];
  const [cx, cy] = toCanvas(probe.region.x + probe.region.width / 2, probe.region.y + probe.region.height / 2);
  const canvasPixel = () => page.evaluate(([x, y]) => Array.from(document.querySelector("#screenSlot canvas.session-frame")
    .getContext("2d").getImageData(x, y, 1, 1).data.slice(0, 3)), [cx, cy]);
  const before = await canvasPixel();
  probe.run.send("change 2");
  await probe.run.waitFor("stdout", /^changed 2 /, 5000);
  const regionColour = [240, 220, 50];  // the probe's colour 2
  const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 24);
  assert.ok(!near(before, regionColour), `the region already showed the new colour: ${before}`);
  await until("the change on the canvas", canvasPixel, (p) => near(p, regionColour), 30000);
  await shot("session-changed");

  // ---- a click and typed text on the canvas reach the probe window ----
  const target = { x: 200, y: 300 };
  // The picture is fitted into the canvas's box, keeping its proportions, and centred.
  const box = await page.locator("#screenSlot canvas.session-frame").boundingBox();
  const fit = Math.min(box.width / screen.width, box.height / screen.height);
  const left = box.x + (box.width - screen.width * fit) / 2;
  const top = box.y + (box.height - screen.height * fit) / 2;
  const from = probe.run.out.stdout.length;
  await page.mouse.click(left + (target.x + 0.5) * fit, top + (target.y + 0.5) * fit);
  const button = await probe.run.waitFor("stdout", /^button /, 20000, from);
  const [bx, by, which] = button.split(" ").slice(1).map(Number);
  assert.equal(which, 1, button);
  const slack = Math.ceil(1 / fit) + 1;
  assert.ok(Math.abs(bx - target.x) <= slack && Math.abs(by - target.y) <= slack,
            `the click landed at ${bx},${by}, not near ${target.x},${target.y}`);
  const text = "hello world";
  await page.keyboard.type(text, { delay: 30 });
  const typed = () => probe.run.out.stdout.slice(from).filter((l) => l.startsWith("key ")).map((l) => l.slice(4)).join("");
  await until("typed text in the probe window", typed, (t) => t === text, 20000);

  // ---- the statistics show live figures ----
  // A still screen sends no frames and its frame rate reads 0: the probe's region changes
  // before each look, so that frames keep coming while the figures are read.
  let colour = 3;
  const stats = await until("live statistics", () => {
    probe.run.send(`change ${colour++}`);
    return page.evaluate(() => Object.fromEntries(["statFps", "statBitrate", "statQuality"]
      .map((id) => [id, document.getElementById(id)?.textContent ?? ""])));
  }, (s) => /^[1-9]\d* FPS$/.test(s.statFps) && /\d/.test(s.statBitrate) && s.statQuality !== "", 30000, 200);
  console.log(`operator e2e: statistics ${JSON.stringify(stats)}`);
  await shot("session-stats");

  // ---- sound: the host's null sink plays a tone; the page plays it ----
  if (!pulse.skipped) {
    rig.playTone(pulse, TONE_HZ, 60);
    const heard = await until("the host's tone in the page", () => page.evaluate(heardTone),
      (h) => h !== null && h.level > -60 && Math.abs(h.hz - TONE_HZ) / TONE_HZ < 0.01, 40000, 500);
    console.log(`operator e2e: tone heard at ${heard.hz.toFixed(1)} Hz, ${heard.level.toFixed(1)} dB`);
  }

  // ---- disconnect: back to the panel, the session's thumbnail in the recent strip ----
  await page.click("#btnDisconnect");
  await page.waitForSelector("#secConnect", { timeout: 20000 });
  const thumb = `.recent-item[data-code="${code}"] img`;
  await page.waitForFunction((selector) => (document.querySelector(selector)?.getAttribute("src") ?? "").length > 200,
                             thumb, { timeout: 30000 });
  await until("host back to waiting", async () => (await host.invoke("get_client_status")).value,
              (s) => s?.status === "waiting");
  await shot("after-session");

  // ---- the address book: add, rename, favourite, remove with confirmation ----
  const openBook = async () => {
    await page.click('[data-menu="book"]');
    await page.waitForSelector('.uni-modal[data-kind="book"]');
  };
  const closeBook = async () => {
    await page.click('[data-modal="close"]');
    await page.waitForSelector('.uni-modal[data-kind="book"]', { state: "detached" });
  };
  const bookNames = () => page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll(".book-row"),
    (row) => [row.dataset.code, row.querySelector(".book-name").value])));
  await openBook();
  await page.fill(".uni-book-input", "987654321");
  await page.fill(".uni-book-name", "Ev");
  await page.click('[data-book="add"]');
  await page.waitForSelector('.book-row[data-code="987 654 321"]', { timeout: 15000 });
  await page.fill('.book-row[data-code="987 654 321"] .book-name', "Ev bilgisayarı");
  await page.press('.book-row[data-code="987 654 321"] .book-name', "Enter");
  await until("renamed entry", bookNames, (names) => names["987 654 321"] === "Ev bilgisayarı", 15000);
  await closeBook();
  // The host of the session, starred in the recent strip, joins the book.
  await page.click(`.recent-item[data-code="${code}"] .recent-star`);
  await page.waitForSelector(`.recent-item[data-code="${code}"] .recent-star.on`, { timeout: 15000 });
  await openBook();
  await page.waitForSelector(`.book-row[data-code="${code}"]`, { timeout: 15000 });
  await page.fill(".uni-book-input", "111222333");
  await page.fill(".uni-book-name", "Silinecek");
  await page.click('[data-book="add"]');
  await page.waitForSelector('.book-row[data-code="111 222 333"]', { timeout: 15000 });
  await page.click('.book-row[data-code="111 222 333"] [data-remove]');
  await page.waitForSelector(".uni-confirm");
  await shot("book-remove-confirm");
  await page.click('[data-confirm="cancel"]');
  await page.waitForSelector(".uni-confirm", { state: "detached" });
  assert.ok("111 222 333" in (await bookNames()), "a cancelled removal keeps the entry");
  await page.click('.book-row[data-code="111 222 333"] [data-remove]');
  await page.click('[data-confirm="ok"]');
  await page.waitForSelector('.book-row[data-code="111 222 333"]', { state: "detached", timeout: 15000 });
  const expected = await bookNames();
  assert.deepEqual(Object.keys(expected).sort(), ["987 654 321", code].sort());
  await shot("book");
  await closeBook();

  const bookAfter = async (what) => {
    await openBook();
    await page.waitForSelector(".book-row", { timeout: 15000 });
    assert.deepEqual(await bookNames(), expected, `the book after ${what}`);
    await closeBook();
  };
  await page.reload();
  await page.waitForSelector("#secConnect .id-input", { timeout: 15000 });
  await bookAfter("a reload");

  // The operator program ends as a user quits it and starts again on the same profile.
  await page.close();
  operator.run.child.kill("SIGTERM");
  const exit = await operator.run.waitExit(15000);
  assert.ok(exit, "the operator program did not end within 15 s");
  page = (await rig.startSide(programPath, "operator-again", { profile: operator.profile, problems })).page;
  await page.waitForSelector("#secConnect .id-input", { timeout: 15000 });
  await openBook();
  await page.waitForSelector(".book-row", { timeout: 15000 });
  assert.deepEqual(await bookNames(), expected, "the book after a restart");
  await shot("book-after-restart");

  assert.deepEqual(problems, [], "no page error");
  console.log("operator e2e: ok");
} finally {
  await rig.close();
}
