// Real-browser test of the operator's views served by the C++ bridge: the bridge test
// server answers the operator commands from a fixture, emits the events the back end
// would, and pushes synthetic screen messages on the page's screen channel. Checks the
// connect card and recent strip (hostile names as text), the address book with its
// confirmation, the session view (waiting text, a synthetic picture painted on the
// canvas pixel for pixel, tiles, a 9000 × 9000 frame dropped, statistics, hostile
// monitor selections ignored, input sent, disconnect, asked first while a transfer is
// open) and the thumbnail after the session; saves a screenshot of each state.
// Usage: node tests/browser/operator.browser.mjs <bridge test server> <screenshot folder>
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { heardTone, tapAudio } from "./audio_tap.mjs";
import { startBridgeServer } from "./bridge_server.mjs";
import { animationsDone, launchChromium, openWatchedPage } from "./chromium.mjs";

const [serverPath, shotDir] = process.argv.slice(2);
assert.ok(serverPath && shotDir, "usage: operator.browser.mjs <server> <screenshot folder>");
mkdirSync(shotDir, { recursive: true });

const HOSTILE = `<img src=x onerror="window.__pwned=1">'Ofis" & <b>PC</b>`;
// The note after each end of a session, by language.
const ENDED = {
  local: { tr: "Oturumu siz sonlandırdınız.", en: "You ended the session." },
  remote: { tr: "Bağlantı karşı taraf tarafından sonlandırıldı.", en: "The other side ended the connection." },
  lost: { tr: "Karşı tarafla bağlantı koptu.", en: "The connection to the other side was lost." },
};
const entry = (displayId, lastStatus, fields = {}) =>
  ({ displayId, name: "", favorite: false, lastStatus, lastAttemptUnixMs: 1, ...fields });
const viewer = (fields = {}) => ({
  username: "op", deviceName: "masa", hasPassword: false, status: "idle",
  recent: [
    entry("481 516 234", "requestClosed", { name: HOSTILE, favorite: true }),
    entry("222 333 444", "requestRejected"),
    entry("555 666 777", "requestAccepted"),
  ],
  favorites: [entry("481 516 234", "requestClosed", { name: HOSTILE, favorite: true })],
  signalingReady: true, remoteDesktopReady: false, sessionId: null, sessionExpiresUnixMs: 0,
  channelEncrypted: false, screenSharing: false, mouseEnabled: false, keyboardEnabled: false,
  filesEnabled: false, clipboardEnabled: false, chatEnabled: false, adminEnabled: false,
  captureResolution: "automatic", captureFps: "automatic", captureMonitor: "primary", ...fields,
});
const inSession = (fields = {}) => viewer({
  status: "sessionOpen", sessionId: "s1", channelEncrypted: true, screenSharing: true, remoteDesktopReady: true,
  mouseEnabled: true, keyboardEnabled: true, chatEnabled: true,
  recent: [entry("481 516 234", "sessionOpen", { name: HOSTILE, favorite: true })], ...fields,
});

// ---- screen messages, laid out as the host writes them ----
function frameHead(tag, length, width, height) {
  const head = Buffer.alloc(length);
  head.write(tag, 0, "ascii");
  head.writeUInt16BE(width, 4);
  head.writeUInt16BE(height, 6);
  return head;
}
function fullFrame(width, height, jpeg) {
  const head = frameHead("HVF2", 22, width, height);
  head.writeUInt8(80, 9);
  head.writeUInt32BE(jpeg.length, 18);
  return Buffer.concat([head, jpeg]);
}
function tileFrame(width, height, tiles) {
  const head = frameHead("HVT2", 20, width, height);
  head.writeUInt16BE(64, 8);
  head.writeUInt16BE(tiles.length, 10);
  const parts = [head];
  for (const tile of tiles) {
    const entryHead = Buffer.alloc(8);
    entryHead.writeUInt16BE(tile.column, 0);
    entryHead.writeUInt16BE(tile.row, 2);
    entryHead.writeUInt32BE(tile.jpeg.length, 4);
    parts.push(entryHead, tile.jpeg);
  }
  return Buffer.concat(parts);
}

