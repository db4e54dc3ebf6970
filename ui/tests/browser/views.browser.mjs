// Real-browser test of the settings, help, feedback and update views, the file manager,
// the clipboard panel, the host's file and clipboard cards and the chat window, served by
// the C++ bridge test server from fixtures the test sets, with the events the back end
// would emit; the connect card refusing an unattended Connect with its password empty, and the
// host's notes on the operator's transfers by what became of them. Peer texts carry markup and
// must show verbatim without running anything; a screenshot of each view is saved in both
// themes and both languages (the connect card and the host's cards at 800×600 too).
// With HV_VIEW_SHOTS=all every theme is shot in every language.
// Usage: node tests/browser/views.browser.mjs <bridge test server> <screenshot folder>
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { startBridgeServer } from "./bridge_server.mjs";
import { animationsDone, launchChromium, openWatchedPage } from "./chromium.mjs";

const [serverPath, shotDir] = process.argv.slice(2);
assert.ok(serverPath && shotDir, "usage: views.browser.mjs <server> <screenshot folder>");
mkdirSync(shotDir, { recursive: true });

const HOSTILE = `<img src=x onerror="window.__pwned=1">'Ayşe" & <b>Op</b>`;
const ALL = { screen: true, mouse: true, keyboard: true, files: true, clipboard: true, chat: true, admin: false };
const waiting = { displayId: "481 516 234", status: "waiting", pendingRequest: null, permissions: null };
const hosting = { ...waiting, status: "accepted", channelEncrypted: true, canDisconnect: true, permissions: ALL,
  pendingRequest: { requestId: "r1", viewerLabel: "Operatör", createdUnixMs: 1, testOnly: false } };
const session = { status: "sessionOpen", deviceName: "Ofis PC", channelEncrypted: true, screenSharing: true, mouseEnabled: true,
  keyboardEnabled: true, filesEnabled: true, clipboardEnabled: true, chatEnabled: true, recent: [], favorites: [] };
const idle = { status: "idle", recent: [], favorites: [] };
const MiB = 1048576;
const transfer = (fields) => ({ transferId: "t1", name: "rapor.pdf", size: 8 * MiB, bytesDone: 0, direction: "receive",
  status: "transferring", speedBps: 0, etaSecs: 0, error: "", byRemote: false, ...fields });
const entries = [
  { name: "Belgeler", path: "/home/ayse/Belgeler", isDir: true, size: 0, modifiedMs: Date.UTC(2026, 0, 2, 9, 30) },
  { name: HOSTILE, path: `/home/ayse/${HOSTILE}`, isDir: true, size: 0, modifiedMs: 0 },
  { name: "notlar.txt", path: "/home/ayse/notlar.txt", isDir: false, size: 1536, modifiedMs: Date.UTC(2026, 0, 3, 14, 5) },
  { name: "video.mp4", path: "/home/ayse/video.mp4", isDir: false, size: 734 * MiB, modifiedMs: Date.UTC(2026, 0, 4) },
];
const localListing = { path: "/home/ayse", parent: "/home", entries, truncated: false };
// The longest a peer's path shows, 199 characters and "…", with no place to break a line.
const LONG_SHOWN_PATH = `/srv/${"ş".repeat(194)}…`;

const { ready, stop } = startBridgeServer(serverPath);
const server = await ready;

