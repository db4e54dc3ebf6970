// The session view in the main window: the waiting text until figures or a picture,
// statistics written in place, monitors from the host (repeats ignored, unknown
// selections not taken), the screen taken by another page, the capture choices and their
// edited flag, the tools (gating of input, the side panels excluding each other, the
// sound switch) and the end of a session.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { SETTING_LOCALE } from "../../src/settings";
import type { MainWindow } from "../../src/windows/main";
import { settle } from "./fake_backend";
import { $, app, MAIN_ANSWERS, startFreshMainWindow } from "./main_window_harness";

const backend = await vi.hoisted(async () => (await import("./fake_backend")).createFakeBackend());
vi.mock("../../src/bridge", () => backend.bridge);

const session = (fields: object = {}) => ({
  status: "sessionOpen", channelEncrypted: true, screenSharing: true, mouseEnabled: true, keyboardEnabled: true, filesEnabled: true,
  clipboardEnabled: true, chatEnabled: false, captureResolution: "automatic", captureFps: "automatic",
  captureMonitor: "primary", recent: [{ displayId: "481 516 234", name: "", favorite: false, lastStatus: "sessionOpen", lastAttemptUnixMs: 1 }],
  favorites: [], ...fields,
});
const STATS = { width: 1920, height: 1080, fps: 30, pingMs: 12, bitrateKbps: 999, latencyMs: 40, packetLossPct: 1, connectionQuality: "poor" };
const MONITORS = [
  { index: 0, width: 1920, height: 1080, left: 0, top: 0, primary: false },
  { index: 1, width: 1280, height: 1024, left: 1920, top: 0, primary: false },
];

const baseAnswers = {
  ...MAIN_ANSWERS,
  get_viewer_state: session(),
};

const startMain = async (): Promise<MainWindow> => (await startFreshMainWindow())!;
const calls = (cmd: string) => backend.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const emit = async (event: string, payload: unknown) => {
  backend.emit(event, payload);
  await settle();
};
const tool = (name: string) => $<HTMLButtonElement>(`[data-tool="${name}"]`)!;

beforeEach(() => {
  document.body.innerHTML = `<div id="app"></div>`;
  localStorage.clear();
  backend.reset(baseAnswers);
});

describe("the host's identity", () => {
  it("shows the host's fingerprint in the information panel and marks a first contact", async () => {
    backend.answers.get_viewer_state = session({ hostFingerprint: "0123456789abcdef", hostFirstContact: true });
    await startMain();
    expect($("#statFirstContact")?.textContent).toBe("First contact: compare the fingerprint");
    // The fingerprint to compare stands in the prompt itself, not only in the closed panel.
    expect($(".first-contact #firstContactFingerprint")?.textContent).toBe("0123 4567 89ab cdef");
    expect($("#hostFingerprint")?.textContent).toBe("0123 4567 89ab cdef");
    expect($(".session-identity")?.textContent).toContain("Compare this fingerprint with the one shown under the code");
    await emit("viewer-status", session({ hostFingerprint: "0123456789abcdef", hostFirstContact: false }));
    expect($("#statFirstContact")).toBeNull();
    expect($("#firstContactFingerprint")).toBeNull();
    expect($(".session-identity .note")).toBeNull();
  });

  it("shows nothing for a fingerprint that is not 16 hex digits", async () => {
    backend.answers.get_viewer_state = session({ hostFingerprint: "<b>0123</b>", hostFirstContact: true });
    await startMain();
    expect($(".session-identity")).toBeNull();
    expect($("#statFirstContact")).toBeNull();
  });
});

