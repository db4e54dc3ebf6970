// Unattended access as its users have it: the host's user turns it on in the settings
// with a user name and password; the operator, logged in to its account on the server,
// connects with them and gets a session that nobody accepted. Wrong passwords are
// refused and counted by the host and the server; after the limit even the right
// password waits for the host's user, who refuses it. The host turns it off again.
import assert from "node:assert/strict";
import { hostCode, until } from "../remote_desktop.mjs";
import { logLines, shot } from "./world.mjs";

const USER = "destek";
const FAILURE_LIMIT = 5;
const UNATTENDED_PREFIX = "[Gözetimsiz] ";
const TEXTS = {
  refusedBadge: "Durum: Gözetimsiz erişim reddedildi",
  waitingBadge: "Durum: Gözetimsiz erişim doğrulanıyor",
  refusedNote: "Kullanıcı adı veya şifre hatalı. Bilgileri kontrol edip yeniden bağlanın.",
  refusedMessage: "Gözetimsiz bağlantı reddedildi: kullanıcı adı veya şifre hatalı.",
  verifiedMessage: "Gözetimsiz bağlantı doğrulandı.",
  lockedNote: "Art arda hatalı şifre denendiği için gözetimsiz erişim 10 dakika duraklatıldı; bu sürede gelen istekler sizin onayınıza düşer.",
  hostRefusedLog: "gözetimsiz bağlantı reddedildi: kullanıcı adı veya şifre hatalı",
  hostVerifiedLog: "gözetimsiz bağlantı doğrulandı",
};

const status = async (side, command) => {
  const answer = await side.invoke(command);
  assert.ok(!answer.error, `${side.name} ${command}: ${JSON.stringify(answer.error)}`);
  return answer.value;
};

/** Every session event `action` in the server's dump, as "session id/time". */
async function serverEvents(world, action) {
  const state = await world.server.state();
  return Object.entries(state.sessions).flatMap(([id, s]) =>
    s.events.filter((e) => e.action === action).map((e) => `${id}/${e.atUnixMs}`));
}

// Each page is brought to the front before a person uses it: the browser paints a page
// behind another one at a frame or two a second, which the clicks would wait for.
async function openSettings(page, tab) {
  await page.bringToFront();
  await page.click('[data-menu="settings"]');
  await page.waitForSelector('.uni-modal[data-kind="settings"]');
  await page.click(`.uni-modal [data-tab="${tab}"]`);
}

async function closeModal(page) {
  await page.click('.uni-modal [data-modal="close"]');
  await page.waitForSelector(".uni-modal", { state: "detached" });
}

/** The operator types the code and the unattended user name and password and presses connect. */
async function connectUnattended(operator, code, password) {
  const page = operator.page;
  await page.bringToFront();
  await page.fill("#secConnect .id-input", code);
  if (!(await page.isChecked('.ua-connect [name="uaToggle"]'))) await page.check('.ua-connect [name="uaToggle"]');
  await page.fill('.ua-connect [name="uaUser"]', USER);
  await page.fill('.ua-connect [name="uaPassword"]', password);
  await page.click('#secConnect [data-op="connect"]');
}

/** The operator's state with `entry`, the recent entry of `code`. */
async function viewerOf(operator, code) {
  const state = await status(operator, "get_viewer_state");
  return { ...state, entry: state.recent.find((e) => e.displayId === code) ?? null };
}

const IN_FLIGHT = ["requestPending", "requestAccepted", "sessionOpen"];
const idleViewer = (s) => !s.sessionId && !IN_FLIGHT.includes(s.entry?.lastStatus);

