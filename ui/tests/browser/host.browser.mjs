// Real-browser test of the host's views served by the C++ bridge: the bridge test
// server answers the host commands from a fixture that the test sets, and emits the
// events the back end would. Checks the main window's host panel, the request modal
// (a hostile label shown verbatim, no script run, no policy violation, the key guard),
// the decisions and their cards, the unattended settings, the notice and the toast;
// saves a screenshot of each state in the dark and light themes, Turkish and English.
// Usage: node tests/browser/host.browser.mjs <bridge test server> <screenshot folder>
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { startBridgeServer } from "./bridge_server.mjs";
import { animationsDone, launchChromium, openWatchedPage } from "./chromium.mjs";

const [serverPath, shotDir] = process.argv.slice(2);
assert.ok(serverPath && shotDir, "usage: host.browser.mjs <server> <screenshot folder>");
mkdirSync(shotDir, { recursive: true });

const HOSTILE = `<img src=x onerror="window.__pwned=1">'Ayşe" & <b>Op</b>`;
const ALL = { screen: true, mouse: true, keyboard: true, files: true, clipboard: true, chat: true, admin: true };
const status = (fields = {}) => ({
  displayId: "481 516 234", status: "waiting", pendingRequest: null, canAccept: false, canReject: false,
  canDisconnect: false, channelEncrypted: false, screenSharing: false, permissions: null, ...fields,
});
const request = (requestId, viewerLabel) => ({ requestId, viewerLabel, createdUnixMs: 1, testOnly: false });
const incoming = (requestId = "r1", label = HOSTILE) =>
  status({ status: "incoming", canAccept: true, canReject: true, pendingRequest: request(requestId, label) });
const accepted = (permissions) => status({
  status: "accepted", canDisconnect: true, channelEncrypted: true, screenSharing: true, permissions,
  pendingRequest: request("r1", HOSTILE),
});
const unattendedOff = { enabled: false, username: "", autostart: false, lockedOut: false };
// The note after each end of a session, by language.
const ENDED = {
  local: {
    tr: "Oturumu siz sonlandırdınız. Ekranınız artık paylaşılmıyor.",
    en: "You ended the session. Your screen is no longer shared.",
  },
  remote: {
    tr: "Bağlantı karşı taraf tarafından sonlandırıldı. Ekranınız artık paylaşılmıyor.",
    en: "The other side ended the connection. Your screen is no longer shared.",
  },
  lost: {
    tr: "Karşı tarafla bağlantı koptu. Ekranınız artık paylaşılmıyor.",
    en: "The connection to the other side was lost. Your screen is no longer shared.",
  },
};

const { ready, stop } = startBridgeServer(serverPath);
const server = await ready;