describe("stage and statistics", () => {
  it("waits for the channel, then for a picture; the first figures bring the screen", async () => {
    backend.answers.get_viewer_state = session({ channelEncrypted: false });
    await startMain();
    expect($(".session-wait")?.textContent).toContain("The encrypted channel is being established.");
    expect($("#statStatus")?.className).toBe("session-pill pending");
    await emit("viewer-status", session());
    expect($(".session-wait")?.textContent).toContain("The channel is encrypted.");
    expect($("#statFps")?.textContent).toBe("— FPS");
    await emit("screen-frame", STATS);
    expect($(".session-wait")).toBeNull();
    expect($("#screenSlot canvas.session-frame")).not.toBeNull();
    expect($("#statFps")?.textContent).toBe("30 FPS");
  });

  it("says when the host stopped sharing its screen, and shows the kept picture when it shares again", async () => {
    await startMain();
    await emit("screen-frame", STATS);
    const canvas = $("#screenSlot canvas.session-frame");
    expect(canvas).not.toBeNull();
    await emit("viewer-status", session({ screenSharing: false, mouseEnabled: false, keyboardEnabled: false }));
    expect($("#screenSlot")).toBeNull();
    expect($(".session-screen-stopped")?.textContent).toContain("The other side stopped sharing its screen.");
    // Late figures bring no picture back while sharing is off.
    await emit("screen-frame", STATS);
    expect($("#screenSlot")).toBeNull();
    await emit("viewer-status", session());
    expect($(".session-screen-stopped")).toBeNull();
    expect($("#screenSlot canvas.session-frame")).toBe(canvas);
  });

  it("says when the host has no screen, until it has one again; the next session is told anew", async () => {
    await startMain();
    await emit("remote-monitors", { monitors: [], selected: "primary" });
    expect($(".session-no-screen")?.textContent).toContain("The remote computer has no screen to share.");
    expect($(".session-wait")?.textContent).not.toContain("Waiting for a screen frame");
    // Figures without pictures (pings) bring no empty screen while the host has none.
    await emit("screen-frame", STATS);
    expect($("#screenSlot")).toBeNull();
    await emit("remote-monitors", { monitors: MONITORS, selected: "primary" });
    expect($("#screenSlot")).not.toBeNull();
    await emit("remote-monitors", { monitors: [], selected: "primary" });
    await emit("viewer-status", { ...session(), status: "requestClosed" });
    await emit("viewer-status", session());
    expect($(".session-no-screen")).toBeNull();
    expect($(".session-wait")?.textContent).toContain("Waiting for a screen frame");
    await emit("remote-monitors", { monitors: [], selected: "primary" });
    expect($(".session-no-screen")).not.toBeNull();
  });

  const showIn = (state: DocumentVisibilityState) =>
    Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
  it.each([
    { way: "its button", takeBack: async () => $("#btnScreenHere")!.click() },
    { way: "the page coming to the front", takeBack: async () => {
      showIn("visible");
      document.dispatchEvent(new Event("visibilitychange"));
    } },
    { way: "a new session", takeBack: async () => {
      await emit("viewer-status", { ...session(), status: "sessionEnded" });
      showIn("visible");
      await emit("viewer-status", session());
    } },
  ])("says when another page took the screen and takes it back by $way", async ({ takeBack }) => {
    const w = await startMain();
    const first = backend.channels[0];
    expect(calls("attach_screen_channel")).toEqual([{ channel: first.id }]);
    await emit("screen-frame", STATS);
    showIn("hidden");
    first.onnote!("moved");
    await settle();
    expect(first.closed).toBe(true);
    expect(w.screen.painted).toBe(false);
    expect($("#screenSlot")).toBeNull();
    expect($(".session-elsewhere")?.textContent).toContain("The remote screen is now shown in another window or tab.");
    // Later figures, and a session going on, bring no frozen picture back.
    await emit("screen-frame", STATS);
    await emit("viewer-status", session());
    expect($(".session-elsewhere")).not.toBeNull();
    await takeBack();
    await settle();
    const second = backend.channels[1];
    expect(calls("attach_screen_channel")).toEqual([{ channel: first.id }, { channel: second.id }]);
    expect($(".session-elsewhere")).toBeNull();
    await emit("screen-frame", STATS);
    expect($("#screenSlot canvas.session-frame")).not.toBeNull();
    showIn("visible");
  });

  it("takes no note of its own replaced channel moving: two quick presses keep the screen here", async () => {
    const w = await startMain();
    await emit("screen-frame", STATS);
    backend.channels[0].onnote!("moved");
    await settle();
    $("#btnScreenHere")!.click();
    $("#btnScreenHere")!.click();
    await settle();
    const [, replaced, live] = backend.channels;
    expect(calls("attach_screen_channel")).toEqual([{ channel: "channel-1" }, { channel: replaced.id }, { channel: live.id }]);
    // The back end moved the screen from the page's second channel to its third.
    const told: number[] = [];
    live.took = (count) => told.push(count);
    replaced.onnote!("moved");
    await settle();
    expect(w.screen.elsewhere).toBe(false);
    expect(replaced.closed).toBe(true);
    expect(live.closed).toBe(false);
    expect($(".session-elsewhere")).toBeNull();
    live.onmessage!(new ArrayBuffer(4));
    expect(told).toEqual([1]);
  });

  it("writes later figures into the bar without rebuilding the view", async () => {
    await startMain();
    await emit("screen-frame", STATS);
    const root = $("#sessionRoot");
    await emit("screen-frame", { ...STATS, bitrateKbps: 1000, connectionQuality: "excellent" });
    expect($("#sessionRoot")).toBe(root);
    expect($("#statBitrate")?.textContent).toBe("1.0 Mb/s");
    expect($("#statQuality")?.textContent).toBe("Excellent");
    expect($("#statQuality")?.className).toBe("session-stat quality-excellent");
    expect($("#statRes")?.textContent).toBe("1920×1080");
  });

  it("disconnects at once", async () => {
    await startMain();
    backend.answers.disconnect_viewer_session = { status: "requestClosed" };
    $("#btnDisconnect")!.click();
    await settle();
    expect(calls("disconnect_viewer_session")).toEqual([{}]);
    expect($("#secConnect")).not.toBeNull();
  });

  it.each([
    ["ended by the host", { sessionEnd: "remote" }, "The other side ended the connection."],
    ["ended here", { sessionEnd: "local" }, "You ended the session."],
  ])("says on the main page how a session %s ended", async (_, fields, note) => {
    await startMain();
    await emit("viewer-status", { ...session(), status: "requestClosed", ...fields });
    expect($("#secConnect .badge")?.textContent).toBe("Status: Request closed");
    expect($("#secConnect .nv-status-note")?.textContent).toBe(note);
  });

  it("clears the figures and the picture when the session ends, keeping the window's choices", async () => {
    const w = await startMain();
    await emit("screen-frame", STATS);
    tool("toggleSettings").click();
    await settle();
    await emit("viewer-status", { ...session(), status: "requestClosed" });
    expect(w.session.stats).toBeNull();
    expect(w.screen.painted).toBe(false);
    await emit("viewer-status", session());
    expect($(".session-wait")).not.toBeNull();
    expect($("#sessionSettings")?.classList.contains("open")).toBe(true);
  });
});

