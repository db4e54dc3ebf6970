// Real-browser test of the main page as a browser shows it, with the chat and notice
// windows in its corner, served by the C++ bridge test server: the page's column scrolls
// its end out from under the windows, which stay under a modal (its close button is the
// one clicked); a language chosen in the settings changes
// the page's logo and the windows in the corner at once, the operator's label included;
// a file manager closed because the host took the permission away says why; a chat message that
// comes while the chat is out of view (after the page's end at 800×600, or closed) marks the chat
// button until the chat is seen; the clipboard
// panel shows a failed press's reason and the back end's previews in English; and when the
// server is killed the page says that its program has ended and turns its controls off.
// A reload on the way shows no such note; an address from an earlier start says so, in
// the language the page last used. Saves a screenshot of each state.
// Usage: node tests/browser/page.browser.mjs <bridge test server> <screenshot folder>
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { startBridgeServer } from "./bridge_server.mjs";
import { animationsDone, launchChromium, openWatchedPage } from "./chromium.mjs";

const [serverPath, shotDir] = process.argv.slice(2);
assert.ok(serverPath && shotDir, "usage: page.browser.mjs <server> <screenshot folder>");
mkdirSync(shotDir, { recursive: true });

// The windows at the sizes the back end gives them, both open.
const WINDOWS = [
  { label: "chat", width: 360, height: 480, visible: true },
  { label: "notice", width: 390, height: 124, visible: true },
];
const SESSION = {
  username: "op", deviceName: "masa", status: "sessionOpen", sessionId: "s1", channelEncrypted: true, screenSharing: true,
  screenSharing: true, remoteDesktopReady: true, mouseEnabled: true, keyboardEnabled: true, filesEnabled: true,
  clipboardEnabled: false, chatEnabled: true, recent: [], favorites: [],
  captureResolution: "automatic", captureFps: "automatic", captureMonitor: "primary",
};
const STATS = { width: 1280, height: 720, fps: 31, pingMs: 3, bitrateKbps: 3000, latencyMs: 9, packetLossPct: 0, connectionQuality: "good" };

/**
 * The page's controls that show under a corner window: the windows in the page, or the
 * boxes given (a desktop's own windows over the page, in the page's pixels).
 */
function controlsUnder(page, desktopBoxes = null) {
  return page.evaluate((given) => {
    const boxes = given ?? [...document.querySelectorAll(".page-window:not([hidden])")].map((w) => w.getBoundingClientRect());
    // The part of an element that shows: its box cut by each ancestor that clips what overflows it.
    const shownPart = (el) => {
      let { left, top, right, bottom } = el.getBoundingClientRect();
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const style = getComputedStyle(a);
        if (style.overflowX === "visible" && style.overflowY === "visible") continue;
        const clip = a.getBoundingClientRect();
        [left, top, right, bottom] = [Math.max(left, clip.left), Math.max(top, clip.top),
                                      Math.min(right, clip.right), Math.min(bottom, clip.bottom)];
      }
      return { left, top, right, bottom };
    };
    const controls = [...document.querySelectorAll("button, input, select, textarea, a[href], [role=button], [tabindex]:not([tabindex=\"-1\"])")]
      .filter((c) => !c.closest(".page-windows") && c.getClientRects().length > 0);
    return controls.filter((c) => {
      const r = shownPart(c);
      return r.right > r.left && r.bottom > r.top &&
        boxes.some((w) => w.right > r.left && w.left < r.right && w.bottom > r.top && w.top < r.bottom);
    }).map((c) => `${c.tagName.toLowerCase()}.${c.className}: ${(c.textContent || c.getAttribute("aria-label") || c.title).trim()}`);
  }, desktopBoxes);
}

const server = startBridgeServer(serverPath);
const addresses = await server.ready;

