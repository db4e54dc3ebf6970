// Real-browser test of the front end served by the C++ bridge: starts the bridge test
// server, opens the main window and the chat window in headless Chromium, and checks
// the pages' policy, commands, events, a binary channel, the bridge's refusals, and
// that no page logs an error or violates its policy. Saves a screenshot of each page.
// Usage: npm run test:browser -- <bridge test server> <screenshot folder>
// (ctest's ui_browser runs it so, with the hv_bridge_test_server it built.)
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync } from "node:fs";
import { request } from "node:http";
import { join } from "node:path";
import { startBridgeServer } from "./bridge_server.mjs";
import { animationsDone, launchChromium, openWatchedPage } from "./chromium.mjs";

const [serverPath, shotDir] = process.argv.slice(2);
assert.ok(serverPath && shotDir, "usage: npm run test:browser -- <server> <screenshot folder>");
mkdirSync(shotDir, { recursive: true });

// A raw HTTP request, so that Host and Origin can be anything.
function rawRequest(port, { path = "/", host, origin, upgrade = false }) {
  return new Promise((resolve, reject) => {
    const headers = { Host: host };
    if (origin !== undefined) headers.Origin = origin;
    if (upgrade) {
      Object.assign(headers, {
        Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": randomBytes(16).toString("base64"),
      });
    }
    const req = request({ host: "127.0.0.1", port, path, headers, agent: false });
    req.on("upgrade", (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on("response", (res) => { res.resume(); resolve(res.statusCode); });
    req.on("error", reject);
    req.end();
  });
}

const sha256 = (bytes) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;

const { ready, stop } = startBridgeServer(serverPath);
let browser;
const problems = [];
try {
  const server = await ready;
  const origin = server.origin;
  const host = new URL(origin).host;
  // An English browser: the pages are Turkish by the program's default, not by the browser.
  browser = await launchChromium({ locale: "en-US" });
  const { context } = browser;

  const openPage = (name, url, viewport) => openWatchedPage(context, problems, name, url, viewport);

  // ---- pages and their policy ----
  const main = await openPage("main", server.main, { width: 1200, height: 780 });
  const chat = await openPage("chat", server.chat, { width: 360, height: 480 });

  const html = await main.response.text();
  const scriptPath = html.match(/<script type="module" crossorigin src="([^"]+)"/)[1];
  const appScript = await (await context.request.get(origin + scriptPath)).body();
  const localeNames = [...appScript.toString().matchAll(/import\(`\.\/((?:en|tr)-[\w-]{8}\.js)`\)/g)].map((m) => m[1]);
  const localeScript = async (prefix) =>
    (await context.request.get(`${origin}/assets/${localeNames.find((n) => n.startsWith(prefix))}`)).body();
  const expectedPolicy =
    `default-src 'self'; connect-src ipc: ${origin} ws://${host}; style-src 'self' 'unsafe-inline'; img-src 'self' data:; ` +
    `script-src 'self' ${sha256(appScript)} ${sha256(await localeScript("en-"))} ${sha256(await localeScript("tr-"))}`;
  for (const { response } of [main, chat]) {
    assert.equal(response.status(), 200);
    assert.equal(response.headers()["content-type"], "text/html");
    assert.equal(response.headers()["content-security-policy"], expectedPolicy);
    assert.equal(response.headers()["access-control-allow-origin"], origin);
  }
  const scriptAnswer = await context.request.get(origin + scriptPath);
  assert.equal(scriptAnswer.headers()["content-type"], "text/javascript");
  assert.equal(scriptAnswer.headers()["content-security-policy"], undefined);

  // ---- both windows start ----
  // The browser draws frames for the page in front only: behind the other window a page's
  // animation frames (which the waits below poll on) and screenshots come a second or more late.
  await main.page.bringToFront();
  await main.page.waitForSelector(".uni-menubar .brand-logo-dark");
  await main.page.waitForFunction(() => document.title === "Velmarot - %100 Yerli Yazılım");
  assert.equal(await main.page.textContent(".titlebar-title"), "Velmarot - %100 Yerli Yazılım");
  assert.equal(await main.page.getAttribute("html", "data-theme"), "dark");
  assert.equal(await main.page.evaluate(() =>
    getComputedStyle(document.documentElement).getPropertyValue("--hv-bg").trim()), "#050B1E");
  assert.equal(await main.page.evaluate(() => document.querySelector(".brand-logo-dark").naturalWidth), 420);
  await chat.page.bringToFront();
  await chat.page.waitForSelector(".chat-float .chat-title");
  assert.equal(await chat.page.textContent(".chat-title"), "Sohbet");
  assert.ok(await chat.page.evaluate(() => document.body.classList.contains("chat-window")));

  // ---- commands ----
  const echo = await main.page.evaluate(() =>
    window.velmarot.invokeCommand("test_echo", { text: "ğüşİ <b>", n: 5, list: [1, null] }));
  assert.deepEqual(echo, { window: "main", args: { text: "ğüşİ <b>", n: 5, list: [1, null] } });
  assert.equal((await chat.page.evaluate(() => window.velmarot.invokeCommand("test_echo"))).window, "chat");
  const rejection = (page, cmd, args) =>
    page.evaluate(([c, a]) => window.velmarot.invokeCommand(c, a).then(() => "resolved", (e) => e), [cmd, args]);
  assert.equal(await rejection(main.page, "test_fail"), "Cihaz bulunamadı.");
  assert.equal(await rejection(main.page, "no_such_command"), "Bilinmeyen komut.");

  // ---- an event reaches both windows ----
  for (const { page } of [main, chat]) {
    await page.evaluate(() => {
      window.__events = [];
      return window.velmarot.listenEvent("test-event", (e) => window.__events.push(e.payload));
    });
  }
  await chat.page.evaluate(() => window.velmarot.invokeCommand("test_emit", { status: "incoming", n: 7 }));
  for (const { page } of [main, chat]) {
    await page.bringToFront();
    await page.waitForFunction(() => window.__events.length > 0);
    assert.deepEqual(await page.evaluate(() => window.__events), [{ status: "incoming", n: 7 }]);
  }

  // ---- 1,000 binary messages in order on a channel ----
  const channelResult = await main.page.evaluate(async () => {
    const channel = await window.velmarot.openChannel();
    const seen = [];
    let bad = 0;
    const done = new Promise((resolve) => {
      channel.onmessage = (data) => {
        const view = new DataView(data);
        const seq = view.getUint32(0);
        if (data.byteLength !== 1028 || new Uint8Array(data)[4] !== ((seq + 4) & 0xff)) bad++;
        seen.push(seq);
        if (seen.length === 1000) resolve();
      };
    });
    const sent = await window.velmarot.invokeCommand("test_stream", { channel: channel.id, count: 1000 });
    await done;
    // Another window cannot use this window's channel.
    window.__channelId = channel.id;
    return { sent, inOrder: seen.every((s, i) => s === i), count: seen.length, bad };
  });
  assert.deepEqual(channelResult, { sent: 1000, inOrder: true, count: 1000, bad: 0 });
  const channelId = await main.page.evaluate(() => window.__channelId);
  assert.equal(await rejection(chat.page, "test_stream", { channel: channelId, count: 1 }), "Kanal bulunamadı.");

  // ---- refusals ----
  const token = new URL(server.main).searchParams.get("t");
  assert.equal(await rawRequest(server.port, { path: `/ipc?t=${token}`, host, origin, upgrade: true }), 101);
  assert.equal(await rawRequest(server.port, { path: `/ipc?t=${"0".repeat(64)}`, host, origin, upgrade: true }), 403);
  assert.equal(await rawRequest(server.port, { path: `/channel?t=${token}x`, host, origin, upgrade: true }), 403);
  assert.equal(await rawRequest(server.port, { path: "/", host: `localhost:${server.port}` }), 403);
  assert.equal(await rawRequest(server.port, { path: "/", host: "evil.example" }), 403);
  assert.equal(await rawRequest(server.port, { path: `/ipc?t=${token}`, host: "evil.example", origin, upgrade: true }), 403);
  assert.equal(await rawRequest(server.port, { path: `/ipc?t=${token}`, host, origin: "http://evil.example", upgrade: true }), 403);
  assert.equal(await rawRequest(server.port, { path: `/ipc?t=${token}`, host, origin: "null", upgrade: true }), 403);
  // A page with a wrong token loads, but its calls are refused.
  const stranger = await context.newPage();
  await stranger.goto(`${origin}/index.html?t=${"1".repeat(64)}#chat`);
  assert.equal(await stranger.evaluate(() =>
    window.velmarot.invokeCommand("test_echo").then(() => "resolved", (e) => e)), "İşlem şu an tamamlanamadı.");
  await stranger.close();
  // The main window whose token the program does not know (an address from an earlier
  // start) says so, with no title bar, in the language the pages at this address were
  // shown in: Turkish, the program's, no language having been chosen, under an English
  // browser.
  assert.equal(await main.page.evaluate(() => localStorage.getItem("hv.locale")), null);
  const refusedMain = await context.newPage();
  await refusedMain.setViewportSize({ width: 1200, height: 780 });
  await refusedMain.goto(`${origin}/index.html?t=${"1".repeat(64)}`);
  await refusedMain.waitForSelector(".program-gone-note");
  assert.equal(await refusedMain.evaluate(() => navigator.language), "en-US");
  assert.equal(await refusedMain.getAttribute("html", "lang"), "tr");
  assert.equal(await refusedMain.textContent(".program-gone-note h2"), "Bu adres önceki bir başlatmadan kalma");
  assert.match(await refusedMain.textContent(".program-gone-note p"), /yazdığı yeni adresi açın\.$/);
  assert.equal(await refusedMain.locator(".titlebar, .boot-error").count(), 0);
  await refusedMain.screenshot({ path: join(shotDir, "main-earlier-start.png") });
  await refusedMain.close();

  // ---- screenshots, then the light theme ----
  for (const [name, { page }] of [["main", main], ["chat", chat]]) {
    await page.bringToFront();
    await animationsDone(page);
    await page.screenshot({ path: join(shotDir, `${name}.png`) });
  }
  await main.page.bringToFront();
  await main.page.evaluate(() => localStorage.setItem("hv.theme", "light"));
  await main.page.reload();
  await main.page.waitForSelector(".uni-menubar .brand-logo-light");
  assert.equal(await main.page.getAttribute("body", "data-theme"), "light");
  assert.equal(await main.page.evaluate(() =>
    getComputedStyle(document.querySelector(".brand-logo-dark")).display), "none");
  await animationsDone(main.page);
  await main.page.screenshot({ path: join(shotDir, "main-light.png") });

  for (const { page } of [main, chat]) {
    const violations = await page.evaluate(() => window.__cspViolations);
    problems.push(...violations.map((v) => `policy violation: ${v}`));
  }
  assert.deepEqual(problems, [], "no console error and no policy violation");
  console.log("browser test passed; screenshots in", shotDir);
} catch (error) {
  if (problems.length) console.error("page problems:\n" + problems.join("\n"));
  throw error;
} finally {
  if (browser) await browser.close();
  await stop();
}