describe("monitors", () => {
  it("shows one button per monitor and 'all' with two; a repeat causes no redraw", async () => {
    await startMain();
    expect(app().querySelectorAll(".monitor-btn")).toHaveLength(1);
    await emit("remote-monitors", { monitors: MONITORS, selected: "primary" });
    expect([...app().querySelectorAll<HTMLElement>(".monitor-btn")].map((b) => b.dataset.monitor)).toEqual(["0", "1", "all"]);
    expect($(".monitor-btn.active")?.dataset.monitor).toBe("0");
    const root = $("#sessionRoot");
    await emit("remote-monitors", { monitors: MONITORS, selected: "primary" });
    expect($("#sessionRoot")).toBe(root);
    await emit("remote-monitors", { monitors: MONITORS, selected: "1" });
    expect($("#sessionRoot")).not.toBe(root);
    expect($(".monitor-btn.active")?.dataset.monitor).toBe("1");
  });

  it.each(["7", "<img src=x onerror=alert(1)>", "01"])("does not take the selection %j", async (selected) => {
    const w = await startMain();
    await emit("remote-monitors", { monitors: MONITORS, selected });
    expect(w.session.monitor).toBe("primary");
    expect($(".monitor-btn img")).toBeNull();
  });

  it("a click on another monitor applies it; on the chosen one it only leaves files mode", async () => {
    await startMain();
    await emit("remote-monitors", { monitors: [MONITORS[0]], selected: "0" });
    expect($('.monitor-btn[data-monitor="all"]')).toBeNull();
    tool("toggleFiles").click();
    await settle();
    expect($("#fileManager")).not.toBeNull();
    $('.monitor-btn[data-monitor="0"]')!.click();
    await settle();
    expect($("#fileManager")).toBeNull();
    expect(calls("set_capture_settings")).toEqual([]);
    await emit("remote-monitors", { monitors: MONITORS, selected: "0" });
    backend.answers.set_capture_settings = session({ captureMonitor: "1" });
    $('.monitor-btn[data-monitor="1"]')!.click();
    await settle();
    expect(calls("set_capture_settings")).toEqual([{ resolution: "automatic", fps: "automatic", monitor: "1" }]);
  });
});