// IMA ADPCM as the host encodes it: each chunk starts its predictor at its first sample,
// the step index carries from chunk to chunk.
const STEPS = [
  7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97,
  107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724,
  796, 876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026,
  4428, 4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500,
  20350, 22385, 24623, 27086, 29794, 32767,
];
const INDEX_MOVES = [-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8];
function soundChunk(rate, samples, state) {
  const codes = Buffer.alloc(Math.ceil(samples.length / 2));
  let predictor = samples[0];
  const first = predictor;
  const firstIndex = state.index;
  samples.forEach((sample, y) => {
    const step = STEPS[state.index];
    let diff = sample - predictor;
    let code = 0;
    if (diff < 0) { code = 8; diff = -diff; }
    if (diff >= step) { code |= 4; diff -= step; }
    if (diff >= step >> 1) { code |= 2; diff -= step >> 1; }
    if (diff >= step >> 2) code |= 1;
    let delta = step >> 3;
    if (code & 4) delta += step;
    if (code & 2) delta += step >> 1;
    if (code & 1) delta += step >> 2;
    predictor = Math.max(-32768, Math.min(32767, code & 8 ? predictor - delta : predictor + delta));
    state.index = Math.max(0, Math.min(88, state.index + INDEX_MOVES[code]));
    codes[y >> 1] |= y % 2 === 0 ? code : code << 4;
  });
  const head = Buffer.alloc(16);
  head.write("HVA1", 0, "ascii");
  head.writeUInt32BE(rate, 4);
  head.writeUInt8(1, 8);
  head.writeUInt16BE(samples.length, 10);
  head.writeInt16BE(first, 12);
  head.writeUInt8(firstIndex, 14);
  return Buffer.concat([head, codes]);
}

const { ready, stop } = startBridgeServer(serverPath);
const server = await ready;

