// Real-browser test of the front end as a person uses it, against the bridge test server:
// - layout: every view in VIEWS at every size in SIZES, in both languages and both
//   themes, fails when the page or a panel scrolls sideways, when a visible control lies
//   outside the window or outside the box that clips it, when a control is covered by
//   another or two controls overlap, or when a button's text spills out of it; a
//   screenshot of each is saved;
// - accessibility: axe-core on every view and dialog, no violation of impact "serious" or
//   "critical" (AXE_RULES_OFF names any rule turned off, with its reason);
// - keyboard only: connecting by code, opening and closing each modal, removing a book
//   entry with its confirmation, accepting a request, checking where focus is after each
//   step; a request arriving during a confirmation is drawn above it and takes the keys;
// - full screen survives a `viewer-status` redraw and its top bar comes down on focus.
// VIEWS is the one list to extend when a view is added. The third argument picks a part,
// so that the parts can run side by side: "layout:<theme>:<language>" or "keyboard".
// Usage: node tests/browser/usability.browser.mjs <bridge test server> <screenshot folder> [part]
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { startBridgeServer } from "./bridge_server.mjs";
import { launchChromium, openWatchedPage } from "./chromium.mjs";

const [serverPath, shotDir, part = "all"] = process.argv.slice(2);
assert.ok(serverPath && shotDir, "usage: usability.browser.mjs <server> <screenshot folder> [part]");
const [partName, partTheme, partLocale] = part.split(":");
assert.ok(["all", "layout", "keyboard"].includes(partName), `unknown part ${part}`);
const layoutDir = join(shotDir, "layout");
mkdirSync(layoutDir, { recursive: true });
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

/** Rules of axe-core turned off, each with the reason. */
const AXE_RULES_OFF = {
  // The custom title bar's window buttons are named in Turkish in both languages (the
  // window's own frame, not the page's text); axe checks no language of names anyway.
};

const THEMES = partTheme ? [partTheme] : ["dark", "light"];
const LOCALES = partLocale ? [partLocale] : ["tr", "en"];
const SIZES = [
  { width: 420, height: 620 },
  { width: 1200, height: 780 },
  { width: 1920, height: 1080 },
];
/** The small windows open at the size the back end gives them. */
const NOTICE_SIZE = { width: 390, height: 124 };
const TOAST_SIZE = { width: 380, height: 118 };
const CHAT_SIZE = { width: 360, height: 480 };

// ---- fixtures ----
const LONG_NAME = "Muhasebe bilgisayarı — ikinci kat toplantı odası";
const entry = (displayId, lastStatus, fields = {}) =>
  ({ displayId, name: "", favorite: false, lastStatus, lastAttemptUnixMs: 1, ...fields });
const RECENT = [
  entry("481 516 234", "requestClosed", { name: LONG_NAME, favorite: true }),
  entry("222 333 444", "sessionOpen"),
  entry("555 666 777", "requestAccepted", { name: "Ofis" }),
  entry("987 654 321", "requestRejected"),
];
const viewer = (fields = {}) => ({
  username: "op", deviceName: "masa", hasPassword: false, status: "idle", recent: RECENT,
  favorites: [RECENT[0], entry("555 666 777", "saved", { name: "Ofis", favorite: true })],
  signalingReady: true, remoteDesktopReady: false, sessionId: null, sessionExpiresUnixMs: 0,
  channelEncrypted: false, screenSharing: false, mouseEnabled: false, keyboardEnabled: false,
  filesEnabled: false, clipboardEnabled: false, chatEnabled: false, adminEnabled: false,
  captureResolution: "automatic", captureFps: "automatic", captureMonitor: "primary", ...fields,
});
const inSession = (fields = {}) => viewer({
  status: "sessionOpen", sessionId: "s1", channelEncrypted: true, screenSharing: true, remoteDesktopReady: true,
  mouseEnabled: true, keyboardEnabled: true, chatEnabled: true, filesEnabled: true, clipboardEnabled: true,
  recent: [entry("481 516 234", "sessionOpen", { name: LONG_NAME })], ...fields,
});
const ALL = { screen: true, mouse: true, keyboard: true, files: true, clipboard: true, chat: true, admin: false };
const hostStatus = (fields = {}) => ({
  displayId: "481 516 234", status: "waiting", pendingRequest: null, canAccept: false, canReject: false,
  canDisconnect: false, channelEncrypted: false, screenSharing: false, permissions: null, ...fields,
});
const request = (requestId, viewerLabel) => ({ requestId, viewerLabel, createdUnixMs: 1, testOnly: false });
const incoming = (requestId = "r1") => hostStatus({
  status: "incoming", canAccept: true, canReject: true, pendingRequest: request(requestId, LONG_NAME),
});
const accepted = () => hostStatus({
  status: "accepted", canReject: true, canDisconnect: true, channelEncrypted: true, screenSharing: true,
  permissions: ALL, pendingRequest: request("r1", LONG_NAME),
});
const monitors = (n) => ({
  monitors: Array.from({ length: n }, (_, index) =>
    ({ index, left: index * 1920, top: 0, width: 1920, height: 1080, primary: index === 0 })),
  selected: "0",
});
const STATS = { fps: 30, pingMs: 12, bitrateKbps: 4200, latencyMs: 40, packetLossPct: 0, width: 1920, height: 1080,
  connectionQuality: "excellent" };