describe("capture choices", () => {
  it("keeps the operator's unapplied frame rate over a new status, and applies it", async () => {
    const w = await startMain();
    tool("toggleSettings").click();
    await settle();
    const fps = $<HTMLSelectElement>("#fps")!;
    fps.value = "60";
    fps.dispatchEvent(new Event("change"));
    await emit("viewer-status", session({ captureFps: "15", captureResolution: "720p" }));
    expect(w.session.fps).toBe("60");
    expect($("#fps option[selected]")?.getAttribute("value")).toBe("60");
    backend.answers.set_capture_settings = session({ captureFps: "60" });
    // The test DOM does not take a re-rendered option's selected mark as the value; a browser does.
    $<HTMLSelectElement>("#fps")!.value = "60";
    $("#applyCapture")!.click();
    await settle();
    expect(calls("set_capture_settings")).toEqual([{ resolution: "automatic", fps: "60", monitor: "primary" }]);
    await emit("viewer-status", session({ captureFps: "30", captureResolution: "720p" }));
    expect([w.session.fps, w.session.resolution]).toEqual(["30", "720p"]);
  });

  it("shows a refusal in the panel's message line and keeps the chosen values", async () => {
    const w = await startMain();
    tool("toggleSettings").click();
    await settle();
    backend.answers.set_capture_settings = () => Promise.reject("Oturum yok.");
    $<HTMLSelectElement>("#resolution")!.value = "1080p";
    $("#applyCapture")!.click();
    await settle();
    expect($("#sessionSettings .nv-message")?.textContent).toBe("Oturum yok.");
    expect(w.session.resolution).toBe("1080p");
  });
});