export async function run(world) {
  const { host, operator } = world;
  const code = await hostCode(host, operator);
  const password = world.newSecret("unattended password");
  const wrongPassword = world.newSecret("a wrong unattended password");

  // ---- the host's user turns unattended access on in the settings ----
  await openSettings(host.page, "security");
  await host.page.waitForSelector(".uni-modal .ua-form");
  await host.page.fill('.ua-form input[name="username"]', USER);
  await host.page.fill('.ua-form input[name="password"]', password);
  await host.page.fill('.ua-form input[name="passwordRepeat"]', password);
  await host.page.check('.ua-form input[name="consent"]');
  await host.page.click('.ua-form button[type="submit"]');
  await host.page.waitForSelector(".ua-on-note strong");
  assert.equal(await host.page.textContent(".ua-on-note strong"), USER);
  assert.equal(await host.page.locator('.uni-modal input[type="password"]').count(), 0, "no password field is left");
  await closeModal(host.page);
  const enabled = await status(host, "get_unattended_status");
  assert.deepEqual([enabled.enabled, enabled.username, enabled.lockedOut], [true, USER, false]);

  // ---- the operator logs in to its account in the settings ----
  await openSettings(operator.page, "account");
  await operator.page.click(".uni-modal .uni-operator summary");
  await operator.page.waitForSelector('.nv-profile [name="profileUser"]');
  await operator.page.fill('.nv-profile [name="profileUser"]', world.operatorAccount.name);
  await operator.page.fill('.nv-profile [name="profilePassword"]', world.operatorAccount.password);
  await operator.page.click(".nv-profile .nv-save");
  await until("operator profile saved", () => status(operator, "get_viewer_state"),
              (s) => s.username === world.operatorAccount.name && s.hasPassword === true, 15000);
  await closeModal(operator.page);

  // ---- the right password: a session that nobody on the host accepted ----
  const verifiedBefore = logLines(host.profile, TEXTS.hostVerifiedLog).length;
  await connectUnattended(operator, code, password);
  await operator.page.waitForFunction(() => (document.querySelector("#screenSlot canvas.session-frame")?.width ?? 0) > 2,
                                      null, { timeout: 30000 });
  const notice = await until("the host's unattended notice", () => status(host, "get_unattended_notice"),
                             (n) => n !== null, 15000);
  assert.ok(notice.label.includes(world.operatorAccount.name), `notice label ${notice.label}`);
  assert.ok(!notice.label.startsWith(UNATTENDED_PREFIX), "the notice names the operator without the prefix");
  const hosted = await status(host, "get_client_status");
  assert.equal(hosted.status, "accepted");
  assert.equal(await host.page.locator(".req-modal").count(), 0, "no request dialog on the host");
  assert.deepEqual(hosted.permissions, { screen: true, mouse: true, keyboard: true, files: true, clipboard: true, chat: true, admin: false });
  assert.equal(logLines(host.profile, TEXTS.hostVerifiedLog).length, verifiedBefore + 1);
  // Without a window host the host's page shows the notice window in itself, naming the operator.
  const noticeFrame = host.page.frameLocator('.page-windows iframe[data-window="notice"]');
  await noticeFrame.locator(".ua-notice-who strong").waitFor({ timeout: 15000 });
  assert.equal(await noticeFrame.locator(".ua-notice-who strong").textContent(), notice.label);
  await shot(world, host.page, "unattended-notice-host");
  // The server: the request came from the logged-in operator, its label marks it as
  // unattended, and the session recorded the verification.
  const state = await world.server.state();
  const request = Object.values(state.requests).find((r) => r.displayId === code.replaceAll(" ", "") &&
                                                           r.sessionId === hosted.secureSessionId);
  assert.ok(request, `the request of session ${hosted.secureSessionId} in the dump`);
  assert.equal(request.operator, world.operatorAccount.name);
  assert.ok(request.viewerLabel.startsWith(UNATTENDED_PREFIX), request.viewerLabel);
  assert.deepEqual(state.sessions[hosted.secureSessionId].events.map((e) => e.action).filter((a) => a.startsWith("unattended.")),
                   ["unattended.verified"]);
  await operator.page.bringToFront();
  await operator.page.click("#btnDisconnect");
  await operator.page.waitForSelector("#secConnect", { timeout: 20000 });
  await until("host back to waiting", () => status(host, "get_client_status"), (s) => s.status === "waiting");
  await host.page.waitForSelector('.page-windows iframe[data-window="notice"]', { state: "detached", timeout: 15000 });
  await until("operator idle", () => viewerOf(operator, code), idleViewer);

  // ---- wrong passwords: each refused on both sides and counted by the host and the server ----
  const failedBefore = (await serverEvents(world, "unattended.failed")).length;
  const refusedBefore = logLines(host.profile, TEXTS.hostRefusedLog).length;
  const failedSessions = new Set();
  for (let attempt = 1; attempt <= FAILURE_LIMIT; attempt++) {
    await connectUnattended(operator, code, wrongPassword);
    await operator.page.waitForFunction((text) => document.querySelector("#secConnect .badge.error")?.textContent === text,
                                        TEXTS.refusedBadge, { timeout: 30000 });
    assert.equal(await operator.page.textContent("#secConnect .nv-status-note"), TEXTS.refusedNote);
    assert.equal(await operator.page.textContent("#secConnect .nv-message"), TEXTS.refusedMessage);
    await until("host back to waiting", () => status(host, "get_client_status"), (s) => s.status === "waiting");
    await until("operator idle", () => viewerOf(operator, code), idleViewer);
    for (const id of await serverEvents(world, "unattended.failed")) failedSessions.add(id);
    assert.equal(failedSessions.size, failedBefore + attempt, `server's count after attempt ${attempt}`);
    assert.equal(logLines(host.profile, TEXTS.hostRefusedLog).length, refusedBefore + attempt);
    const counted = await status(host, "get_unattended_status");
    assert.equal(counted.lockedOut, attempt >= FAILURE_LIMIT, `locked out after attempt ${attempt}`);
  }
  await shot(world, operator.page, "unattended-refused-operator");
  assert.equal((await status(host, "get_client_status")).status, "waiting");

  // ---- locked out: even the right password waits for the host's user, who refuses it ----
  await openSettings(host.page, "security");
  await host.page.waitForSelector("#secUnattended .note");
  assert.equal(await host.page.textContent("#secUnattended .note"), TEXTS.lockedNote);
  await shot(world, host.page, "unattended-locked-host");
  await closeModal(host.page);
  await connectUnattended(operator, code, password);
  await host.page.bringToFront();
  await host.page.waitForSelector('.req-modal:not(.leaving) [data-decision="reject"]', { timeout: 30000 });
  const pending = await status(host, "get_client_status");
  assert.ok(pending.pendingRequest?.viewerLabel.startsWith(UNATTENDED_PREFIX), JSON.stringify(pending.pendingRequest));
  assert.equal(pending.status, "incoming");
  // Still waiting for the verdict on the operator's side, no session.
  assert.equal((await viewerOf(operator, code)).entry?.lastStatus, "requestPending");
  assert.equal(await operator.page.textContent("#secConnect .badge.pending"), TEXTS.waitingBadge);
  await shot(world, host.page, "unattended-locked-request-host");
  // The dialog takes no decision in its first second; the button is pressed until it goes.
  await until("request dialog refused", async () => {
    await host.page.click('.req-modal:not(.leaving) [data-decision="reject"]', { timeout: 2000 }).catch(() => {});
    return host.page.locator(".req-modal").count();
  }, (count) => count === 0, 30000, 300);
  await until("operator told of the refusal", () => viewerOf(operator, code),
              (s) => s.entry?.lastStatus === "requestRejected");
  await operator.page.bringToFront();
  await operator.page.waitForSelector("#secConnect .badge.error");
  await until("host back to waiting", () => status(host, "get_client_status"), (s) => s.status === "waiting");
  assert.ok((await status(host, "get_unattended_status")).lockedOut, "still locked out");

  // ---- the host turns it off; the operator's toggle goes back ----
  await openSettings(host.page, "security");
  await host.page.click('[data-host="ua-disable"]');
  await host.page.waitForSelector(".uni-modal .ua-form");
  await closeModal(host.page);
  assert.equal((await status(host, "get_unattended_status")).enabled, false);
  await operator.page.bringToFront();
  await operator.page.uncheck('.ua-connect [name="uaToggle"]');
  await operator.page.fill("#secConnect .id-input", "");
}
