// Process test of a host without a screen (no display, as the headless program runs): a
// session it accepts with the screen permission says on both sides, in each language,
// that there is no screen to share, instead of "sharing" on one side and waiting for a
// picture on the other, also on an operator page reloaded during the session. The host's
// page is switched from Turkish to English in place; the operator connects a second time
// in English, and is told again. Every process it starts is ended before it ends.
// Usage: node tests/e2e/screenless.e2e.mjs <velmarot> <hv-signal-server> [screenshot folder]
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { connectByCommands, hostCode, Rig, until } from "./remote_desktop.mjs";

const [programPath, serverPath, shotDir] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: screenless.e2e.mjs <velmarot> <hv-signal-server> [screenshot folder]");
if (shotDir) mkdirSync(shotDir, { recursive: true });

const PERMISSIONS = { screen: true, mouse: true, keyboard: true, files: false, clipboard: false, chat: false, admin: false };
const TEXTS = {
  tr: { host: "Bu bilgisayarda paylaşılacak ekran yok", operator: "Uzak bilgisayarda paylaşılacak ekran yok.",
        sharing: "Ekran paylaşılıyor", waiting: "Ekran görüntüsü bekleniyor." },
  en: { host: "This computer has no screen to share", operator: "The remote computer has no screen to share.",
        sharing: "Screen is being shared", waiting: "Waiting for a screen frame." },
};

const rig = new Rig();
const problems = [];
try {
  await rig.startServer(serverPath);
  await rig.startBrowser();
  const host = await rig.startSide(programPath, "host", { problems, viewport: { width: 1000, height: 720 } });
  const operator = await rig.startSide(programPath, "operator", { problems, viewport: { width: 1000, height: 620 } });
  const code = await hostCode(host, operator);
  const shot = async (side, name) => {
    if (shotDir) await side.page.screenshot({ path: join(shotDir, `screenless-${name}.png`) });
  };

  // Both sides say so in their own words: the host's card, the operator's stage.
  const check = async (language) => {
    const texts = TEXTS[language];
    await host.page.waitForSelector(".request-card .host-screen-missing", { timeout: 30000 });
    const card = await host.page.textContent(".request-card");
    assert.ok(card.includes(texts.host), card);
    assert.ok(!card.includes(texts.sharing), card);
    await operator.page.waitForSelector(".session-stage .session-no-screen", { timeout: 30000 });
    const stage = await operator.page.textContent(".session-stage");
    assert.ok(stage.includes(texts.operator), stage);
    assert.ok(!stage.includes(texts.waiting), stage);
    await host.page.locator(".host-screen-missing").scrollIntoViewIfNeeded();
    await shot(host, `host-${language}`);
    await shot(operator, `operator-${language}`);
  };

  const ready = (s) => s.channelEncrypted === true;
  await connectByCommands(operator, host, code, PERMISSIONS, "a session with a screenless host", ready);
  await check("tr");

  // A reload during the session is told at once: the host repeats an unchanged list only
  // every 30 s, so the note must come from what the operator kept of the session.
  const reloaded = Date.now();
  await operator.page.reload();
  await operator.page.waitForSelector(".session-stage .session-no-screen", { timeout: 10000 });
  console.log(`screenless e2e: the note after a reload in ${Date.now() - reloaded} ms`);
  await check("tr");

  // English: the host's page in place, through its settings; the operator in a new session
  // with the same host process, which nothing the first session left behind may end.
  await host.page.click('[data-menu="settings"]');
  await host.page.click('[data-tab="language"]');
  await host.page.click('[data-locale-choice="en"]');
  await host.page.keyboard.press("Escape");
  await operator.page.click("#btnDisconnect");
  await host.page.waitForSelector(".code-card .badge.idle", { timeout: 30000 });
  // The host has ended the first session: a request sent before that is cleared with it.
  await until("host back to waiting", async () => (await host.invoke("get_client_status")).value,
              (s) => s?.status === "waiting" && !s.secureSessionId);
  await operator.invoke("set_ui_setting", { key: "hv.locale", value: "en" });
  await operator.page.evaluate(() => localStorage.setItem("hv.locale", "en"));
  await operator.page.reload();
  await operator.page.waitForSelector("#secConnect", { timeout: 15000 });
  await connectByCommands(operator, host, code, PERMISSIONS, "a second session with a screenless host", ready);
  await check("en");

  for (const side of [host, operator]) {
    problems.push(...(await side.page.evaluate(() => window.__cspViolations ?? [])).map((v) => `policy violation: ${v}`));
  }
  assert.deepEqual(problems, [], "no page error and no policy violation");
  console.log("screenless e2e: ok");
} catch (error) {
  rig.printLogTails();
  throw error;
} finally {
  await rig.close();
}