describe("tools", () => {
  it("a tool the host did not grant is disabled and says so", async () => {
    await startMain();
    expect(tool("toggleChat").disabled).toBe(true);
    expect(tool("toggleChat").title).toBe("Chat — The other side did not grant this permission");
    expect(tool("toggleMouse").title).toBe("Mouse");
  });

  it.each([
    ["toggleSettings", "toggleClipboard", { settings: false, clipboard: true, files: false }],
    ["toggleClipboard", "toggleSettings", { settings: true, clipboard: false, files: false }],
    ["toggleSettings", "toggleFiles", { settings: false, clipboard: false, files: true }],
    ["toggleFiles", "toggleSettings", { settings: true, clipboard: false, files: false }],
  ])("%s then %s leaves %j", async (first, second, expected) => {
    const w = await startMain();
    tool(first).click();
    await settle();
    tool(second).click();
    await settle();
    expect({ settings: w.session.settingsOpen, clipboard: w.session.clipboardOpen, files: w.session.filesMode }).toEqual(expected);
  });

  it.each([
    { panel: "file manager", toggle: "toggleFiles", shown: "#fileManager", permission: "filesEnabled",
      open: (w: MainWindow) => w.session.filesMode,
      text: "The other side took away the file transfer permission, so the file manager was closed." },
    { panel: "clipboard panel", toggle: "toggleClipboard", shown: "#clipPanel.open", permission: "clipboardEnabled",
      open: (w: MainWindow) => w.session.clipboardOpen,
      text: "The other side took away the clipboard permission, so the clipboard panel was closed." },
  ])("says why the $panel closed when the host takes its permission away", async ({ toggle, shown, permission, open, text }) => {
    const w = await startMain();
    // With the panel closed there is nothing to close, and nothing to say.
    await emit("viewer-status", session({ [permission]: false }));
    expect($(".session-message")?.textContent).toBe("");
    await emit("viewer-status", session());
    tool(toggle).click();
    await settle();
    expect($(shown)).not.toBeNull();
    await emit("viewer-status", session({ [permission]: false }));
    expect(open(w)).toBe(false);
    expect($(shown)).toBeNull();
    expect($(".session-message")?.textContent).toBe(text);
    // The permission given back does not reopen the panel by itself, and takes the sentence away.
    await emit("viewer-status", session());
    expect($(shown)).toBeNull();
    expect($(".session-message")?.textContent).toBe("");
    // Another message stays when the permission comes back.
    tool(toggle).click();
    await settle();
    await emit("viewer-status", session({ [permission]: false }));
    w.operator.message = "Other news.";
    await emit("viewer-status", session());
    expect($(".session-message")?.textContent).toBe("Other news.");
  });

  it("sends input only while the host grants it and the operator's switch is on", async () => {
    const w = await startMain();
    const move = { type: "move", x: 0.5, y: 0.5 } as const;
    w.session.sendMouse(move);
    tool("toggleMouse").click();
    await settle();
    w.session.sendMouse(move);
    await emit("viewer-status", session({ mouseEnabled: false }));
    w.session.sendMouse(move);
    expect(calls("send_mouse_event")).toEqual([{ event: move }]);
    expect(w.session.mouseOn).toBe(false);
  });

  it("a key is sent and kept from the page while the keyboard is active, and left alone otherwise", async () => {
    const w = await startMain();
    const press = () => {
      const e = new KeyboardEvent("keydown", { code: "F5", key: "F5", ctrlKey: true, cancelable: true });
      w.session.onKey("keyDown", e);
      return e.defaultPrevented;
    };
    expect(press()).toBe(true);
    tool("toggleKeyboard").click();
    await settle();
    expect(press()).toBe(false);
    expect(calls("send_keyboard_event")).toEqual([
      { event: { type: "keyDown", code: "F5", key: "F5", ctrl: true, alt: false, shift: false, meta: false } },
    ]);
  });

  it("text goes out in records of at most 32 characters while the keyboard is active, and not otherwise", async () => {
    const w = await startMain();
    w.session.onText("ğ".repeat(33));
    tool("toggleKeyboard").click();
    await settle();
    w.session.onText("x");
    expect(calls("send_keyboard_event")).toEqual([
      { event: { type: "text", text: "ğ".repeat(32) } },
      { event: { type: "text", text: "ğ" } },
    ]);
  });

  it("the sound switch mutes, stores the choice and shows the crossed speaker", async () => {
    const w = await startMain();
    tool("toggleAudio").click();
    await settle();
    expect(w.sound.muted).toBe(true);
    expect(localStorage.getItem("vm-remote-audio")).toBe("off");
    expect(tool("toggleAudio").classList.contains("active")).toBe(false);
    tool("toggleAudio").click();
    await settle();
    expect(localStorage.getItem("vm-remote-audio")).toBe("on");
  });

  it("starts muted when the stored choice is off", async () => {
    localStorage.setItem("vm-remote-audio", "off");
    const w = await startMain();
    expect(w.sound.muted).toBe(true);
  });

  // The audio context is made when the view opens, before any sound comes; while muted
  // it waits for the sound switch.
  it.each([
    { stored: "on", made: 1 },
    { stored: "off", made: 0 },
  ])("opening the view with the sound $stored makes $made audio context", async ({ stored, made }) => {
    const contexts: object[] = [];
    vi.stubGlobal("AudioContext", class {
      readonly state = "suspended";
      readonly destination = {};
      constructor() { contexts.push(this); }
      createGain() { return { gain: { value: 1 }, connect: () => {} }; }
      resume() { return Promise.resolve(); }
    });
    try {
      localStorage.setItem("vm-remote-audio", stored);
      await startMain();
      expect($("#sessionRoot")).not.toBeNull();
      expect(contexts).toHaveLength(made);
      tool("toggleAudio").click();
      await settle();
      await emit("screen-frame", STATS);
      expect(contexts).toHaveLength(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("the chat button follows the chat-window event without a redraw", async () => {
    backend.answers.get_viewer_state = session({ chatEnabled: true });
    await startMain();
    const root = $("#sessionRoot");
    await emit("chat-window", { open: true });
    expect(tool("toggleChat").classList.contains("active")).toBe(true);
    expect($("#sessionRoot")).toBe(root);
    tool("toggleChat").click();
    await settle();
    expect(calls("hide_chat_window")).toEqual([{}]);
  });
});

describe("a chat message out of view", () => {
  const chatMessage = (messageId: string, sender = "client") => ({ messageId, sessionId: "s1", sender,
    text: "acil: dosyayi silme", timestampUnixMs: 1, status: "received", error: null });
  const badge = () => tool("toggleChat").querySelector(".chat-unread")?.textContent ?? null;

  // The program's own chat window: out of view while closed. The host's messages mark the chat button, in the
  // page's language, until the chat window opens; the button keeps the focus while it changes.
  it.each([["en", "Chat, unread messages: 2"], ["tr", "Sohbet, okunmamış mesaj: 2"]])(
    "marks the chat button (%s) until the chat opens", async (language, label) => {
      localStorage.setItem(SETTING_LOCALE, language);
      backend.answers.get_viewer_state = session({ chatEnabled: true });
      await startMain();
      tool("toggleChat").focus();
      await emit("chat-message", chatMessage("a"));
      await emit("chat-message", chatMessage("b", "viewer"));
      await emit("chat-message", chatMessage("c"));
      expect(badge()).toBe("2");
      expect(tool("toggleChat").getAttribute("aria-label")).toBe(label);
      expect(tool("toggleChat").title).toBe(label);
      expect(document.activeElement).toBe(tool("toggleChat"));
      // Drawn again with the page, the mark stays.
      await emit("screen-frame", STATS);
      await emit("viewer-status", session({ chatEnabled: true, mouseEnabled: false }));
      expect(badge()).toBe("2");
      await emit("chat-window", { open: true });
      expect(badge()).toBeNull();
      expect(tool("toggleChat").getAttribute("aria-label")).toBe(language === "en" ? "Chat" : "Sohbet");
      // Open, the chat shows what comes.
      await emit("chat-message", chatMessage("d"));
      expect(badge()).toBeNull();
    });

  it("forgets the count when the session ends", async () => {
    backend.answers.get_viewer_state = session({ chatEnabled: true });
    await startMain();
    await emit("chat-message", chatMessage("a"));
    expect(badge()).toBe("1");
    await emit("viewer-status", session({ status: "requestClosed" }));
    await emit("viewer-status", session({ chatEnabled: true }));
    expect(badge()).toBeNull();
  });
});

describe("transfers waiting for the file permission", () => {
  const moving = { transferId: "t1", name: "big.iso", size: 4 * 1024 ** 3, bytesDone: 1024 ** 3, direction: "receive",
    status: "transferring", speedBps: 5_000_000, etaSecs: 600, error: "", byRemote: false };
  const row = () => $('.file-row[data-transfer-row="t1"]');
  beforeEach(() => {
    Object.assign(backend.answers, {
      list_file_transfers: [moving], list_local_dir: { path: "", parent: "", entries: [] }, list_remote_dir: "1",
    });
  });

  it("stay in the open file manager with their Cancel, counted in the bar, until the operator closes it", async () => {
    const w = await startMain();
    tool("toggleFiles").click();
    await settle();
    await emit("viewer-status", session({ filesEnabled: false }));
    expect(w.session.filesMode).toBe(true);
    expect($(".fm-panes")).toBeNull();
    expect($(".fm-waiting")?.textContent).toContain("The transfers below wait until it is given back");
    expect(row()?.querySelector(".file-status")?.textContent).toBe("Waiting for file permission");
    expect(row()?.querySelector(".file-meta")?.textContent).toBe("1.00 GB / 4.00 GB · 25%");
    expect($("#waitingTransfers")?.textContent).toBe("Transfers waiting for file permission: 1");
    expect($(".session-message")?.textContent).toBe("");
    row()!.querySelector<HTMLElement>('[data-file-act="cancel"]')!.click();
    await settle();
    expect(calls("cancel_file_transfer")).toEqual([{ transferId: "t1" }]);
    await emit("file-transfer", { ...moving, status: "cancelled", bytesDone: 4 * 1024 ** 3 - 1 });
    // The cancelled row stays in view as it ended, never reading 100 %; nothing waits any more.
    expect(row()?.querySelector(".file-status")?.textContent).toBe("Cancelled");
    expect(row()?.querySelector(".file-percent")?.textContent).toBe("99%");
    expect($("#waitingTransfers")).toBeNull();
    expect($(".fm-waiting")?.textContent).toBe("The other side took away the file transfer permission.");
    expect(tool("toggleFiles").disabled).toBe(false);
    tool("toggleFiles").click();
    await settle();
    expect(w.session.filesMode).toBe(false);
    expect(tool("toggleFiles").disabled).toBe(true);
  });

  it("are reached from the bar, and the folders come back with the permission", async () => {
    await startMain();
    await emit("viewer-status", session({ filesEnabled: false }));
    expect(tool("toggleFiles").disabled).toBe(false);
    expect(tool("toggleFiles").title).toBe("Files — Waiting for file permission");
    $<HTMLElement>("#waitingTransfers")!.click();
    await settle();
    expect(row()?.querySelector('[data-file-act="cancel"]')).not.toBeNull();
    // Nothing is asked of the host while it does not permit it.
    expect(calls("list_remote_dir")).toEqual([]);
    // The host's refusals of the stalled transfer's data are told until the permission is back.
    await emit("file-transfer", { ...moving, transferId: "", status: "denied", error: "Dosya transferi izni yok." });
    expect($(".session-message")?.textContent).toBe("File transfer is not allowed in this session.");
    await emit("viewer-status", session());
    expect($(".session-message")?.textContent).toBe("");
    expect($(".fm-panes")).not.toBeNull();
    expect(calls("list_remote_dir")).toEqual([{ path: "" }]);
    expect(row()?.querySelector(".file-status")?.textContent).toBe("Transferring");
    expect($("#waitingTransfers")).toBeNull();
  });
});