let browser;
const problems = [];
try {
  browser = await launchChromium();
  const { page } = await openWatchedPage(browser.context, problems, "main", addresses.main, { width: 1100, height: 700 });
  await page.waitForSelector(".uni-menubar");
  const call = (cmd, args = {}) => page.evaluate(([c, a]) => window.velmarot.invokeCommand(c, a), [cmd, args]);
  const fixture = (cmd, answer) => call("test_fixture", { cmd, answer });
  const emit = (event, payload) => call("test_emit_event", { event, payload });
  const shot = async (name) => {
    await animationsDone(page);
    await page.screenshot({ path: join(shotDir, `page-${name}.png`) });
  };
  const chat = page.frameLocator('iframe[data-window="chat"]');
  const notice = page.frameLocator('iframe[data-window="notice"]');

  await fixture("get_browser_windows", WINDOWS);
  await fixture("get_chat_role", { role: "viewer", compact: true });
  await fixture("get_unattended_notice", { label: "Operatör · vm", startedUnixMs: Date.now() });
  // The page reloads (it asks for the windows once): its going away shows no note.
  await page.evaluate(() => new MutationObserver(() => {
    if (document.querySelector(".program-gone-note")) sessionStorage.setItem("goneNoteShown", "1");
  }).observe(document.body, { childList: true, subtree: true }));
  await page.reload();
  await page.waitForSelector(".uni-menubar");
  assert.equal(await page.evaluate(() => sessionStorage.getItem("goneNoteShown")), null, "a reload showed the note");
  await chat.locator(".chat-bubble-title").filter({ hasText: "Sohbet · Uzak kullanıcı" }).waitFor();
  await notice.locator(".ua-notice-who").filter({ hasText: "Bağlanan: Operatör · vm" }).waitFor();

  // ---- nothing stays under the windows: the page's column scrolls its end out from under them ----
  const hidden = await page.evaluate(() => {
    const column = document.querySelector(".nv-main");
    column.scrollTop = column.scrollHeight;
    const last = column.lastElementChild.getBoundingClientRect();
    const windows = document.querySelector(".page-windows").getBoundingClientRect();
    return last.bottom > windows.top ? `${last.bottom} > ${windows.top}` : "";
  });
  assert.equal(hidden, "", "the column's end stays under the windows");
  await page.evaluate(() => { document.querySelector(".nv-main").scrollTop = 0; });

  // ---- a modal stands above the windows in the corner ----
  await page.click('[data-menu="settings"]');
  await page.waitForSelector(".uni-modal .uni-modal-x");
  await shot("settings-over-windows");
  const onTop = await page.evaluate(() => {
    const button = document.querySelector(".uni-modal .uni-modal-x");
    const box = button.getBoundingClientRect();
    const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return button.contains(top) ? "" : `${top?.tagName}.${top?.className}`;
  });
  assert.equal(onTop, "", "the modal's close button is covered");

  // ---- English, chosen in the page: the logo and the windows in the corner follow at once ----
  await page.click('[data-tab="language"]');
  await page.click('[data-locale-choice="en"]');
  await page.waitForFunction(() => document.querySelector(".uni-logo .brand-logo-role")?.textContent === "Remote desktop");
  await chat.locator(".chat-bubble-title").filter({ hasText: "Chat · Remote user" }).waitFor({ timeout: 5000 });
  assert.equal(await chat.locator('[data-bubble="expand"]').getAttribute("title"), "Expand");
  assert.equal(await chat.locator('[data-bubble="close"]').getAttribute("title"), "Close");
  await notice.locator(".ua-notice-who").filter({ hasText: "Connected by: Operator · vm" }).waitFor({ timeout: 5000 });
  await shot("english");
  await page.click(".uni-modal .uni-modal-x");
  await page.waitForSelector(".uni-modal", { state: "detached" });

  // ---- the host takes a panel's permission away while the panel is open ----
  const revocations = [
    { tool: "toggleFiles", panel: "#fileManager", permission: "filesEnabled", name: "files-revoked",
      said: "The other side took away the file transfer permission, so the file manager was closed." },
    { tool: "toggleClipboard", panel: "#clipPanel.open", permission: "clipboardEnabled", name: "clipboard-revoked",
      said: "The other side took away the clipboard permission, so the clipboard panel was closed." },
  ];
  for (const { tool, panel, permission, name, said } of revocations) {
    await emit("viewer-status", { ...SESSION, [permission]: true });
    await page.click(`[data-tool="${tool}"]`);
    await page.waitForSelector(panel);
    await emit("viewer-status", { ...SESSION, [permission]: false });
    await page.waitForSelector(panel, { state: "detached" });
    await page.locator(".session-message").filter({ hasText: said }).waitFor({ timeout: 5000 });
    assert.ok(await page.locator(".session-message").isVisible());
    await shot(name);
  }

  // ---- the clipboard panel in English: the permission back takes the sentence away; a failed
  // press says why; the back end's file preview and error read in English ----
  await emit("viewer-status", { ...SESSION, clipboardEnabled: true });
  await page.waitForFunction(() => document.querySelector(".session-message")?.textContent === "");
  await call("test_fixture", { cmd: "push_clipboard_text", error: "pano erişilemedi" });
  await page.click('[data-tool="toggleClipboard"]');
  await page.click("#clipPanel.open #pushClipboardBtn");
  await page.locator("#clipPanel .clip-status .note").filter({ hasText: "The clipboard could not be reached." }).waitFor();
  assert.equal(await page.textContent("#clipPanel .clip-line"), "Failed");
  await shot("clipboard-error");
  await emit("clipboard-share", { direction: "receive", status: "failed", preview: "2 öğe: alpha.txt, beta.txt", chars: 0,
    error: "pano erişilemedi" });
  await page.locator("#clipPanel .clip-preview").filter({ hasText: "Items (2): alpha.txt, beta.txt" }).waitFor();
  assert.doesNotMatch(await page.textContent("#clipPanel"), /[çğıöşüÇĞİÖŞÜ]/, "Turkish in the English clipboard panel");
  // The windows in the corner stand beside the open side panel, not over it.
  const covered = await page.evaluate(() => {
    const panel = document.querySelector("#clipPanel.open").getBoundingClientRect();
    return [...document.querySelectorAll(".page-window:not([hidden])")].map((w) => w.getBoundingClientRect())
      .some((w) => w.right > panel.left && w.left < panel.right && w.bottom > panel.top && w.top < panel.bottom);
  });
  assert.equal(covered, false, "a corner window covers the side panel");
  await shot("clipboard-preview");

  // ---- the open file manager keeps clear of the windows in the corner: at every size the
  // page supports no control of the page lies under them, and they lie within the page ----
  const entries = ["alpha.txt", "beta.pdf", "gamma.iso"].map((name, i) =>
    ({ name, path: `/home/op/${name}`, isDir: false, size: (i + 1) * 1048576, modifiedMs: 1765000000000 }));
  await fixture("list_local_dir", { requestId: "", path: "/home/me", parent: "/home", entries, truncated: false, error: "" });
  await fixture("list_remote_dir", "r1");
  await page.click('[data-tool="toggleFiles"]');
  await page.waitForSelector("#fileManager");
  // The panes were listed when the manager first opened: both are listed again.
  await page.click('[data-fm-tool="roots"][data-side="local"]');
  await page.click('[data-fm-tool="roots"][data-side="remote"]');
  await emit("remote-dir", { requestId: "r1", path: "/home/op", parent: "/home", entries, truncated: false, error: "" });
  await emit("file-transfer", { transferId: "t1", name: "gamma.iso", size: 314572800, bytesDone: 125829120,
    direction: "receive", status: "transferring", speedBps: 10485760, etaSecs: 18, error: "", byRemote: false });
  await page.locator(".fm-pane.remote .fm-row").nth(2).waitFor();
  await page.locator("#fmTransfers .file-status").waitFor();
  const SIZES = [[420, 620], [600, 800], [800, 600], [900, 700], [1024, 700], [1100, 700], [1280, 800], [1920, 1080]];
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    // The page lays itself out for the new size within two frames.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await animationsDone(page);
    const covered = await controlsUnder(page);
    const outside = await page.evaluate(() => {
      const windows = [...document.querySelectorAll(".page-window:not([hidden])")];
      const boxes = windows.map((w) => w.getBoundingClientRect());
      // Each window within the page, where scrolling reaches all of it.
      const page = document.scrollingElement;
      return windows.filter((w, i) => boxes[i].top + page.scrollTop < 0 || boxes[i].left < 0 ||
        boxes[i].right > page.clientWidth || boxes[i].bottom + page.scrollTop > page.scrollHeight).map((w) => w.dataset.window);
    });
    assert.deepEqual(covered, [], `controls lie under a corner window at ${width}×${height}`);
    assert.deepEqual(outside, [], `a corner window lies outside the page at ${width}×${height}`);
    await shot(`files-beside-windows-${width}x${height}`);
  }

  // ---- a chat message out of view: at 800×600 the open file manager leaves the windows after the page's end,
  // and the host's message marks the chat button until the chat is in view; so does one that comes while the
  // chat is closed, at a large size ----
  const twoFrames = () =>
    page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  // Resolves once the chat's frame is (or is not) seen whole: the page's own observer, made earlier, has been
  // told the same by then.
  const chatSeen = (wanted) => page.evaluate((wanted) => new Promise((done) => {
    const observer = new IntersectionObserver(([entry]) => {
      if ((entry.intersectionRatio >= 0.9) !== wanted) return;
      observer.disconnect();
      done();
    }, { threshold: Array.from({ length: 21 }, (_, i) => i / 20) });
    observer.observe(document.querySelector('iframe[data-window="chat"]'));
  }), wanted);
  const chatButton = page.locator('[data-tool="toggleChat"]');
  const unreadMark = chatButton.locator(".chat-unread");
  const chatMessage = (messageId, text) => ({ messageId, sessionId: "s1", sender: "client", text,
    timestampUnixMs: Date.now(), status: "received", error: null });
  const inViewport = (box, viewport) =>
    box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width && box.y + box.height <= viewport.height;
  await page.setViewportSize({ width: 800, height: 600 });
  await twoFrames();
  await page.evaluate(() => document.scrollingElement.scrollTo(0, 0));
  await chatSeen(false);
  const chatTop = await page.evaluate(() =>
    document.querySelector('iframe[data-window="chat"]').getBoundingClientRect().top);
  assert.ok(chatTop >= 600, `the chat stands in view at y=${chatTop}`);
  await emit("chat-message", chatMessage("m1", "acil: dosyayi silme"));
  await unreadMark.filter({ hasText: "1" }).waitFor();
  assert.equal(await chatButton.getAttribute("aria-label"), "Chat, unread messages: 1");
  assert.ok(inViewport(await unreadMark.boundingBox(), { width: 800, height: 600 }), "the mark lies outside the view");
  await shot("chat-unread-800x600");
  // The button brings the chat into view: it is read.
  await chatButton.click();
  await unreadMark.waitFor({ state: "detached" });
  assert.ok(inViewport(await page.locator('iframe[data-window="chat"]').boundingBox(), { width: 800, height: 600 }),
    "the chat button left the chat out of view");
  assert.equal(await chatButton.getAttribute("aria-label"), "Chat");
  await shot("chat-read-800x600");
  // In view, a message is seen where it shows.
  await emit("chat-message", chatMessage("m2", "ikinci mesaj"));
  await chat.locator(".chat-bubble-preview").filter({ hasText: "ikinci mesaj" }).waitFor();
  assert.equal(await unreadMark.count(), 0, "a message the chat showed in view marked the button");
  // Scrolled out of view again, the next one marks.
  await page.evaluate(() => document.scrollingElement.scrollTo(0, 0));
  await chatSeen(false);
  await emit("chat-message", chatMessage("m3", "üçüncü mesaj"));
  await unreadMark.filter({ hasText: "1" }).waitFor();
  // At a large size the chat stands beside the file manager, in view: the mark goes.
  await page.setViewportSize({ width: 1920, height: 1080 });
  await chatSeen(true);
  await unreadMark.waitFor({ state: "detached" });
  // Closed, the chat is out of view at any size: a message marks the button until it opens again.
  await emit("browser-windows", [{ ...WINDOWS[0], visible: false }, WINDOWS[1]]);
  await page.locator('iframe[data-window="chat"]').waitFor({ state: "hidden" });
  await emit("chat-message", chatMessage("m4", "dördüncü mesaj"));
  await unreadMark.filter({ hasText: "1" }).waitFor();
  await shot("chat-unread-1920x1080");
  await emit("browser-windows", WINDOWS);
  await unreadMark.waitFor({ state: "detached" });
  await shot("chat-read-1920x1080");

  await page.setViewportSize({ width: 1100, height: 700 });
  await twoFrames();
  const opaque = await chat.locator(".chat-bubble-mini, .chat-float").first().evaluate((el) => {
    const probe = document.createElement("canvas").getContext("2d");
    const style = getComputedStyle(el);
    // Every colour stop of the background is fully opaque.
    const colours = style.backgroundImage.match(/rgba?\([^)]*\)|#[0-9a-f]+/gi) ?? [style.backgroundColor];
    return colours.every((c) => { probe.fillStyle = c; return /^#[0-9a-f]{6}$/i.test(probe.fillStyle); });
  });
  assert.equal(opaque, true, "the chat window's body lets the page show through");
  await shot("files-beside-windows");
  await page.click('[data-tool="toggleFiles"]');
  await page.waitForSelector("#fileManager", { state: "detached" });

  // ---- on a desktop the chat is a window of its own, always on top in the screen's
  // corner, and the window host says how far in from the main window's right edge it
  // covers it: a maximised main window (1920×1080) with the file manager open keeps every
  // control clear of it, its last rows and scroll bar included; a window it does not
  // cover keeps its whole width. Where no tray shows, the menu bar offers Quit, which asks
  // first while a session runs ----
  await fixture("get_browser_windows", null);
  await fixture("window_covered_right", 372);
  await fixture("quit_offered", true);
  await fixture("get_viewer_state", SESSION);
  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.reload();
  await page.waitForSelector(".titlebar .titlebar-title");
  await page.click('[data-tool="toggleFiles"]');
  await page.waitForSelector("#fileManager");
  const many = Array.from({ length: 40 }, (_, i) =>
    ({ name: `rapor-${String(i).padStart(2, "0")}.txt`, path: `/home/op/rapor-${i}.txt`, isDir: false, size: 1000 + i, modifiedMs: 1765000000000 }));
  await fixture("list_remote_dir", "r2");
  await page.click('[data-fm-tool="roots"][data-side="remote"]');
  await emit("remote-dir", { requestId: "r2", path: "/home/op", parent: "/home", entries: many, truncated: false, error: "" });
  await page.locator(".fm-pane.remote .fm-row").nth(39).waitFor({ state: "attached" });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await animationsDone(page);
  const CHAT = { left: 1920 - 372, top: 1080 - 12 - 480, right: 1920 - 12, bottom: 1080 - 12 };
  assert.deepEqual(await controlsUnder(page, [CHAT]), [], "controls lie under the desktop's chat window");
  // Where the chat window stands, drawn for the screenshot.
  await page.evaluate((box) => {
    const mark = document.createElement("div");
    mark.id = "desktopChat";
    Object.assign(mark.style, { position: "fixed", left: `${box.left}px`, top: `${box.top}px`, width: `${box.right - box.left}px`,
      height: `${box.bottom - box.top}px`, border: "2px dashed #f5a524", background: "rgba(245,165,36,.12)", zIndex: 1000, pointerEvents: "none" });
    document.body.append(mark);
  }, CHAT);
  await shot("desktop-files-beside-chat-window-1920x1080");
  await page.evaluate(() => document.getElementById("desktopChat").remove());
  await emit("window-covered", { label: "main", right: 0 });
  await page.waitForFunction(() => document.documentElement.dataset.pageWindows === undefined);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("app")).paddingRight), "0px");
  await page.click('[data-tool="toggleFiles"]');
  await page.waitForSelector("#fileManager", { state: "detached" });

  await emit("viewer-status", { ...SESSION, status: "idle" });
  const quit = page.locator(".uni-menubar [data-quit]");
  await quit.waitFor();
  assert.equal((await quit.textContent()).trim(), "Quit");
  await call("test_calls");
  await quit.click();
  await page.waitForFunction(async () =>
    (await window.velmarot.invokeCommand("test_calls")).some((c) => c.cmd === "quit_program"));
  // While a session is hosted the question comes first; "Cancel" keeps the program.
  await emit("client-status", { displayId: "481 516 234", status: "accepted", pendingRequest: null, canAccept: false,
    canReject: false, canDisconnect: true, channelEncrypted: true, screenSharing: true, permissions: null });
  await page.waitForSelector('[data-host="disconnect"]:not([disabled])');
  await page.click(".uni-menubar [data-quit]");
  await page.waitForSelector(".uni-confirm");
  assert.equal(await page.textContent("#uni-confirm-title"), "Quit Velmarot?");
  assert.match(await page.textContent("#uni-confirm-text"), /quitting ends it/);
  await shot("desktop-quit-question");
  await page.click('[data-confirm="cancel"]');
  await page.waitForSelector(".uni-confirm", { state: "detached" });
  assert.deepEqual((await call("test_calls")).filter((c) => c.cmd === "quit_program"), []);
  await page.click(".uni-menubar [data-quit]");
  await page.click('[data-confirm="ok"]');
  await page.waitForFunction(async () =>
    (await window.velmarot.invokeCommand("test_calls")).some((c) => c.cmd === "quit_program"));
  await emit("client-status", { displayId: "481 516 234", status: "waiting", pendingRequest: null, canAccept: false,
    canReject: false, canDisconnect: false, channelEncrypted: false, screenSharing: false, permissions: null });

  // Back to a browser's page, with the windows in it.
  await fixture("get_browser_windows", WINDOWS);
  await fixture("quit_offered", false);
  await page.setViewportSize({ width: 1100, height: 700 });
  await page.reload();
  await page.waitForSelector('[data-tool="toggleFiles"]');

  // ---- an address from an earlier start: the program answers there but does not know its
  // token, as after a new start on the same port. The page says so, and what to do, in the
  // language the page last used (English, chosen above), with no title bar of its own ----
  {
    const earlier = new URL(addresses.main);
    earlier.searchParams.set("t", "0".repeat(earlier.searchParams.get("t").length));
    const seen = [];
    const { page: old } = await openWatchedPage(browser.context, seen, "earlier", earlier.href, { width: 1100, height: 700 });
    await old.waitForSelector(".program-gone-note");
    assert.equal(await old.textContent(".program-gone-note h2"), "This address is from an earlier start");
    assert.match(await old.textContent(".program-gone-note p"), /started again .* Open the new address the program printed/);
    assert.equal(await old.title(), "This address is from an earlier start");
    assert.equal(await old.locator(".titlebar, .boot-error, .uni-menubar").count(), 0);
    assert.doesNotMatch(await old.textContent("body"), /[çğıöşüÇĞİÖŞÜ]/, "Turkish on the English page");
    await animationsDone(old);
    await old.screenshot({ path: join(shotDir, "page-earlier-start.png") });
    // Only the refused socket is reported; the page asked for nothing else.
    assert.deepEqual(seen.filter((p) => !/WebSocket connection to .*\/ipc\?t=0+' failed/.test(p)), []);
    await old.close();
  }

  // ---- the program ends: the page says so and its controls are off ----
  await emit("screen-frame", STATS);
  await page.locator("#statFps").filter({ hasText: "31 FPS" }).waitFor();
  assert.deepEqual(problems, [], "no page error while the program ran");
  const ended = new Promise((resolve) => server.child.once("exit", resolve));
  server.child.kill("SIGKILL");
  await ended;
  await page.waitForSelector(".program-gone-note", { timeout: 10000 });
  assert.equal(await page.textContent(".program-gone-note h2"), "Velmarot is no longer running");
  assert.ok(await page.isDisabled("#btnDisconnect"));
  assert.equal(await page.textContent("#statStatus"), "Program ended");
  assert.equal(await page.textContent("#statFps"), "— FPS");
  assert.equal(await page.locator("iframe.page-window").count(), 0, "the program's windows went with it");
  await shot("program-ended");

  // Once the program is killed its socket refuses new calls and resets the ones under way.
  assert.deepEqual(problems.filter((p) => !/WebSocket|ERR_CONNECTION_(REFUSED|RESET)/.test(p)), [], "no page error");
  console.log("page browser test: ok");
} finally {
  await browser?.close();
  if (server.child.exitCode === null && server.child.signalCode === null) await server.stop();
}
