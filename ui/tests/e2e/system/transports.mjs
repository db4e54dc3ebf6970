// A session over every transport, each forced in turn: direct, the WebSocket relay, the
// TCP relay and the server's envelopes. The transport is forced from outside the
// programs: both are started again on their profiles with their outgoing connections
// limited (a preloaded library refuses the others) and the relay of their configuration
// set. Over each transport, as the users have it: the operator types the host's code
// from the host's page, the host accepts in its dialog with chosen permissions; the
// canvas shows the host's screen, follows a change, shows the second monitor and back;
// the host's tone plays in the operator's page; a click and Turkish text reach the probe
// window; files, clipboard and chat go both ways (exchange.mjs); one side disconnects
// (the operator on some transports, the host on the others) and the operator's recent
// strip shows the host's picture. Each step is checked on both programs and in the
// server's state dump, which names the relay each side joined and counts what went
// through the relays and the envelopes. The programs end on the direct path, as the
// world began.
import assert from "node:assert/strict";
import { cpSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { heardTone } from "../../browser/audio_tap.mjs";
import { hostCode, psnr, resize, until } from "../remote_desktop.mjs";
import { exchangeSteps, PERMISSIONS as GRANTED } from "./exchange.mjs";
import {
  canvasPoint, canvasShows, cropped, hostDisplay, hostStatus, operatorPaints, operatorSees, serverSession,
  viewerState,
} from "./sessions.mjs";
import { logLines, MONITORS, shot, startSideAgain, stopSide } from "./world.mjs";

const TYPED = "ğüşıöç İ";
const CLICKED = { x: 200, y: 300 };  // on the primary monitor
const TONE_SECONDS = 30;
const THUMB_MIN_PSNR_DB = 22;  // a small JPEG of the screen
const TEXTS = {
  pathChosen: "taşıma yolu seçildi",
  envelopesChosen: "P2P ve relay başarısız; signaling HTTP zarfları",
  operatorClosed: "Durum: İstek kapatıldı",
  hostEndedByOperator: "Bağlantı karşı taraf tarafından sonlandırıldı. Ekranınız artık paylaşılmıyor.",
  monitors: [["0", "Monitör 1 (1280×720) · Ana monitör"], ["1", "Monitör 2 (800×600)"], ["all", "Tüm monitörler"]],
};

/**
 * The transports: how each is forced (the ports the programs may connect to besides the
 * signalling server's, null for any; the relay of their configuration), the path their
 * logs name, the relay the server sees them join, which side disconnects, the tone. The
 * host sends its sound only over a direct or relay link, never as envelopes through the
 * server: over the envelopes no tone is listened for.
 */
const TRANSPORTS = [
  { name: "direct", allow: null, relayUrl: () => "", path: "Direct", relay: null, endedBy: "operator", hz: 600 },
  { name: "WebSocket relay", allow: () => [], relayUrl: () => "", path: "Relay", relay: "ws", endedBy: "host", hz: 700 },
  { name: "TCP relay", allow: (s) => [s.tcpRelayPort], relayUrl: (s) => s.tcpRelay, path: "Relay", relay: "tcp",
    endedBy: "operator", hz: 800 },
  { name: "server envelopes", allow: () => [], relayUrl: (s) => s.tcpRelay, path: "envelopes", relay: null,
    endedBy: "host", hz: null },
];

/** The programs' environment and relay setting for `transport`. */
function forcing(world, transport) {
  const { server } = world;
  const env = transport.allow === null ? {} : {
    LD_PRELOAD: world.paths.refuseConnect,
    HV_TEST_CONNECT_ALLOW: [server.port, ...transport.allow(server)].join(","),
  };
  return { env, relayUrl: transport.relayUrl(server) };
}

/** Sets `relay_url` in the app.toml of `profile`. */
function setRelayUrl(profile, url) {
  const path = join(profile.configFolder, "app.toml");
  const text = readFileSync(path, "utf8");
  assert.match(text, /^relay_url = .*$/m, "the configuration has a relay setting");
  profile.writeConfig(text.replace(/^relay_url = .*$/m, `relay_url = ${JSON.stringify(url)}`));
}

/** Starts both programs again on their profiles as `forced` says, unless they already run so. */
async function force(world, forced) {
  const key = JSON.stringify(forced);
  if ((world.forcedTransport ?? JSON.stringify(forcing(world, TRANSPORTS[0]))) === key) return;
  await Promise.all(["host", "operator"].map(async (which) => {
    await stopSide(world, which);
    setRelayUrl(world[which].profile, forced.relayUrl);
    await startSideAgain(world, which, { env: forced.env });
  }));
  world.forcedTransport = key;
}

/** The transports `side` has logged choosing, oldest first: "Direct", "Relay" or "envelopes". */
function choices(side) {
  const lines = [...logLines(side.profile, TEXTS.pathChosen), ...logLines(side.profile, TEXTS.envelopesChosen)]
    .map((line) => JSON.parse(line));
  return lines.sort((a, b) => (a.timestamp < b.timestamp ? -1 : a.timestamp > b.timestamp ? 1 : 0))
    .map((e) => (e.fields.message === TEXTS.pathChosen ? e.fields.path : "envelopes"));
}

/**
 * What went from `party` ("client" or "viewer") through the relays (data frames) and as
 * envelopes while `action` ran, by the server's counts.
 */
async function carried(world, id, party, action) {
  const before = (await serverSession(world, id)).transport[party];
  await action();
  const after = (await serverSession(world, id)).transport[party];
  return { relay: after.relayFrames - before.relayFrames, envelopes: after.envelopes - before.envelopes };
}

/** Checks that what `carried` counted went the way `transport` goes. */
function assertCarried(counted, transport, what) {
  const way = transport.relay ? "relay" : transport.path === "envelopes" ? "envelopes" : null;
  const message = `${transport.name}, ${what}: through the server ${JSON.stringify(counted)}`;
  if (way === "relay") assert.ok(counted.relay > 0 && counted.envelopes === 0, message);
  else if (way === "envelopes") assert.ok(counted.envelopes > 0 && counted.relay === 0, message);
  else assert.deepEqual(counted, { relay: 0, envelopes: 0 }, message);
}

/** The pixels of the picture that `selector` names in `page`, as `{ width, height, rgb }`. */
async function imagePixels(page, selector) {
  const { width, height, base64 } = await page.evaluate(async (sel) => {
    const img = document.querySelector(sel);
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext("2d");
    context.drawImage(img, 0, 0);
    const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let text = "";
    for (let i = 0; i < data.length; i += 4) text += String.fromCharCode(data[i], data[i + 1], data[i + 2]);
    return { width: canvas.width, height: canvas.height, base64: btoa(text) };
  }, selector);
  return { width, height, rgb: Buffer.from(base64, "base64") };
}

// ---- 1. the code typed, the request accepted with chosen permissions ----
async function connect(world, transport) {
  const { host, operator } = world;
  const code = await hostCode(host, operator);
  await host.page.bringToFront();
  await host.page.waitForSelector(".code-card .connection-code");
  const shown = await host.page.textContent(".code-card .connection-code");
  assert.equal(shown, code, "the host's page shows its code");

  const page = operator.page;
  await page.bringToFront();
  await page.waitForSelector("#secConnect .id-input", { timeout: 15000 });
  const thumb = `.recent-item[data-code="${code}"] img`;
  const viewer = await viewerState(world)();
  const chosenBefore = { host: choices(host).length, operator: choices(operator).length };
  await page.fill("#secConnect .id-input", "");
  await page.click("#secConnect .id-input");
  await page.keyboard.type(shown, { delay: 20 });
  await page.click('#secConnect [data-op="connect"]');
  await page.waitForSelector('#secConnect [data-op="cancel"]', { timeout: 15000 });

  await host.page.bringToFront();
  await host.page.waitForSelector(".req-modal:not(.leaving) .req-modal-label", { timeout: 30000 });
  const label = await host.page.textContent(".req-modal-label");
  const pending = (await hostStatus(world)()).pendingRequest;
  const request = (await world.server.state()).requests?.[pending?.requestId];
  assert.equal(request?.status, "pending", `${transport.name}: the server holds the request: ${JSON.stringify(request)}`);
  assert.equal(label, request.viewerLabel, "the dialog shows the label the operator sent");
  assert.ok(label.includes(viewer.deviceName), `the label ${label} names the operator's device ${viewer.deviceName}`);
  // The host's user grants what the exchange steps need, all but administration.
  for (const [name, on] of Object.entries(GRANTED)) await host.page.setChecked(`.req-modal [data-perm="${name}"]`, on);
  await host.page.click('.req-modal:not(.leaving) [data-decision="accept"]');
  await host.page.waitForSelector(".req-modal", { state: "detached", timeout: 10000 });

  const hosting = await until(`${transport.name}: the host runs the session`, hostStatus(world),
                              (s) => s?.status === "accepted" && s.channelEncrypted);
  assert.deepEqual(hosting.permissions, GRANTED, "the host granted what its user chose");
  await host.page.waitForSelector(".request-card .perm-grid", { timeout: 10000 });
  for (const [name, on] of Object.entries(GRANTED)) {
    assert.equal(await host.page.isChecked(`.request-card [data-perm="${name}"]`), on, `the host's card shows ${name}`);
  }
  const viewing = await until(`${transport.name}: the operator's session open`, viewerState(world),
                              (s) => s?.status === "sessionOpen" && s.channelEncrypted);
  assert.deepEqual([viewing.mouseEnabled, viewing.keyboardEnabled, viewing.filesEnabled, viewing.clipboardEnabled,
                    viewing.chatEnabled], [true, true, true, true, true], "the operator may use what was granted");
  const id = hosting.secureSessionId ?? viewing.sessionId;
  assert.equal(viewing.sessionId, id, "both sides name one session");
  const session = await serverSession(world, id);
  assert.equal(session?.open, true, "the server holds the session open");
  assert.deepEqual(session.permissions, GRANTED, "the server's session has the granted permissions");
  const redeemed = (await world.server.state()).requests[pending.requestId];
  assert.deepEqual([redeemed.status, redeemed.tokenUsed, redeemed.sessionId], ["session", true, id],
                   "the server's request was accepted and redeemed into the session");

  // The transport each side chose, by their logs and by the server.
  for (const name of ["host", "operator"]) {
    const chosen = await until(`${transport.name}: the ${name} chose its transport`, async () => choices(world[name]),
                               (list) => list.length > chosenBefore[name]);
    assert.equal(chosen.at(-1), transport.path, `${transport.name}: the ${name} chose ${chosen.at(-1)}`);
  }
  const seen = await until(`${transport.name}: the server sees the transport`, async () => (await serverSession(world, id)).transport,
                           (t) => (transport.relay ? t.client.relay === transport.relay && t.viewer.relay === transport.relay
                                                   : t.client.relayJoins === 0 && t.viewer.relayJoins === 0));
  world.log(`${transport.name}: the server sees ${JSON.stringify(seen)}`);
  return { id, code, thumb };
}

// ---- 2. the host's screen, a change, the second monitor, the tone ----
async function screenAndSound(world, transport, id) {
  const page = world.operator.page;
  await page.bringToFront();
  await operatorPaints(world);
  const primary = await canvasShows(world, MONITORS[0], transport.name);
  world.figures[`PSNR over ${transport.name}`] = `${primary.db.toFixed(1)} dB (${primary.width}×${primary.height})`;
  const colour = (world.probe.change ?? 0) + 1;
  assertCarried(await carried(world, id, "client", () => operatorSees(world, colour, transport.name)),
                transport, "the host's picture");

  await page.waitForSelector('.session-tools [data-monitor="1"]', { timeout: 15000 });
  const buttons = await page.$$eval(".session-tools [data-monitor]",
                                    (list) => list.map((b) => [b.dataset.monitor, b.getAttribute("aria-label")]));
  assert.deepEqual(buttons, TEXTS.monitors, "the operator's toolbar offers the host's monitors");
  await page.click('.session-tools [data-monitor="1"]');
  await until(`${transport.name}: the second monitor chosen`, viewerState(world), (s) => s?.captureMonitor === "1");
  await page.waitForSelector('.session-tools [data-monitor="1"].active', { timeout: 10000 });
  const second = await canvasShows(world, MONITORS[1], `${transport.name}, second monitor`);
  await shot(world, page, `transports-${transport.relay ?? transport.path}-second-monitor`);
  await page.click('.session-tools [data-monitor="0"]');
  await until(`${transport.name}: the primary monitor chosen`, viewerState(world), (s) => s?.captureMonitor === "0");
  await canvasShows(world, MONITORS[0], `${transport.name}, back on the primary monitor`);
  world.log(`${transport.name}: second monitor at ${second.db.toFixed(1)} dB (${second.width}×${second.height})`);

  if (world.pulse.skipped || !transport.hz) return;
  const player = world.rig.playTone(world.pulse, transport.hz, TONE_SECONDS);
  try {
    const heard = await until(`${transport.name}: the host's ${transport.hz} Hz tone in the operator's page`, async () => {
      const ended = await player.waitExit(0);
      assert.equal(ended, null, `the tone's player ended ${JSON.stringify(ended)}: ${player.out.stderr.join(" ")}`);
      return page.evaluate(heardTone);
    }, (h) => h !== null && h.level > -60 && Math.abs(h.hz - transport.hz) / transport.hz < 0.01, TONE_SECONDS * 1000, 300);
    world.log(`${transport.name}: tone heard at ${heard.hz.toFixed(1)} Hz, ${heard.level.toFixed(1)} dB`);
  } finally {
    await player.stop(2000);
  }
}

// ---- 3. a click and Turkish text reach the probe window ----
async function input(world, transport, id) {
  const { page } = world.operator;
  const probe = world.probe.run;
  const from = probe.out.stdout.length;
  const typed = () => probe.out.stdout.slice(from).filter((l) => l.startsWith("key ")).map((l) => l.slice(4)).join("");
  // The keyboard commands the page sends, to tell a key lost on the way from one never sent.
  const cdp = await page.context().newCDPSession(page);
  const sent = [];
  cdp.on("Network.webSocketFrameSent", ({ response }) => {
    if (response.payloadData.includes("send_keyboard_event")) sent.push(response.payloadData);
  });
  await cdp.send("Network.enable");
  const counted = await carried(world, id, "viewer", async () => {
    const point = await canvasPoint(page, MONITORS[0], CLICKED);
    await page.mouse.click(point.x, point.y);
    const button = await probe.waitFor("stdout", /^button /, 20000, from);
    const [bx, by, which] = button.split(" ").slice(1).map(Number);
    assert.equal(which, 1, button);
    assert.ok(Math.abs(bx - CLICKED.x) <= point.slack && Math.abs(by - CLICKED.y) <= point.slack,
              `${transport.name}: the click landed at ${bx},${by}, not near ${CLICKED.x},${CLICKED.y}`);
    await page.keyboard.type(TYPED, { delay: 20 });
    await until(`${transport.name}: the typed text in the probe window`, typed, (t) => t === TYPED, 20000)
      .catch((error) => { throw new Error(`${error.message}; the page sent ${sent.join(" ")}`); });
  });
  await cdp.detach();
  assertCarried(counted, transport, "the operator's input");
}

// ---- 6. one side disconnects; both back on their panels; the thumbnail ----
async function disconnect(world, transport, { id, code, thumb }) {
  const { host, operator } = world;
  const screen = cropped(await hostDisplay(world), MONITORS[0]);
  const ender = transport.endedBy === "operator" ? operator : host;
  await ender.page.bringToFront();
  await ender.page.click(transport.endedBy === "operator" ? "#btnDisconnect" : '.request-card [data-host="disconnect"]');
  await operator.page.waitForSelector("#secConnect .id-input", { timeout: 30000 });
  await host.page.waitForSelector(".code-card .badge.idle", { timeout: 30000 });
  await until(`${transport.name}: the operator's session over`, viewerState(world),
              (s) => s && s.status !== "sessionOpen" && !s.channelEncrypted && !s.sessionId);
  await until(`${transport.name}: the host waiting`, hostStatus(world),
              (s) => s?.status === "waiting" && !s.channelEncrypted && !s.screenSharing);
  await until(`${transport.name}: the server closed the session`, () => serverSession(world, id), (s) => s?.open === false);
  if (transport.endedBy === "operator") {
    await host.page.waitForFunction((text) => document.body.textContent.includes(text), TEXTS.hostEndedByOperator,
                                    { timeout: 15000 });
  } else {
    await operator.page.waitForFunction((text) => document.querySelector("#secConnect")?.textContent.includes(text),
                                        TEXTS.operatorClosed, { timeout: 15000 });
  }

  // The strip may show the thumbnail kept from an earlier session first; this session's
  // differs from it in the probe's region, whose colour each session changed.
  await operator.page.bringToFront();
  await operator.page.waitForSelector(thumb, { timeout: 30000 });
  await until(`${transport.name}: the recent strip shows the host's screen as the session left it`, async () => {
    const picture = await imagePixels(operator.page, thumb);
    return { db: psnr(picture, resize(screen, picture.width, picture.height)), width: picture.width, height: picture.height };
  }, (m) => m.db > THUMB_MIN_PSNR_DB, 30000, 300);
  await shot(world, operator.page, `transports-${transport.relay ?? transport.path}-after`);
  assert.equal(code, (await hostStatus(world)()).displayId);
}

export async function run(world) {
  try {
    for (const transport of TRANSPORTS) {
      const begun = Date.now();
      await force(world, forcing(world, transport));
      const session = await connect(world, transport);
      await screenAndSound(world, transport, session.id);
      await input(world, transport, session.id);
      await exchangeSteps(world, transport.name);
      await disconnect(world, transport, session);
      world.log(`transports: ${transport.name} in ${((Date.now() - begun) / 1000).toFixed(1)} s`);
    }
    await force(world, forcing(world, TRANSPORTS[0]));
    // The operator's page in front, as the world began: a page behind another one
    // paints a frame or two a second.
    await world.operator.page.bringToFront();
  } catch (error) {
    // The programs' logs go where the screenshots go, to tell what each side did.
    for (const name of ["host", "operator"]) {
      cpSync(world[name].profile.logsFolder, join(world.paths.shots, "transports-logs", name), { recursive: true });
    }
    throw error;
  }
}