let browser;
const problems = [];
try {
  browser = await launchChromium();
  const { context } = browser;

  const openPage = async (name, url, viewport) =>
    (await openWatchedPage(context, problems, name, url, viewport)).page;
  const main = await openPage("main", server.main, { width: 1200, height: 780 });
  await main.waitForSelector(".code-card .connection-code");
  const call = (cmd, args = {}) => main.evaluate(([c, a]) => window.velmarot.invokeCommand(c, a), [cmd, args]);
  const fixture = (cmd, answer) => call("test_fixture", { cmd, answer });
  const failing = (cmd, error) => call("test_fixture", { cmd, error });
  const emit = (event, payload) => call("test_emit_event", { event, payload });
  const calls = async (cmd) => (await call("test_calls")).filter((c) => c.cmd === cmd);

  await fixture("get_client_status", status());
  await fixture("get_unattended_status", unattendedOff);
  await fixture("get_directory_status", { state: "online" });
  await fixture("get_elevation_status", { supported: false, elevated: false });

  // ---- the host panel: code in groups, badge, server line ----
  await main.reload();
  await main.waitForSelector(".nv-server .nv-dot.ok");
  assert.equal(await main.textContent(".code-card .connection-code"), "481 516 234");
  assert.equal(await main.getAttribute(".code-card .badge", "class"), "badge idle");
  assert.equal(await main.textContent(".nv-server"), "Sunucu: çevrimiçi bildirildi");
  await emit("directory-status", { state: "rejected" });
  await main.waitForSelector(".nv-server .nv-dot.error");

  // ---- a request: the label as text, no script, focus not on Accept, key guard ----
  await failing("accept_connection", "Erken.");
  await main.evaluate(() => {
    // When the dialog appears: its time, a key-made click on Accept at once, and the
    // time of every key press after it.
    window.__keys = [];
    new MutationObserver((changes, observer) => {
      const dialog = document.querySelector(".req-modal");
      if (!dialog) return;
      observer.disconnect();
      window.__shownAt = performance.now();
      dialog.querySelector('[data-decision="accept"]').click();
      window.addEventListener("keydown", () => window.__keys.push(performance.now() - window.__shownAt), true);
    }).observe(document.body, { childList: true });
  });
  await main.focus(".id-input");
  await main.keyboard.type("12");
  await emit("client-status", incoming());
  await main.waitForSelector(".req-modal .req-modal-label");
  assert.deepEqual(await calls("accept_connection"), [], "a key-made click in the first second");
  assert.equal(await main.textContent(".req-modal-label"), HOSTILE);
  assert.equal(await main.locator(".req-modal img, .req-modal-label b").count(), 0);
  assert.equal(await main.evaluate(() => window.__pwned), undefined);
  await main.waitForFunction(() => document.activeElement?.classList.contains("req-modal-panel"));
  // A user still typing: keys go to the dialog, and Enter or Space on Accept decides
  // nothing in the first second.
  await main.keyboard.type("3 \n");
  await main.focus('.req-modal [data-decision="accept"]');
  await main.keyboard.press("Enter");
  await main.keyboard.press(" ");
  const lastKeyMs = Math.max(...await main.evaluate(() => window.__keys));
  if (lastKeyMs < 950) {
    assert.deepEqual(await calls("accept_connection"), []);
  } else {
    console.log(`keys came ${Math.round(lastKeyMs)} ms after the dialog (a busy machine): real keys not judged`);
    await calls("accept_connection");
  }
  assert.equal(await main.locator(".req-modal.leaving").count(), 0);
  await main.screenshot({ path: join(shotDir, "host-request-tr-dark.png") });

  // ---- a refused accept, then an accept with chosen permissions ----
  await failing("accept_connection", "Şu anda başka bir cihaza bağlısınız. Gelen bağlantıyı kabul etmek için önce o oturumu kapatın.");
  await main.waitForTimeout(1100);
  await main.click('.req-modal [data-decision="accept"]');
  await main.waitForSelector(".req-modal-error:not(:empty)");
  assert.match(await main.textContent(".req-modal-error"), /^Şu anda başka bir cihaza bağlısınız/);
  const chosen = { ...ALL, mouse: false, keyboard: false, admin: false };
  await fixture("accept_connection", accepted(chosen));
  for (const name of ["mouse", "keyboard", "admin"]) await main.uncheck(`.req-modal [data-perm="${name}"]`);
  await main.click('.req-modal [data-decision="accept"]');
  await main.waitForSelector(".request-card");
  await main.waitForSelector(".req-modal", { state: "detached" });
  assert.deepEqual((await calls("accept_connection")).at(-1).args, { permissions: chosen, requestId: "r1" });
  assert.equal(await main.getAttribute(".code-card .badge", "class"), "badge");
  assert.equal(await main.textContent(".code-card .badge"), "Durum: İstek kabul edildi");
  assert.equal(await main.textContent(".request-card strong"), HOSTILE);
  assert.equal(await main.locator("#filePanel").count(), 1);
  await main.screenshot({ path: join(shotDir, "host-accepted-tr-dark.png") });

  // ---- a file message the host's own permission refused is no error on its page ----
  await emit("file-transfer", { transferId: "", name: "", size: 0, bytesDone: 0, direction: "receive", status: "denied",
                                speedBps: 0, etaSecs: 0, error: "Dosya transferi izni yok.", byRemote: false });
  // Events come in order: once the browse line shows the next one, the refusal was handled.
  await emit("remote-browse", "/srv/paylaşım");
  await main.waitForFunction(() => document.querySelector(".host-browse")?.textContent?.includes("/srv/paylaşım"));
  assert.equal(await main.textContent(".request-card .host-card-error"), "");
  assert.equal(await main.locator(".file-row").count(), 0);

  // ---- the session ends from the other side; a new request is rejected ----
  await emit("client-status", status());
  await emit("session-ended", { reason: "remote" });
  await main.waitForSelector("#secHost .nv-status-note");
  await fixture("reject_connection", status());
  await emit("client-status", incoming("r2", "İkinci operatör"));
  await main.waitForSelector(".req-modal .req-modal-label");
  assert.equal(await main.textContent(".req-modal-label"), "İkinci operatör");
  await main.click('.req-modal [data-decision="reject"]');
  await main.waitForSelector(".req-modal", { state: "detached" });
  assert.deepEqual((await calls("reject_connection")).map((c) => c.args), [{ requestId: "r2" }]);

  // ---- a request withdrawn before an answer: the dialog goes, the user is told ----
  await emit("client-status", incoming("r3", "Vazgeçen operatör"));
  await main.waitForSelector(".req-modal:not(.leaving) .req-modal-label");
  await emit("client-status", status());
  await main.waitForSelector(".req-modal", { state: "detached" });
  assert.equal(await main.textContent("#secHost .nv-status-note"),
               "Bağlantı isteği yanıtlanmadan geri çekildi ya da süresi doldu.");

  // ---- the unattended settings round trip ----
  await main.click('[data-menu="settings"]');
  await main.waitForSelector(".uni-modal .ua-form");
  await main.fill('.ua-form input[name="username"]', "destek");
  await main.fill('.ua-form input[name="password"]', "12345");
  await main.fill('.ua-form input[name="passwordRepeat"]', "12345");
  await main.check('.ua-form input[name="consent"]');
  await main.click('.ua-form button[type="submit"]');
  await main.fill('.ua-form input[name="password"]', "gizli-parola");
  await main.fill('.ua-form input[name="passwordRepeat"]', "gizli-parolb");
  await main.click('.ua-form button[type="submit"]');
  await main.waitForSelector(".host-ua-error:not(:empty)");
  assert.equal(await main.textContent(".host-ua-error"), "Şifreler aynı değil.");
  assert.deepEqual(await calls("enable_unattended"), []);
  await main.screenshot({ path: join(shotDir, "host-settings-unattended-off-tr-dark.png") });
  await fixture("enable_unattended", { enabled: true, username: HOSTILE, autostart: true, lockedOut: true });
  await main.fill('.ua-form input[name="passwordRepeat"]', "gizli-parola");
  await main.click('.ua-form button[type="submit"]');
  await main.waitForSelector(".ua-on-note strong");
  assert.deepEqual((await calls("enable_unattended")).map((c) => c.args),
                   [{ username: "destek", password: "gizli-parola", consent: true }]);
  assert.equal(await main.textContent(".ua-on-note strong"), HOSTILE);
  assert.ok(await main.isDisabled('[data-host="autostart"]'));
  await main.screenshot({ path: join(shotDir, "host-settings-unattended-on-tr-dark.png") });
  await fixture("disable_unattended", { ...unattendedOff, autostart: true });
  await main.click('[data-host="ua-disable"]');
  await main.waitForSelector(".uni-modal .ua-form");
  assert.equal((await calls("disable_unattended")).length, 1);
  await main.keyboard.press("Escape");
  await main.waitForSelector(".uni-modal", { state: "detached" });

  // ---- every state in both themes and both languages ----
  const states = [
    ["waiting", async () => { await emit("client-status", status()); }],
    ["request", async () => {
      await emit("client-status", incoming("r9"));
      await main.waitForSelector(".req-modal:not(.leaving) .req-modal-label");
    }],
    ["withdrawn", async () => {
      await emit("client-status", status());
      await main.waitForSelector(".req-modal", { state: "detached" });
      await main.waitForSelector("#secHost .nv-status-note");
    }],
    ["accepted", async () => {
      await emit("client-status", accepted(ALL));
      await main.waitForSelector(".req-modal", { state: "detached" });
      await main.waitForSelector(".request-card");
    }],
    ...["local", "remote", "lost"].map((end) => [`ended-${end}`, async () => {
      await emit("client-status", accepted(ALL));
      await main.waitForSelector(".request-card");
      await emit("client-status", status());
      await emit("session-ended", { reason: end });
      await main.waitForSelector("#secHost .nv-status-note");
      assert.equal(await main.textContent("#secHost .nv-status-note"), ENDED[end][currentLocale]);
    }]),
    ["settings", async () => {
      await emit("client-status", status());
      // A render of the new status between the press and the release would take the click.
      await main.waitForSelector(".request-card", { state: "detached" });
      await main.click('[data-menu="settings"]');
      await main.waitForSelector(".uni-modal #secUnattended");
    }],
  ];
  let currentLocale = "tr";
  const notice = await openPage("notice", server.notice, { width: 390, height: 124 });
  const toast = await openPage("request", server.request, { width: 380, height: 118 });
  await fixture("get_unattended_notice", { sessionId: "s", label: HOSTILE, startedUnixMs: Date.now() - 3_725_000 });
  await fixture("get_client_status", incoming("r9"));
  for (const theme of ["dark", "light"]) {
    for (const locale of ["tr", "en"]) {
      const tag = `${locale}-${theme}`;
      currentLocale = locale;
      await main.evaluate(([t, l]) => {
        localStorage.setItem("hv.theme", t);
        localStorage.setItem("hv.locale", l);
      }, [theme, locale]);
      await fixture("get_client_status", status());
      // The browser draws frames for the page in front only.
      await main.bringToFront();
      await main.reload();
      await main.waitForSelector(`body[data-theme="${theme}"] .code-card`);
      assert.equal(await main.getAttribute("html", "lang"), locale);
      for (const [name, enter] of states) {
        await enter();
        await animationsDone(main);  // the dialogs' opening animations
        await main.screenshot({ path: join(shotDir, `host-${name}-${tag}.png`) });
      }
      await fixture("get_client_status", incoming("r9"));
      for (const [name, page, ready] of [["notice", notice, ".ua-notice-who strong"], ["toast", toast, ".req-toast-who"]]) {
        await page.bringToFront();
        await page.reload();
        await page.waitForSelector(`body[data-theme="${theme}"] ${ready}`);
        await animationsDone(page);
        // The card lies whole in its window, its border clear of every edge.
        const card = await page.evaluate(() => {
          const box = document.querySelector(".req-toast, .ua-notice").getBoundingClientRect();
          return box.left >= 1 && box.top >= 1 && box.right <= innerWidth - 1 && box.bottom <= innerHeight - 1 &&
            document.documentElement.scrollWidth <= innerWidth ? "" : JSON.stringify({ box, innerWidth, innerHeight });
        });
        assert.equal(card, "", `the ${name} card is cut off (${tag})`);
        await page.screenshot({ path: join(shotDir, `host-${name}-${tag}.png`) });
      }
    }
  }

  // ---- the notice and the toast ----
  const noticeStarted = Date.now() - 3_725_000;
  await fixture("get_unattended_notice", { sessionId: "s", label: HOSTILE, startedUnixMs: noticeStarted });
  await notice.reload();
  await notice.waitForSelector(".ua-notice-who strong");
  assert.equal(await notice.textContent(".ua-notice-who strong"), HOSTILE);
  // h:mm:ss of the time since the start, read at some moment between the start and now.
  const shown = /^(\d+):(\d\d):(\d\d)$/.exec(await notice.textContent(".ua-notice-time"));
  assert.ok(shown, "the session time is h:mm:ss past an hour");
  const shownSeconds = Number(shown[1]) * 3600 + Number(shown[2]) * 60 + Number(shown[3]);
  assert.ok(shownSeconds >= 3725 && shownSeconds <= Math.ceil((Date.now() - noticeStarted) / 1000),
            `session time ${shown[0]}`);
  await emit("unattended-notice", { sessionId: "s", label: "Yeni operatör", startedUnixMs: Date.now() });
  await notice.waitForFunction(() => document.querySelector(".ua-notice-who strong")?.textContent === "Yeni operatör");
  // The count starts again from the new session's start.
  await notice.waitForFunction(() => /^00:0\d$/.test(document.querySelector(".ua-notice-time")?.textContent ?? ""));
  await notice.click(".ua-stop");
  assert.equal(await toast.textContent(".req-toast-who"), HOSTILE);
  await emit("client-status", incoming("r10", "Başka biri"));
  await toast.waitForFunction(() => document.querySelector(".req-toast-who")?.textContent === "Başka biri");
  await toast.click(".req-toast");
  await toast.waitForSelector(".req-toast.leaving");
  // Both windows' commands reach the back end (each read takes the calls recorded so far).
  const recorded = [];
  const end = Date.now() + 10000;
  while (!["disconnect_connection", "open_request_from_toast"].every((cmd) => recorded.some((c) => c.cmd === cmd))) {
    assert.ok(Date.now() < end, `the notice's and the toast's commands arrive: ${JSON.stringify(recorded)}`);
    recorded.push(...(await call("test_calls")));
  }
  assert.deepEqual(recorded.filter((c) => c.cmd === "disconnect_connection").map((c) => c.window), ["notice"]);
  assert.deepEqual(recorded.filter((c) => c.cmd === "open_request_from_toast").map((c) => c.window), ["request"]);

  for (const page of [main, notice, toast]) {
    problems.push(...(await page.evaluate(() => window.__cspViolations)).map((v) => `policy violation: ${v}`));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  }
  assert.deepEqual(problems, [], "no console error and no policy violation");
  console.log("host browser test passed; screenshots in", shotDir);
} catch (error) {
  if (problems.length) console.error("page problems:\n" + problems.join("\n"));
  throw error;
} finally {
  if (browser) await browser.close();
  await stop();
}