let browser;
const problems = [];
try {
  browser = await launchChromium();
  const { context } = browser;
  const main = (await openWatchedPage(context, problems, "main", server.main, { width: 1200, height: 780 })).page;
  await main.waitForSelector(".code-card .connection-code");
  const call = (cmd, args = {}) => main.evaluate(([c, a]) => window.velmarot.invokeCommand(c, a), [cmd, args]);
  const fixture = (cmd, answer) => call("test_fixture", { cmd, answer });
  const failing = (cmd, error) => call("test_fixture", { cmd, error });
  const emit = (event, payload) => call("test_emit_event", { event, payload });
  const calls = async (cmd) => (await call("test_calls")).filter((c) => c.cmd === cmd);
  const settings = (theme, locale) => main.evaluate(([th, lo]) => {
    localStorage.setItem("hv.theme", th);
    localStorage.setItem("hv.locale", lo);
    sessionStorage.setItem("velmarot.adminAsked", "1");  // the administrator prompt was answered
  }, [theme, locale]);
  const shot = (page, name) => page.screenshot({ path: join(shotDir, `${name}.png`) });

  await fixture("get_client_status", waiting);
  await fixture("get_viewer_state", idle);
  await fixture("get_update_status", { available: false, current: "0.2.6" });
  // What the back end answers an ordinary user on a fresh install: unattended access off, and
  // administrator mode possible but not in use.
  await fixture("get_unattended_status", { enabled: false, username: "", autostart: false, lockedOut: false });
  await fixture("get_elevation_status", { supported: true, elevated: false });

  // ---- the update found by the silent check, its notes as text, installing with progress ----
  await fixture("get_update_status", { available: true, current: "0.2.6", latest: "0.3.0", notes: HOSTILE,
    published: "2026-01-05", installed: true });
  await settings("dark", "tr");
  await main.reload();
  await main.waitForSelector('.uni-modal[data-kind="update"] .upd-notes', { timeout: 15000 });
  assert.equal(await main.textContent(".upd-notes"), HOSTILE);
  assert.equal(await main.textContent(".uni-status.warn strong"), "Velmarot 0.3.0 yayında");
  await animationsDone(main);  // the modal's opening animation
  await shot(main, "update-offer-tr-dark");
  await main.click('[data-update="install"]');
  await main.waitForSelector(".uni-update-progress");
  await emit("update-progress", { stage: "download", done: 5 * MiB, total: 10 * MiB });
  await main.waitForFunction(() => document.querySelector(".uni-update-progress progress")?.value === 50);
  assert.match(await main.textContent(".upd-progress-line"), /İndiriliyor… 5 \/ 10 MB/);
  assert.equal(await main.isDisabled('[data-update="install"]'), true);
  await shot(main, "update-progress-tr-dark");
  assert.equal((await calls("install_update")).length, 1);
  await fixture("get_update_status", { available: false, current: "0.2.6" });

  // ---- feedback: a too short text stays here, a real one is sent; the page never navigates ----
  await main.reload();
  await main.waitForSelector(".uni-menubar");
  await main.click('[data-menu="help"]');
  await main.click('[data-tab="feedback"]');
  await main.fill(".feedback-form textarea", "  abcd ");
  await main.click("[data-fb-send]");
  await main.waitForSelector(".feedback-form .uni-notice.err");
  await main.click('[data-fb-kind="bug"]');
  await main.fill(".feedback-form textarea", "Dosya paneli <b>kapanmıyor</b>");
  await main.fill('.feedback-form input[name="email"]', "ayse@example.org");
  await main.press(".feedback-form textarea", "Tab");
  await main.click("[data-fb-send]");
  await main.waitForSelector(".feedback-form .uni-notice.ok");
  await main.waitForFunction(() => document.querySelector(".feedback-form textarea")?.value === "");
  assert.deepEqual((await calls("send_feedback")).map((c) => c.args),
                   [{ kind: "bug", message: "Dosya paneli <b>kapanmıyor</b>", email: "ayse@example.org" }]);
  assert.equal(new URL(main.url()).pathname, "/index.html");

  // ---- a file dropped on the window does not replace the page ----
  await main.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(["x"], "x.txt", { type: "text/plain" }));
    for (const type of ["dragover", "drop"]) {
      const event = new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      if (!event.defaultPrevented) throw new Error(`${type} not stopped`);
    }
  });

  // ---- every view in both themes and both languages: dark in Turkish and light in English,
  // or all four pairs with HV_VIEW_SHOTS=all ----
  const pairs = process.env.HV_VIEW_SHOTS === "all"
    ? [["dark", "tr"], ["dark", "en"], ["light", "tr"], ["light", "en"]] : [["dark", "tr"], ["light", "en"]];
  for (const [theme, locale] of pairs) {
    {
      const tag = `${locale}-${theme}`;
      await fixture("get_client_status", waiting);
      await fixture("get_viewer_state", idle);
      await settings(theme, locale);
      // The browser draws frames for the page in front only (the chat window was last).
      await main.bringToFront();
      await main.reload();
      await main.waitForSelector(`body[data-theme="${theme}"] .uni-menubar`);
      // The security tab shows the host's cards: unattended access, start with the system, administrator.
      const shown = { security: ["#secUnattended .ua-form", "#secAutostart", "#secAdmin .admin-restart"] };
      for (const [kind, tabs] of [["settings", ["security", "appearance", "language", "account"]],
                                  ["help", ["about", "privacy", "copyright", "feedback", "update"]]]) {
        await main.click(`[data-menu="${kind}"]`);
        for (const tab of tabs) {
          await main.click(`[data-tab="${tab}"]`);
          await main.waitForSelector(`.uni-tab[data-tab="${tab}"].active`);
          for (const part of shown[tab] ?? []) await main.waitForSelector(`.uni-modal ${part}`);
          if (tab === "account") await main.click(".uni-operator summary");
          await animationsDone(main);
          await shot(main, `${kind}-${tab}-${tag}`);
        }
        await main.click('[data-modal="close"]');
      }

      // Connect unattended with the password left empty: the field says so and nothing is sent.
      await main.check('.ua-connect [name="uaToggle"]');
      await main.fill(".nv-connect .id-input", "481 516 234");
      await main.fill('.ua-connect [name="uaUser"]', "admin");
      const connects = (await calls("connect_to_device")).length;
      await main.click('[data-op="connect"]');
      await main.waitForSelector(".ua-connect #uaPasswordMissing");
      assert.equal(await main.textContent(".ua-connect #uaPasswordMissing"),
        locale === "tr" ? "Uzak şifreyi girin." : "Enter the remote password.");
      assert.equal(await main.evaluate(() => document.activeElement?.getAttribute("name")), "uaPassword");
      assert.equal((await calls("connect_to_device")).length, connects);
      for (const [size, name] of [[{ width: 1200, height: 780 }, `unattended-missing-${tag}`],
                                  [{ width: 800, height: 600 }, `unattended-missing-${tag}-800x600`]]) {
        await main.setViewportSize(size);
        await main.evaluate(() => document.querySelector("#secConnect")?.scrollIntoView({ block: "nearest" }));
        await shot(main, name);
      }
      await main.setViewportSize({ width: 1200, height: 780 });

      // The host's file and clipboard cards during a hosted session.
      await fixture("get_client_status", hosting);
      await main.reload();
      await main.waitForSelector("#filePanel");
      await emit("file-transfer", transfer({ transferId: "h1", name: HOSTILE, status: "offered", direction: "receive" }));
      await emit("file-transfer", transfer({ transferId: "h2", direction: "send", byRemote: true, bytesDone: 3 * MiB,
        speedBps: 1.5 * MiB, etaSecs: 4 }));
      // The operator's transfers as what became of them: one cancelled of each direction.
      await emit("file-transfer", transfer({ transferId: "h3", name: "maaslar.xlsx", direction: "send", byRemote: true,
        status: "cancelled", bytesDone: 3 * MiB }));
      await emit("file-transfer", transfer({ transferId: "h4", name: "kurulum.exe", direction: "receive", byRemote: true,
        status: "cancelled", bytesDone: 2 * MiB }));
      await emit("clipboard-share", { direction: "receive", status: "applied", preview: HOSTILE, chars: 41, error: null });
      await main.waitForSelector(".clip-card .clip-preview");
      // A long path the operator asked for, as the back end shows it: cleaned and cut.
      await emit("remote-browse", LONG_SHOWN_PATH);
      await main.waitForFunction((path) => document.querySelector(".host-browse")?.textContent?.endsWith(path),
        LONG_SHOWN_PATH);
      assert.ok(await main.$eval(".host-browse", (line) => line.scrollWidth <= line.clientWidth), "the browse line wraps");
      await main.evaluate(() => document.querySelector(".host-browse")?.scrollIntoView({ block: "center" }));
      await shot(main, `host-browse-${tag}`);
      await main.waitForFunction(() => document.querySelectorAll("#fileList .file-row").length === 4);
      assert.equal(await main.textContent('#fileList [data-transfer-row="h1"] .file-name'), HOSTILE);
      assert.equal(await main.textContent(".clip-card .clip-preview"), HOSTILE);
      const notes = {
        tr: ["Operatör bu dosyayı bilgisayarınızdan alıyor",
          "Operatörde bu dosyanın kopyası kalmadı; bilgisayarınızdaki dosya değişmedi",
          "Yükleme tamamlanmadı; gelen kısmı bilgisayarınızdan silindi"],
        en: ["The operator is copying this file from your computer",
          "The operator kept no copy of this file; the file on your computer is unchanged",
          "The upload did not finish; the part received was removed from your computer"],
      }[locale];
      for (const [id, note] of [["h2", notes[0]], ["h3", notes[1]], ["h4", notes[2]]]) {
        assert.equal(await main.textContent(`#fileList [data-transfer-row="${id}"] .file-origin`), note);
      }
      for (const [size, name] of [[{ width: 1200, height: 780 }, `host-cards-${tag}`],
                                  [{ width: 800, height: 600 }, `host-cards-${tag}-800x600`]]) {
        await main.setViewportSize(size);
        await main.evaluate(() => document.querySelector("#filePanel")?.scrollIntoView());
        await shot(main, name);
      }
      await main.setViewportSize({ width: 1200, height: 780 });

      // The operator's file manager and clipboard panel during a session.
      await fixture("get_client_status", waiting);
      await fixture("get_viewer_state", session);
      await fixture("list_local_dir", localListing);
      await fixture("list_remote_dir", `req-${tag}`);
      await fixture("list_file_transfers", [
        transfer({ transferId: "o1", name: "sunum.pptx", status: "transferring", bytesDone: 5 * MiB, speedBps: 2 * MiB, etaSecs: 75 }),
        transfer({ transferId: "o2", name: "eski.zip", status: "failed", error: HOSTILE, direction: "send" }),
      ]);
      await main.reload();
      await main.waitForSelector('[data-tool="toggleFiles"]');
      await main.click('[data-tool="toggleFiles"]');
      await main.waitForSelector(".fm-pane.local .fm-row");
      await main.waitForSelector(".fm-pane.remote .fm-loading");
      await shot(main, `files-loading-${tag}`);
      // A host's listing as the back end passes it on: each path exact, its cleaned form beside it.
      await emit("remote-dir", { requestId: `req-${tag}`, path: `C:\\Users\\${HOSTILE}\u202Egpj.exe\x1b[2J`,
        shownPath: `C:\\Users\\${HOSTILE}gpj.exe[2J`, parent: "C:\\Users", entries: [
          ...entries.map((e) => ({ ...e, path: `C:\\Users\\${e.name}`, shownPath: `C:\\Users\\${e.name}` })),
          { name: "\uFFFD", path: "C:\\Users\\\u200E\u200F", shownPath: "C:\\Users\\", isDir: true, size: 0, modifiedMs: 0 },
          { name: "", path: "C:\\Users\\", shownPath: "C:\\Users\\", isDir: false, size: 3, modifiedMs: 0 },
        ], truncated: true });
      await main.waitForSelector(".fm-pane.remote .fm-row");
      assert.equal(await main.inputValue(".fm-pane.remote .fm-path"), `C:\\Users\\${HOSTILE}gpj.exe[2J`);
      assert.deepEqual(await main.$$eval(".fm-pane.remote .fm-row .fm-name span", (names) =>
        names.slice(-2).map((n) => n.textContent)), ["\uFFFD", "—"]);
      await main.click(".fm-pane.local .fm-row:nth-child(3)");
      await main.click(".fm-pane.local .fm-row:nth-child(4)", { modifiers: ["Shift"] });
      await shot(main, `files-${tag}`);
      await main.click('[data-tool="toggleClipboard"]');
      await emit("clipboard-share", { direction: "send", status: "sent", preview: HOSTILE, chars: 12, error: null });
      await main.waitForSelector("#clipPanel.open .clip-preview");
      await shot(main, `clipboard-${tag}`);
      await main.click('[data-tool="toggleClipboard"]');

      // The chat window, open and folded.
      await fixture("get_chat_role", { role: "viewer", compact: false });
      await fixture("list_chat_messages", [
        { messageId: "a", sender: "viewer", text: "Merhaba, dosyayı gönderdim.", timestampUnixMs: Date.UTC(2026, 0, 5, 9, 1), status: "stored" },
        { messageId: "b", sender: "client", text: HOSTILE, timestampUnixMs: Date.UTC(2026, 0, 5, 9, 2), status: "stored" },
      ]);
      const chat = (await openWatchedPage(context, problems, "chat", server.chat, { width: 360, height: 480 })).page;
      await chat.waitForSelector(`body[data-theme="${theme}"] .chat-bubble.theirs`);
      assert.equal(await chat.textContent(".chat-bubble.theirs .chat-text"), HOSTILE);
      await emit("chat-typing", { active: true });
      await chat.waitForSelector(".chat-typing.on");
      await animationsDone(chat);
      await shot(chat, `chat-${tag}`);
      await chat.click('[data-chat="minimize"]');
      await emit("chat-message", { messageId: `c-${tag}`, sender: "client", text: HOSTILE, timestampUnixMs: Date.now(), status: "received" });
      await emit("chat-message", { messageId: `c-${tag}`, sender: "client", text: HOSTILE, timestampUnixMs: Date.now(), status: "received" });
      await chat.waitForSelector(".chat-unread");
      assert.equal(await chat.textContent(".chat-unread"), "1");
      assert.equal(await chat.textContent(".chat-bubble-preview"), HOSTILE);
      await chat.setViewportSize({ width: 360, height: 72 });
      await shot(chat, `chat-bubble-${tag}`);
      problems.push(...(await chat.evaluate(() => window.__cspViolations)).map((v) => `policy violation: ${v}`));
      assert.equal(await chat.evaluate(() => window.__pwned), undefined);
      await chat.close();
    }
  }

  // ---- the chat window sends what is typed and shows it when the back end reports it ----
  await fixture("get_chat_role", { role: "client", compact: false });
  await fixture("list_chat_messages", []);
  await fixture("send_chat_message", null);
  const chat = (await openWatchedPage(context, problems, "chat", server.chat, { width: 360, height: 480 })).page;
  await chat.waitForSelector(".chat-input");
  await chat.fill(".chat-input", "  <i>selam</i>  ");
  await chat.press(".chat-input", "Enter");
  await chat.waitForFunction(() => document.querySelector(".chat-input")?.value === "");
  assert.deepEqual((await calls("send_chat_message")).map((c) => [c.window, c.args]), [["chat", { text: "<i>selam</i>" }]]);
  await failing("send_chat_message", "Şifreli kanal henüz hazır değil.");
  await chat.fill(".chat-input", "ikinci");
  await chat.click(".chat-send");
  await chat.waitForSelector(".chat-error");
  // The back end's Turkish text in the page's language (English here), with its next step.
  assert.equal(await chat.textContent(".chat-error"), "The encrypted channel is not ready yet. Wait a moment and try again.");
  assert.equal(await chat.inputValue(".chat-input"), "ikinci");
  await emit("client-status", waiting);
  const end = Date.now() + 10000;
  while (!(await calls("hide_chat_window")).some((c) => c.window === "chat")) {
    assert.ok(Date.now() < end, "the chat hides when the session ends");
    await new Promise((r) => setTimeout(r, 50));
  }

  for (const page of [main, chat]) {
    problems.push(...(await page.evaluate(() => window.__cspViolations)).map((v) => `policy violation: ${v}`));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  }
  assert.deepEqual(problems, [], "no console error and no policy violation");
  console.log("views browser test passed; screenshots in", shotDir);
} catch (error) {
  if (problems.length) console.error("page problems:\n" + problems.join("\n"));
  throw error;
} finally {
  if (browser) await browser.close();
  await stop();
}