let browser;
const problems = [];
try {
  browser = await launchChromium();
  const { context } = browser;
  // Every audio graph that reaches the speakers also feeds an analyser the test reads.
  await context.addInitScript(tapAudio);
  const { page: main } = await openWatchedPage(context, problems, "main", server.main, { width: 1280, height: 800 });
  await main.waitForSelector("#secConnect .id-input");

  const call = (cmd, args = {}) => main.evaluate(([c, a]) => window.velmarot.invokeCommand(c, a), [cmd, args]);
  const fixture = (cmd, answer) => call("test_fixture", { cmd, answer });
  const emit = (event, payload) => call("test_emit_event", { event, payload });
  // Takes every call recorded so far and keeps those of one command.
  const calls = async (cmd) => (await call("test_calls")).filter((c) => c.cmd === cmd);
  const screenSend = (...messages) => call("test_screen_send", { messages: messages.map((m) => m.toString("hex")) });
  const shot = (name) => main.screenshot({ path: join(shotDir, `${name}.png`) });
  // After a session: what ended it is said under the connect card, and no error line
  // speaks. The page shows this side's end first, after its own Disconnect.
  const sayEnds = async (locale, theme) => {
    for (const end of ["local", "remote", "lost"]) {
      if (end !== "local") await emit("viewer-status", viewer({ status: "requestClosed", sessionEnd: end }));
      await main.waitForFunction((text) => document.querySelector("#secConnect .nv-status-note")?.textContent === text,
                                 ENDED[end][locale]);
      assert.equal(await main.textContent("#secConnect .nv-message"), "");
      await shot(`operator-ended-${end}-${locale}-${theme}`);
    }
  };

  // Disconnect while a file goes out: the page names it and asks, the safe answer focused;
  // Escape keeps the session, the confirmation ends it.
  const disconnectAsked = async (locale, theme) => {
    await call("test_calls");
    await emit("file-transfer", { transferId: "t1", name: "yedek.zip", size: 4 * 1024 ** 2, bytesDone: 1024 ** 2,
      direction: "send", status: "transferring", speedBps: 1000, etaSecs: 3, error: null, byRemote: false });
    await main.click("#btnDisconnect");
    await main.waitForSelector(".uni-confirm");
    await animationsDone(main);
    assert.equal(await main.textContent("#uni-confirm-title"), {
      tr: "Aktarım sürerken bağlantı kesilsin mi?", en: "Disconnect while files are being transferred?" }[locale]);
    assert.equal(await main.textContent(".uni-confirm .unfinished-name"), "yedek.zip");
    assert.equal(await main.evaluate(() => document.activeElement?.dataset.confirm), "cancel");
    await shot(`session-disconnect-transfers-${locale}-${theme}`);
    await main.keyboard.press("Escape");
    await main.waitForSelector(".uni-confirm", { state: "detached" });
    assert.deepEqual(await calls("disconnect_viewer_session"), []);
    assert.equal(await main.evaluate(() => document.activeElement?.id), "btnDisconnect");
    await main.click("#btnDisconnect");
    await main.click('.uni-confirm [data-confirm="ok"]');
  };

  // A synthetic picture as JPEG: four coloured quadrants, or one colour.
  const jpegOf = async (width, height, colours) => Buffer.from(await main.evaluate(async ([w, h, fills]) => {
    const canvas = new OffscreenCanvas(w, h);
    const ctx = canvas.getContext("2d");
    fills.forEach((fill, i) => {
      ctx.fillStyle = fill;
      const quadrant = fills.length === 1 ? [0, 0, w, h] : [(i % 2) * w / 2, Math.floor(i / 2) * h / 2, w / 2, h / 2];
      ctx.fillRect(...quadrant);
    });
    const blob = await canvas.convertToBlob({ type: "image/jpeg", quality: 0.95 });
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  }, [width, height, colours]));
  const canvasState = () => main.evaluate(() => {
    const canvas = document.querySelector("canvas.session-frame");
    return canvas ? { width: canvas.width, height: canvas.height } : null;
  });
  const pixel = (x, y) => main.evaluate(([px, py]) => {
    const canvas = document.querySelector("canvas.session-frame");
    return Array.from(canvas.getContext("2d").getImageData(px, py, 1, 1).data.slice(0, 3));
  }, [x, y]);
  const near = (actual, expected, what) => assert.ok(
    actual.every((v, i) => Math.abs(v - expected[i]) <= 12), `${what}: ${actual} is not near ${expected}`);

  // ---- operator panel: connect card, recent strip, hostile names as text ----
  await fixture("get_viewer_state", viewer());
  await fixture("get_session_thumbs", { "481516234": "data:image/jpeg;base64,/9j/", "555666777": "javascript:alert(1)" });
  await fixture("recent_presence", { "481516234": "online", "555666777": "offline" });
  await main.reload();
  await main.waitForSelector(".recent-strip .recent-item .recent-dot.online");
  assert.equal(await main.locator(".recent-item").count(), 2, "the rejected entry without a thumbnail is not shown");
  assert.equal(await main.textContent(".recent-item .recent-meta strong"), HOSTILE);
  assert.equal(await main.locator(".recent-meta b, .recent-meta img").count(), 0);
  assert.equal(await main.getAttribute('.recent-item[data-code="555 666 777"] .recent-dot', "class"), "recent-dot offline");
  assert.equal(await main.locator('.recent-item[data-code="555 666 777"] img').count(), 0, "only JPEG data addresses are shown");
  assert.deepEqual((await calls("get_session_thumbs")).at(-1).args, { targetIds: ["481516234", "222333444", "555666777"] });
  await main.fill("#secConnect .id-input", "481-516-234");
  assert.match(await main.getAttribute(".fav-toggle", "class"), /\bon\b/);
  await shot("operator-panel-tr-dark");
  await main.click('[data-layout="list"]');
  assert.equal(await main.evaluate(() => localStorage.getItem("vm-recent-layout")), "list");
  await shot("operator-panel-list-tr-dark");

  // ---- connecting, and the cancel button while the request is pending ----
  await fixture("connect_to_device", viewer({ status: "requestPending" }));
  await main.press("#secConnect .id-input", "Enter");
  await main.waitForSelector('[data-op="cancel"]');
  assert.deepEqual((await calls("connect_to_device")).map((c) => c.args), [{ targetId: "481516234" }], "the code field keeps digits and spaces only");
  assert.equal(await main.getAttribute("#secConnect .badge", "class"), "badge pending");
  await main.press("#secConnect .id-input", "Enter");
  await main.click(".recent-item .recent-meta");
  assert.deepEqual(await calls("connect_to_device"), [], "nothing starts while a request is in flight");
  await shot("operator-pending-tr-dark");
  await fixture("cancel_connection_request", viewer());
  await main.click('[data-op="cancel"]');
  await main.waitForSelector('[data-op="connect"]');

  // ---- an unattended attempt: its own waiting state until the host's verdict ----
  const unattendedAttempt = async (locale, theme) => {
    await main.check('[name="uaToggle"]');
    await main.fill('[name="uaUser"]', "destek");
    await main.fill('[name="uaPassword"]', "yanlis-parola");
    await fixture("connect_to_device", viewer({ status: "requestPending" }));
    await main.click('[data-op="connect"]');
    await main.waitForSelector('#secConnect .badge.pending');
    await emit("viewer-status", inSession());
    // Taken in: the strip now holds the session's one entry.
    await main.waitForFunction(() => document.querySelectorAll(".recent-item").length === 1);
    assert.equal(await main.locator("#statStatus").count(), 0, "no session view before the verdict");
    await shot(`operator-unattended-waiting-${locale}-${theme}`);
    await emit("unattended-result", { ok: false });
    await emit("viewer-status", viewer({ status: "requestClosed" }));
    await main.waitForSelector("#secConnect .badge.error");
    await shot(`operator-unattended-refused-${locale}-${theme}`);
    await main.uncheck('[name="uaToggle"]');
  };
  // A recent tile's Connect checks the unattended fields as the card's own does.
  const unattendedTileRefused = async (locale, theme) => {
    await call("test_calls");
    await main.check('[name="uaToggle"]');
    await main.fill('[name="uaUser"]', "destek");
    await main.click(".recent-item .recent-open");
    await main.waitForSelector('.ua-connect [name="uaPassword"][aria-invalid="true"]');
    assert.deepEqual(await calls("connect_to_device"), [], "no ordinary request instead");
    assert.equal(await main.evaluate(() => document.activeElement?.getAttribute("name")), "uaPassword");
    assert.equal(await main.textContent("#uaPasswordMissing"),
                 { tr: "Uzak şifreyi girin.", en: "Enter the remote password." }[locale]);
    await shot(`operator-recent-unattended-missing-${locale}-${theme}`);
    await main.uncheck('[name="uaToggle"]');
  };
  await unattendedAttempt("tr", "dark");
  assert.equal(await main.textContent("#secConnect .badge"), "Durum: Gözetimsiz erişim reddedildi");
  await unattendedTileRefused("tr", "dark");

  // ---- the address book: add, remove with confirmation ----
  await main.click('[data-menu="book"]');
  await main.waitForSelector('.uni-modal[data-kind="book"] .book-row');
  assert.equal(await main.inputValue(".book-row .book-name"), HOSTILE);
  await fixture("save_favorite", viewer({
    favorites: [entry("481 516 234", "requestClosed", { name: HOSTILE, favorite: true }), entry("987 654 321", "saved", { name: "Ev", favorite: true })],
  }));
  await main.fill(".uni-book-input", "987654321");
  await main.fill(".uni-book-name", "  Ev  ");
  await main.click('[data-book="add"]');
  await main.waitForSelector('.book-row[data-code="987 654 321"]');
  assert.deepEqual((await calls("save_favorite")).at(-1).args, { targetId: "987654321", name: "Ev" });
  await shot("operator-book-tr-dark");
  await main.click('.book-row[data-code="987 654 321"] [data-remove]');
  await main.waitForSelector(".uni-confirm");
  await shot("operator-book-remove-tr-dark");
  await main.click('[data-confirm="cancel"]');
  assert.deepEqual(await calls("remove_viewer_entry"), []);
  await fixture("remove_viewer_entry", viewer());
  await main.click('.book-row[data-code="987 654 321"] [data-remove]');
  await main.click('[data-confirm="ok"]');
  await main.waitForSelector('.book-row[data-code="987 654 321"]', { state: "detached" });
  assert.deepEqual((await calls("remove_viewer_entry")).map((c) => c.args), [{ targetId: "987654321" }]);
  await main.click('[data-modal="close"]');

  // ---- the session view: waiting text, then the picture ----
  await emit("viewer-status", inSession({ channelEncrypted: false }));
  await main.waitForSelector("#sessionRoot .session-wait");
  assert.match(await main.textContent(".session-wait"), /Ekran görüntüsü bekleniyor|Waiting/);
  assert.equal(await main.textContent("#statFps"), "— FPS");
  await shot("session-waiting-tr-dark");
  await emit("viewer-status", inSession());

  const picture = await jpegOf(320, 180, ["#ff0000", "#00ff00", "#0000ff", "#ffffff"]);
  await screenSend(fullFrame(320, 180, picture));
  await main.waitForSelector("#screenSlot canvas.session-frame");
  await main.waitForFunction(() => document.querySelector("canvas.session-frame")?.width === 320);
  assert.deepEqual(await canvasState(), { width: 320, height: 180 });
  near(await pixel(40, 40), [255, 0, 0], "top-left quadrant");
  near(await pixel(280, 40), [0, 255, 0], "top-right quadrant");
  near(await pixel(40, 140), [0, 0, 255], "bottom-left quadrant");
  near(await pixel(280, 140), [255, 255, 255], "bottom-right quadrant");

  // Tiles land at column × 64, row × 64; one outside the picture is left out.
  const yellow = await jpegOf(64, 64, ["#ffff00"]);
  await screenSend(tileFrame(320, 180, [{ column: 1, row: 1, jpeg: yellow }, { column: 9, row: 0, jpeg: yellow }]));
  await main.waitForFunction(() => {
    const data = document.querySelector("canvas.session-frame").getContext("2d").getImageData(96, 96, 1, 1).data;
    return data[0] > 200 && data[1] > 200 && data[2] < 60;
  });
  near(await pixel(40, 40), [255, 0, 0], "a quadrant outside the tile");

  // A frame declaring 9000 × 9000 is dropped: the canvas keeps its size and picture.
  await screenSend(fullFrame(9000, 9000, picture), tileFrame(9000, 9000, [{ column: 0, row: 0, jpeg: yellow }]));
  await screenSend(tileFrame(320, 180, []));
  await main.waitForTimeout(300);
  assert.deepEqual(await canvasState(), { width: 320, height: 180 });
  near(await pixel(40, 40), [255, 0, 0], "after the oversized frames");

  // ---- statistics, monitors from the host ----
  await emit("screen-frame", {
    width: 320, height: 180, fps: 30, pingMs: 12, bitrateKbps: 1500, latencyMs: 41, packetLossPct: 0,
    connectionQuality: "<b>odd</b>", encodeQuality: 80,
  });
  await main.waitForFunction(() => document.querySelector("#statFps")?.textContent === "30 FPS");
  assert.equal(await main.textContent("#statBitrate"), "1.5 Mb/s");
  assert.equal(await main.textContent("#statQuality"), "<b>odd</b>");
  assert.equal(await main.getAttribute("#statQuality", "class"), "session-stat quality-good");
  const monitors = [
    { index: 0, width: 1920, height: 1080, left: 0, top: 0, primary: true },
    { index: 1, width: 1280, height: 1024, left: 1920, top: 0, primary: false },
  ];
  await emit("remote-monitors", { monitors, selected: `<img src=x onerror="window.__pwned=2">` });
  await main.waitForSelector('.monitor-btn[data-monitor="all"]');
  assert.equal(await main.locator(".monitor-btn").count(), 3);
  assert.equal(await main.getAttribute(".monitor-btn.active", "data-monitor"), "0", "an unknown selection is ignored");
  assert.equal(await main.locator(".session-topbar img:not([src='/brand-mark.png'])").count(), 0);
  await emit("remote-monitors", { monitors, selected: "1" });
  await main.waitForSelector('.monitor-btn.active[data-monitor="1"]');
  assert.match(await main.getAttribute('.monitor-btn[data-monitor="1"]', "title"), /1280×1024/);
  await shot("session-screen-tr-dark");

  // ---- input on the canvas reaches the send commands ----
  await call("test_calls");
  const box = await main.locator("canvas.session-frame").boundingBox();
  await main.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await main.keyboard.press("KeyA");
  await main.waitForTimeout(200);
  const sent = await call("test_calls");
  const mouse = sent.filter((c) => c.cmd === "send_mouse_event").map((c) => c.args.event);
  const keys = sent.filter((c) => c.cmd === "send_keyboard_event").map((c) => c.args.event);
  assert.deepEqual(mouse.filter((e) => e.type === "drag").map((e) => e.down), [true, false]);
  const press = mouse.find((e) => e.type === "drag");
  assert.ok(Math.abs(press.x - 0.5) < 0.01 && Math.abs(press.y - 0.5) < 0.01, `press at ${press.x},${press.y}`);
  assert.deepEqual(keys.map((e) => [e.type, e.code]), [["keyDown", "KeyA"], ["keyUp", "KeyA"]]);
  // ---- sound: a 1 kHz tone sent as HVA1 is what the page plays ----
  const rate = 24000;
  const tone = 1000;
  const adpcm = { index: 0 };
  let sample = 0;
  const chunk = () => soundChunk(rate, Array.from({ length: 960 }, () =>
    Math.round(12000 * Math.sin((2 * Math.PI * tone * sample++) / rate))), adpcm);
  let heard = null;
  for (let round = 0; round < 40; round++) {
    await screenSend(chunk(), chunk());
    await main.waitForTimeout(80);
    if (round < 25) continue;
    heard = await main.evaluate(heardTone);
    if (heard && heard.level > -60) break;
  }
  assert.ok(heard && heard.level > -60, `no tone heard: ${JSON.stringify(heard)}`);
  assert.ok(Math.abs(heard.hz - tone) / tone < 0.01, `tone at ${heard.hz} Hz`);
  // With the mouse tool off, nothing is sent.
  await main.click('[data-tool="toggleMouse"]');
  await call("test_calls");
  await main.mouse.click(box.x + 10, box.y + 10);
  assert.deepEqual(await calls("send_mouse_event"), []);

  await main.click('[data-tool="toggleSettings"]');
  await main.waitForSelector("#sessionSettings.open");
  await shot("session-settings-tr-dark");
  await fixture("set_capture_settings", inSession({ captureFps: "30" }));
  await main.selectOption("#fps", "30");
  await main.click("#applyCapture");
  await main.waitForTimeout(200);
  assert.deepEqual((await calls("set_capture_settings")).at(-1).args, { resolution: "automatic", fps: "30", monitor: "1" });

  // ---- disconnect: back to the panel, a thumbnail of the session in the strip ----
  await fixture("disconnect_viewer_session", viewer({ status: "requestClosed", sessionEnd: "local" }));
  await fixture("save_session_thumb", null);
  await fixture("get_session_thumbs", {});
  await disconnectAsked("tr", "dark");
  await main.waitForSelector("#secConnect");
  // The strip showed the stored thumbnail before; now the one just taken of the session.
  await main.waitForFunction(() => (document.querySelector('.recent-item[data-code="481 516 234"] img')
    ?.getAttribute("src") ?? "").length > 200);
  // The strip may show the picture before the save call has reached the back end.
  let saves = [];
  for (let i = 0; i < 50 && saves.length === 0; i += 1) {
    saves = await calls("save_session_thumb");
    if (saves.length === 0) await main.waitForTimeout(100);
  }
  const saved = saves.at(-1).args;
  assert.equal(saved.targetId, "481516234");
  assert.deepEqual(saved.jpeg.slice(0, 2), [0xff, 0xd8]);
  await shot("operator-after-session-tr-dark");
  await sayEnds("tr", "dark");

  // ---- the same states in English and the light theme ----
  await main.evaluate(() => {
    localStorage.setItem("hv.theme", "light");
    localStorage.setItem("hv.locale", "en");
  });
  await fixture("get_viewer_state", viewer());
  await main.reload();
  await main.waitForSelector('body[data-theme="light"] #secConnect');
  await shot("operator-panel-en-light");
  await unattendedAttempt("en", "light");
  assert.equal(await main.textContent("#secConnect .badge"), "Status: Unattended access refused");
  await unattendedTileRefused("en", "light");
  await emit("viewer-status", inSession());
  await screenSend(fullFrame(320, 180, picture));
  await main.waitForSelector("#screenSlot canvas.session-frame");
  await emit("remote-monitors", { monitors, selected: "0" });
  await main.waitForSelector('.monitor-btn[data-monitor="all"]');
  await main.click('[data-tool="toggleSettings"]');
  await main.waitForSelector("#sessionSettings.open");
  await shot("session-settings-en-light");
  await fixture("disconnect_viewer_session", viewer({ status: "requestClosed", sessionEnd: "local" }));
  await disconnectAsked("en", "light");
  await main.waitForSelector("#secConnect");
  await sayEnds("en", "light");

  assert.equal(await main.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await main.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(problems, []);
  console.log("operator browser test passed");
} finally {
  await browser?.close();
  await stop();
}