const { ready, stop } = startBridgeServer(serverPath);
const server = await ready;

let browser;
const problems = [];
try {
  browser = await launchChromium();
  const { context } = browser;
  const open = async (name, url, viewport) => {
    const { page } = await openWatchedPage(context, problems, name, url, viewport);
    // Measured at rest: the opening animations are off, as for a user who asks for that.
    await page.emulateMedia({ reducedMotion: "reduce" });
    return page;
  };
  const main = await open("main", server.main, SIZES[1]);
  await main.waitForSelector(".code-card .connection-code");
  const call = (cmd, args = {}) => main.evaluate(([c, a]) => window.velmarot.invokeCommand(c, a), [cmd, args]);
  const fixture = (cmd, answer) => call("test_fixture", { cmd, answer });
  const failing = (cmd, error) => call("test_fixture", { cmd, error });
  const emit = (event, payload) => call("test_emit_event", { event, payload });
  const calls = async (cmd) => (await call("test_calls")).filter((c) => c.cmd === cmd);

  /** The state every view starts from: an idle operator with history, a waiting host. */
  const baseFixtures = async () => {
    await fixture("get_viewer_state", viewer());
    await fixture("get_client_status", hostStatus());
    await fixture("get_unattended_status", { enabled: false, username: "", autostart: false, lockedOut: false });
    await fixture("get_elevation_status", { supported: false, elevated: false });
    await fixture("get_directory_status", { state: "online" });
    await fixture("get_session_thumbs", {});
    await fixture("recent_presence", { "481516234": "online", "222333444": "offline" });
  };
  const reloadMain = async (page = main) => {
    await page.reload();
    await page.waitForSelector(".code-card .connection-code, #sessionRoot");
  };
  const menu = (page, kind, ready) => async () => {
    await page.click(`[data-menu="${kind}"]`);
    await page.waitForSelector(ready);
  };

  // ---- the views: each sets its state on a freshly loaded main page (or its window) ----
  const VIEWS = [
    { name: "main", enter: async () => {} },
    { name: "host-accepted", enter: async () => {
      await emit("client-status", accepted());
      await main.waitForSelector(".request-card");
    } },
    { name: "host-no-screen", enter: async () => {
      await emit("client-status", { ...accepted(), screenSharing: false, screenMissing: true });
      await main.waitForSelector(".request-card .host-screen-missing");
    } },
    { name: "settings-security", enter: menu(main, "settings", ".uni-modal #secUnattended") },
    { name: "settings-appearance", enter: async () => {
      await menu(main, "settings", ".uni-modal #secUnattended")();
      await main.click('[data-tab="appearance"]');
      await main.waitForSelector("[data-theme-choice]");
    } },
    { name: "settings-account", enter: async () => {
      await menu(main, "settings", ".uni-modal #secUnattended")();
      await main.click('[data-tab="account"]');
      await main.click(".uni-operator summary");
      await main.waitForSelector(".nv-profile");
    } },
    { name: "help-feedback", enter: async () => {
      await menu(main, "help", '.uni-modal[data-kind="help"]')();
      await main.click('[data-tab="feedback"]');
      await main.waitForSelector(".uni-modal form");
    } },
    { name: "help-update", enter: async () => {
      await menu(main, "help", '.uni-modal[data-kind="help"]')();
      await main.click('[data-tab="update"]');
      await main.waitForSelector(".uni-modal .upd-view");
    } },
    { name: "help", enter: menu(main, "help", '.uni-modal[data-kind="help"]') },
    { name: "book", enter: menu(main, "book", ".uni-modal .book-row") },
    { name: "history", enter: menu(main, "history", ".uni-modal .device-row") },
    { name: "confirm", enter: async () => {
      await menu(main, "book", ".uni-modal .book-row")();
      await main.click(".book-row [data-remove]");
      await main.waitForSelector(".uni-confirm");
    } },
    { name: "request", enter: async () => {
      await emit("client-status", incoming());
      await main.waitForSelector(".req-modal .req-modal-label");
    } },
    { name: "admin", enter: async () => {
      await fixture("get_elevation_status", { supported: true, elevated: false });
      await main.evaluate(() => sessionStorage.clear());
      await reloadMain();
      await main.waitForSelector('.uni-modal[data-kind="admin"]');
    } },
    { name: "session-1", enter: async () => {
      await emit("viewer-status", inSession());
      await main.waitForSelector("#sessionRoot");
      await emit("remote-monitors", monitors(1));
      await emit("screen-frame", STATS);
      await main.waitForSelector("#screenSlot");
    } },
    { name: "session-first-contact-no-screen", enter: async () => {
      await emit("viewer-status", inSession({ hostFingerprint: "0123456789abcdef", hostFirstContact: true }));
      await main.waitForSelector("#sessionRoot .first-contact");
      await emit("remote-monitors", { monitors: [], selected: "primary" });
      await main.waitForSelector(".session-no-screen");
    } },
    { name: "session-4-panel", enter: async () => {
      await failing("set_capture_settings", "Açık oturum yok.");
      await emit("viewer-status", inSession());
      await main.waitForSelector("#sessionRoot");
      await emit("remote-monitors", monitors(4));
      await emit("screen-frame", STATS);
      await main.waitForSelector('[data-monitor="all"]');
      await main.click('[data-tool="toggleSettings"]');
      await main.waitForSelector(".session-settings.open");
      // A failed command shows its text in the top bar.
      await main.click('[data-monitor="2"]');
      await main.waitForSelector(".session-topbar .session-message:not(:empty)");
    } },
    { name: "session-files", enter: async () => {
      await emit("viewer-status", inSession());
      await main.waitForSelector("#sessionRoot");
      await emit("remote-monitors", monitors(1));
      await main.click('[data-tool="toggleFiles"]');
      await main.waitForSelector("#fileManager");
    } },
    { name: "session-clipboard", enter: async () => {
      await emit("viewer-status", inSession());
      await main.waitForSelector("#sessionRoot");
      await emit("remote-monitors", monitors(1));
      await main.click('[data-tool="toggleClipboard"]');
      await main.waitForSelector("#clipPanel");
    } },
    { name: "notice", window: "notice", size: NOTICE_SIZE, ready: ".ua-notice-who strong" },
    { name: "toast", window: "request", size: TOAST_SIZE, ready: ".req-toast-who" },
    { name: "chat", window: "chat", size: CHAT_SIZE, ready: ".chat-float .chat-input" },
  ];

  // ---- checks ----

  /** Layout faults of the page as it stands, as readable lines. */
  const layoutFaults = (page) => page.evaluate(() => {
    const faults = [];
    const describe = (el) => {
      const text = (el.getAttribute("aria-label") || el.textContent || el.getAttribute("title") || "").trim().slice(0, 30);
      return `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : ""} "${text}"`;
    };
    const doc = document.scrollingElement;
    if (doc.scrollWidth > innerWidth + 1) faults.push(`the page scrolls sideways (${doc.scrollWidth} > ${innerWidth})`);
    for (const el of document.querySelectorAll("body *")) {
      const style = getComputedStyle(el);
      if ((style.overflowX === "auto" || style.overflowX === "scroll") && el.scrollWidth > el.clientWidth + 1) {
        faults.push(`${describe(el)} scrolls sideways (${el.scrollWidth} > ${el.clientWidth})`);
      }
    }
    // The topmost layer holds the controls that can be reached; the rest lies under it.
    const layers = [...document.querySelectorAll(".uni-modal, .uni-confirm-layer, .req-modal:not(.leaving)")]
      .sort((a, b) => Number(getComputedStyle(b).zIndex) - Number(getComputedStyle(a).zIndex));
    const scope = layers[0] ?? document.body;
    const controls = [...scope.querySelectorAll(
      "button, input:not([type=hidden]), select, textarea, a[href], [role=button], [tabindex]:not([tabindex='-1'])")]
      .filter((el) => el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }));
    const boxes = [];
    for (const el of controls) {
      const r = el.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) continue;
      // The part of the control that its clipping boxes and the window let show.
      let visible = { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      let scrolledAway = false;
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const s = getComputedStyle(a);
        const ar = a.getBoundingClientRect();
        if (s.overflowX !== "visible") {
          if (r.left < ar.left - 1 || r.right > ar.right + 1) {
            faults.push(`${describe(el)} lies outside ${describe(a)} sideways`);
          }
        }
        // Beyond a box that scrolls the control into view, only that box's own place counts.
        if (s.overflowY !== "visible" && !scrolledAway) {
          const scrolls = s.overflowY === "auto" || s.overflowY === "scroll";
          if (r.top < ar.top - 1 || r.bottom > ar.bottom + 1) {
            if (scrolls) scrolledAway = true;
            else faults.push(`${describe(el)} is cut by ${describe(a)}`);
          }
          visible = { ...visible, top: Math.max(visible.top, ar.top), bottom: Math.min(visible.bottom, ar.bottom) };
        }
      }
      if (r.left < -1 || r.right > innerWidth + 1) faults.push(`${describe(el)} lies outside the window sideways`);
      if (!scrolledAway && (r.top < -1 || r.bottom > innerHeight + 1)) faults.push(`${describe(el)} lies outside the window`);
      if (el.tagName === "BUTTON" && el.scrollWidth > el.clientWidth + 1) faults.push(`${describe(el)}'s text spills out`);
      if (scrolledAway) continue;
      // What the pointer meets at the middle of the control is the control.
      const x = (Math.max(visible.left, 0) + Math.min(visible.right, innerWidth)) / 2;
      const y = (Math.max(visible.top, 0) + Math.min(visible.bottom, innerHeight)) / 2;
      const hit = document.elementFromPoint(x, y);
      if (hit && !el.contains(hit) && !(el.tagName === "INPUT" && hit.closest("label")?.contains(el))) {
        faults.push(`${describe(el)} lies under ${describe(hit)}`);
      }
      if (getComputedStyle(el).position !== "absolute") boxes.push([el, r]);
    }
    // Two controls in the flow may not overlap (one laid over the other on purpose is absolute).
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const [a, ra] = boxes[i];
        const [b, rb] = boxes[j];
        if (a.contains(b) || b.contains(a)) continue;
        const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
        const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
        if (w > 1 && h > 1) faults.push(`${describe(a)} overlaps ${describe(b)}`);
      }
    }
    return faults;
  });

  const axeFaults = async (page) => {
    if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
    const rules = Object.fromEntries(Object.keys(AXE_RULES_OFF).map((id) => [id, { enabled: false }]));
    const violations = await page.evaluate((r) => window.axe.run(document, { rules: r, resultTypes: ["violations"] })
      .then((result) => result.violations.map((v) => ({
        id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => `${n.target.join(" ")}: ${n.failureSummary}`),
      }))), rules);
    return violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `axe ${v.id} (${v.impact}): ${v.nodes.join(" | ")}`);
  };

  /** Lets the page lay out after a change of size. */
  const settled = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  /** A screenshot of what is on screen as it is, without waiting for anything further. */
  const sessions = new Map();
  const shoot = async (page, path) => {
    if (!sessions.has(page)) sessions.set(page, await context.newCDPSession(page));
    // A PNG compressed for speed: several times quicker to encode at 1920×1080, the same pixels.
    const { data } = await sessions.get(page).send("Page.captureScreenshot", { format: "png", optimizeForSpeed: true });
    writeFileSync(path, Buffer.from(data, "base64"));
  };

  /** The notice and the toast, opened by the layout part. */
  const small = {};
  if (partName !== "keyboard") await layoutPart();
  if (partName !== "layout") await keyboardPart();
  for (const page of [main, ...Object.values(small)]) {
    problems.push(...(await page.evaluate(() => window.__cspViolations)).map((v) => `policy violation: ${v}`));
  }
  assert.deepEqual(problems, [], "no console error and no policy violation");
  console.log(`usability browser test (${part}) passed`);

  async function layoutPart() {
    const faultsFound = [];
    small.notice = await open("notice", server.notice, NOTICE_SIZE);
    small.request = await open("request", server.request, TOAST_SIZE);
    small.chat = await open("chat", server.chat, CHAT_SIZE);
    await fixture("get_unattended_notice", { sessionId: "s", label: `${LONG_NAME} ${LONG_NAME}`, startedUnixMs: Date.now() - 3_725_000 });
    let checked = 0;
    for (const theme of THEMES) {
      for (const locale of LOCALES) {
        const tag = `${locale}-${theme}`;
        await main.evaluate(([t, l]) => {
          localStorage.setItem("hv.theme", t);
          localStorage.setItem("hv.locale", l);
        }, [theme, locale]);
        for (const view of VIEWS) {
          const began = performance.now();
          const page = view.window ? small[view.window] : main;
          // The browser draws frames for the page in front only: a page behind the others
          // gets its animation frames and screenshots late, a second or more each.
          await page.bringToFront();
          await baseFixtures();
          if (view.window === "request") await fixture("get_client_status", incoming("r9"));
          await page.setViewportSize(view.size ?? SIZES[1]);
          if (view.window) {
            await page.reload();
            await page.waitForSelector(`body[data-theme="${theme}"] ${view.ready}`);
          } else {
            await reloadMain();
            await page.waitForSelector(`body[data-theme="${theme}"]`);
            await view.enter();
          }
          assert.equal(await page.getAttribute("html", "lang"), locale, `${view.name} ${tag}: the page's language`);
          for (const size of view.size ? [view.size] : SIZES) {
            await page.setViewportSize(size);
            await settled(page);
            const where = `${view.name} ${size.width}×${size.height} ${tag}`;
            for (const fault of await layoutFaults(page)) faultsFound.push(`${where}: ${fault}`);
            await shoot(page, join(layoutDir, `${view.name}-${size.width}x${size.height}-${tag}.png`));
            checked++;
          }
          await page.setViewportSize(view.size ?? SIZES[1]);
          const laidOut = performance.now();
          for (const fault of await axeFaults(page)) faultsFound.push(`${view.name} ${tag}: ${fault}`);
          console.log(`${view.name} ${tag}: ${Math.round(laidOut - began)} ms layout, ${Math.round(performance.now() - laidOut)} ms axe`);
        }
      }
    }
    for (const fault of faultsFound) console.error(fault);
    assert.equal(faultsFound.length, 0, "layout and accessibility faults (listed above)");
    if (checked > 0) console.log(`layout: ${checked} view, size, language and theme combinations checked; screenshots in ${layoutDir}`);
  }

  /** Keyboard-only runs, the request over a confirmation, and full screen across a redraw. */
  async function keyboardPart() {
    await main.bringToFront();
    await main.evaluate(() => {
      localStorage.setItem("hv.theme", "dark");
      localStorage.setItem("hv.locale", "en");
    });
    await main.setViewportSize(SIZES[1]);
    await baseFixtures();
    await reloadMain();
    const focused = () => main.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return "body";
      const attrs = [...el.attributes].filter((a) => /^(data-|id$|class$)/.test(a.name)).map((a) => `${a.name}=${a.value}`);
      return `${el.tagName.toLowerCase()} ${attrs.join(" ")}`;
    });
    const focusIn = (selector) => main.evaluate((s) => document.activeElement?.closest(s) !== null
      && document.activeElement?.closest(s) !== undefined, selector);
    /** Presses Tab (or Shift+Tab) until the focused element matches; fails after `limit` presses. */
    const tabTo = async (selector, { back = false, limit = 40 } = {}) => {
      for (let i = 0; i < limit; i++) {
        if (await main.evaluate((s) => document.activeElement?.matches(s) === true, selector)) return;
        await main.keyboard.press(back ? "Shift+Tab" : "Tab");
      }
      assert.fail(`Tab never reached ${selector}; focus on ${await focused()}`);
    };

    // Connect by code: Tab to the field, type, Enter.
    await fixture("connect_to_device", viewer({ status: "requestPending" }));
    await tabTo("#secConnect .id-input");
    await main.keyboard.type("481516234");
    await main.keyboard.press("Enter");
    await main.waitForSelector('[data-op="cancel"]');
    assert.deepEqual((await calls("connect_to_device")).map((c) => c.args), [{ targetId: "481516234" }]);
    assert.ok(await main.evaluate(() => document.activeElement?.matches("#secConnect .id-input")),
      `focus stays in the code field across the render, not on ${await focused()}`);
    await fixture("cancel_connection_request", viewer());
    await tabTo('[data-op="cancel"]');
    await main.keyboard.press("Enter");
    await main.waitForSelector('[data-op="connect"]');
    assert.ok(await main.evaluate(() => document.activeElement?.matches(".connect-button")), `focus on ${await focused()}`);

    // Each modal: opened from its menu item, Tab and Shift+Tab stay inside, Escape closes it
    // and focus returns to the menu item.
    for (const kind of ["settings", "book", "history", "help"]) {
      await tabTo(`[data-menu="${kind}"]`, { back: true });
      await main.keyboard.press("Enter");
      await main.waitForSelector(`.uni-modal[data-kind="${kind}"]`);
      assert.ok(await focusIn(".uni-modal-panel"), `${kind}: focus moves into the dialog, not ${await focused()}`);
      const stops = await main.evaluate(() => document.querySelectorAll(".uni-modal-panel button, .uni-modal-panel input").length);
      for (let i = 0; i < stops + 2; i++) {
        await main.keyboard.press("Tab");
        assert.ok(await focusIn(".uni-modal-panel"), `${kind}: Tab left the dialog for ${await focused()}`);
      }
      for (let i = 0; i < stops + 2; i++) {
        await main.keyboard.press("Shift+Tab");
        assert.ok(await focusIn(".uni-modal-panel"), `${kind}: Shift+Tab left the dialog for ${await focused()}`);
      }
      if (kind === "settings") {
        // A tab chosen with Space keeps the focus on it across the render.
        await tabTo('[data-tab="language"]');
        await main.keyboard.press(" ");
        await main.waitForSelector('[data-tab="language"].active');
        assert.ok(await main.evaluate(() => document.activeElement?.matches('[data-tab="language"]')), `focus on ${await focused()}`);
      }
      await main.keyboard.press("Escape");
      await main.waitForSelector(".uni-modal", { state: "detached" });
      assert.ok(await main.evaluate((k) => document.activeElement?.matches(`[data-menu="${k}"]`), kind),
        `${kind}: focus returns to its menu item, not ${await focused()}`);
    }

    // Removing a book entry: the confirmation takes the focus on Cancel, Escape closes only
    // it, then Space on its confirm button removes the entry.
    await tabTo('[data-menu="book"]', { back: true });
    await main.keyboard.press("Enter");
    await main.waitForSelector(".uni-modal .book-row");
    await tabTo('.book-row[data-code="555 666 777"] [data-remove]');
    await main.keyboard.press("Enter");
    await main.waitForSelector(".uni-confirm");
    assert.ok(await main.evaluate(() => document.activeElement?.matches('[data-confirm="cancel"]')), `focus on ${await focused()}`);
    for (let i = 0; i < 3; i++) {
      await main.keyboard.press("Tab");
      assert.ok(await focusIn(".uni-confirm"), `Tab left the confirmation for ${await focused()}`);
    }
    await main.keyboard.press("Escape");
    await main.waitForSelector(".uni-confirm", { state: "detached" });
    assert.equal(await main.locator('.uni-modal[data-kind="book"]').count(), 1, "Escape closes only the confirmation");
    assert.ok(await main.evaluate(() => document.activeElement?.matches('.book-row[data-code="555 666 777"] [data-remove]')),
      `focus returns to the remove button, not ${await focused()}`);

    // A request arriving during the confirmation is drawn above it and takes the keys; when
    // it goes, focus is back in the confirmation.
    await main.keyboard.press("Enter");
    await main.waitForSelector(".uni-confirm");
    await emit("client-status", incoming("r2"));
    await main.waitForSelector(".req-modal .req-modal-label");
    const onTop = await main.evaluate(() => {
      const panel = document.querySelector(".uni-confirm").getBoundingClientRect();
      const hit = document.elementFromPoint(panel.left + panel.width / 2, panel.top + panel.height / 2);
      return hit?.closest(".req-modal") !== null;
    });
    assert.ok(onTop, "the request is drawn above the confirmation");
    await main.waitForFunction(() => document.activeElement?.closest(".req-modal") !== null);
    for (let i = 0; i < 12; i++) {
      await main.keyboard.press("Tab");
      assert.ok(await focusIn(".req-modal"), `Tab left the request for ${await focused()}`);
    }
    await main.keyboard.press("Escape");
    assert.equal(await main.locator(".uni-confirm").count(), 1, "Escape on the request reaches nothing under it");
    assert.equal(await main.locator(".req-modal:not(.leaving)").count(), 1, "Escape does not dismiss a request");
    await emit("client-status", hostStatus());
    await main.waitForSelector(".req-modal", { state: "detached" });
    assert.ok(await main.evaluate(() => document.activeElement?.matches('[data-confirm="cancel"]')),
      `focus returns to the confirmation, not ${await focused()}`);
    await fixture("remove_viewer_entry", viewer({ favorites: [RECENT[0]] }));
    await main.keyboard.press("Tab");
    assert.ok(await main.evaluate(() => document.activeElement?.matches('[data-confirm="ok"]')), `focus on ${await focused()}`);
    await main.keyboard.press(" ");
    await main.waitForSelector(".uni-confirm", { state: "detached" });
    await main.waitForFunction(() => document.querySelectorAll(".book-row").length === 1);
    assert.deepEqual((await calls("remove_viewer_entry")).map((c) => c.args), [{ targetId: "555666777" }]);
    assert.ok(await focusIn('.uni-modal[data-kind="book"]'), `focus stays in the book, not on ${await focused()}`);
    await main.keyboard.press("Escape");
    await main.waitForSelector(".uni-modal", { state: "detached" });

    // Accepting a request on the host: focus on the dialog, Tab to Accept after the key
    // guard's second, Enter; focus goes back where it was.
    await tabTo("#secConnect .id-input");
    await emit("client-status", incoming("r3"));
    await main.waitForSelector(".req-modal .req-modal-label");
    assert.ok(await main.evaluate(() => document.activeElement?.matches(".req-modal-panel")), `focus on ${await focused()}`);
    await fixture("accept_connection", accepted());
    await main.waitForTimeout(1100);  // the dialog takes no key activation for its first second
    await tabTo('.req-modal [data-decision="accept"]');
    await main.keyboard.press("Enter");
    await main.waitForSelector(".request-card");
    await main.waitForSelector(".req-modal", { state: "detached" });
    assert.equal((await calls("accept_connection")).length, 1);
    assert.ok(await main.evaluate(() => document.activeElement?.matches("#secConnect .id-input")),
      `focus returns to the code field, not ${await focused()}`);
    await emit("client-status", hostStatus());
    await main.waitForSelector(".request-card", { state: "detached" });

    // ---- full screen survives a redraw; its bar comes down on focus ----
    await emit("viewer-status", inSession());
    await main.waitForSelector("#btnFullscreen");
    await main.click("#btnFullscreen");
    await main.waitForFunction(() => document.fullscreenElement?.id === "app");
    await emit("viewer-status", inSession({ mouseEnabled: false }));
    await main.waitForSelector('[data-tool="toggleMouse"]:disabled');
    assert.equal(await main.evaluate(() => document.fullscreenElement?.id), "app", "full screen kept across the redraw");
    assert.equal(await main.getAttribute("#btnFullscreen", "aria-pressed"), "true");
    // Pointer and focus away: the bar goes up, leaving its edge at the top of the screen.
    await main.mouse.move(600, 500);
    await main.evaluate(() => document.activeElement?.blur());
    await main.waitForFunction(() => document.querySelector(".session-topbar").getBoundingClientRect().bottom <= 8);
    await main.focus("#btnFullscreen");
    await main.waitForFunction(() => document.querySelector(".session-topbar").getBoundingClientRect().top >= 0);
    await main.keyboard.press("Enter");
    await main.waitForFunction(() => document.fullscreenElement === null);
    await emit("viewer-status", viewer());
    await main.waitForSelector(".code-card");
  }
} finally {
  await browser?.close();
  await stop();
}
