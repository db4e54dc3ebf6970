// The account server of the built-in configuration is the local server: the host's user
// sends a feedback from the help view and is thanked; a session of more than 3 s ends and
// both sides report its statistics. Both arrive at the server with the members the
// program sends, and no secret of the run is in them.
import assert from "node:assert/strict";
import { until } from "../remote_desktop.mjs";
import { closeSession, openSession } from "./sessions.mjs";
import { serverSecrets, shot } from "./world.mjs";

const THANKS = "Teşekkürler! Geri bildiriminiz bize ulaştı.";
const SESSION_MS = 3500;  // a session this long is reported (3 whole seconds at the least)
const FEEDBACK_KEYS = ["appVersion", "computerName", "deviceCode", "email", "kind", "message", "os"];
const SESSION_KEYS = ["appVersion", "computerName", "deviceCode", "os", "peer", "role", "seconds"];
const SCREEN_ONLY = { screen: true, mouse: false, keyboard: false, files: false, clipboard: false, chat: false, admin: false };

/** The account posts of `route` the server received from `since` (its clock is ours). */
async function accountPosts(world, route, since) {
  const state = await world.server.state();
  return (state.accountPosts ?? []).filter((p) => p.route === route && p.receivedUnixMs >= since);
}

/** The device code of `side` as the account posts carry it: nine digits. */
async function deviceCode(side) {
  const code = (await side.invoke("get_client_status")).value?.displayId ?? "";
  assert.match(code, /^\d{3} \d{3} \d{3}$/);
  return code.replaceAll(" ", "");
}

/** Fails naming every secret of the run that `posts` hold. */
async function assertNoSecret(world, posts) {
  const secrets = new Map(world.secrets);
  for (const [value, label] of serverSecrets(await world.server.state())) secrets.set(value, label);
  const text = JSON.stringify(posts);
  const found = [...secrets].filter(([value]) => text.includes(value)).map(([, label]) => label);
  assert.deepEqual(found, [], "no secret in what reached the account server");
}

export async function run(world) {
  const version = (await world.host.invoke("get_app_info")).value?.version;
  assert.match(version ?? "", /^\d+\.\d+\.\d+$/);
  const hostCode = await deviceCode(world.host);
  const operatorCode = await deviceCode(world.operator);

  // ---- a feedback, as the host's user sends it ----
  const sentAt = Date.now();
  const page = world.host.page;
  await page.bringToFront();
  await page.click('[data-menu="help"]');
  await page.waitForSelector('.uni-modal[data-kind="help"]');
  await page.click('.uni-modal [data-tab="feedback"]');
  await page.click('.feedback-form [data-fb-kind="bug"]');
  await page.fill('.feedback-form textarea[name="message"]', "  Ekran paylaşımı bir an durdu.\n");
  await page.fill('.feedback-form input[name="email"]', " kullanici@example.com ");
  await page.click(".feedback-form [data-fb-send]");
  await page.waitForFunction((text) => document.querySelector(".uni-modal .uni-notice.ok")?.textContent === text,
                             THANKS, { timeout: 20000 });
  await shot(world, page, "account-feedback-sent");
  await page.click('.uni-modal [data-modal="close"]');
  await page.waitForSelector(".uni-modal", { state: "detached" });
  const [feedback] = await until("the feedback at the server", () => accountPosts(world, "feedback", sentAt),
                                 (posts) => posts.length === 1);
  assert.deepEqual(Object.keys(feedback.body).sort(), FEEDBACK_KEYS);
  assert.deepEqual({ ...feedback.body, computerName: undefined }, {
    appVersion: version, computerName: undefined, deviceCode: hostCode, email: "kullanici@example.com",
    kind: "bug", message: "Ekran paylaşımı bir an durdu.", os: "windows x86_64",
  });
  assert.ok(feedback.body.computerName, "the feedback names the computer");

  // ---- a session of more than 3 s, reported by both sides once it ends ----
  const openedAt = Date.now();
  const id = await openSession(world, "account session", SCREEN_ONLY);
  await new Promise((resolve) => setTimeout(resolve, SESSION_MS));
  await closeSession(world, id, "account session");
  const lasted = Math.ceil((Date.now() - openedAt) / 1000);
  const reports = await until("both sides' session statistics at the server",
                              () => accountPosts(world, "session", openedAt), (posts) => posts.length === 2);
  const byRole = Object.fromEntries(reports.map((p) => [p.body.role, p.body]));
  for (const [role, code] of [["host", hostCode], ["controller", operatorCode]]) {
    const body = byRole[role];
    assert.ok(body, `a report with role ${role}: ${JSON.stringify(reports)}`);
    assert.deepEqual(Object.keys(body).sort(), SESSION_KEYS, role);
    assert.equal(body.deviceCode, code, role);
    assert.equal(body.peer, null, role);
    assert.ok(Number.isInteger(body.seconds) && body.seconds >= 3 && body.seconds <= lasted,
              `${role} reports ${body.seconds} s of a session of at most ${lasted} s`);
    assert.ok(body.os && body.computerName && body.appVersion, `${role}: ${JSON.stringify(body)}`);
  }
  await assertNoSecret(world, [feedback, ...reports]);
}
