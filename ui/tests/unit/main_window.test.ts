// The main window's shell: start failures, the modal controller and Escape, what a
// session opening does to an open modal, and the order of overlapping renders.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SETTING_ADMIN_ASKED } from "../../src/settings";
import { settle } from "./fake_backend";
import { MAIN_ANSWERS, startFreshMainWindow } from "./main_window_harness";

const backend = await vi.hoisted(async () => (await import("./fake_backend")).createFakeBackend());
vi.mock("../../src/bridge", () => backend.bridge);

const baseAnswers = MAIN_ANSWERS;

const startMain = startFreshMainWindow;
const app = () => document.getElementById("app")!;
const openModal = () => app().querySelector<HTMLElement>(".uni-modal");
const escape = () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));

beforeEach(() => {
  for (const el of [document.documentElement, document.body]) el.className = "";
  document.body.innerHTML = `<div id="app"></div>`;
  backend.reset(baseAnswers);
});
afterEach(() => {
  vi.doUnmock("../../src/locales/en");
});

describe("start failures", () => {
  it.each([
    ["get_viewer_state", "Viewer hatası"],
    ["get_client_status", "Kimlik hatası"],
  ])("a failing %s shows the card %s with the error's text", async (cmd, title) => {
    backend.answers[cmd] = () => Promise.reject(`<i>Hizmet</i> yok.`);
    expect(await startMain()).toBeNull();
    expect(app().querySelector(".boot-error h2")?.textContent).toBe(title);
    expect(app().querySelector(".boot-error .uni-notice")?.textContent).toBe("<i>Hizmet</i> yok.");
    expect(app().querySelector(".uni-menubar")).toBeNull();
  });

  it("takes an answer that is not a status as a failure", async () => {
    backend.answers.get_client_status = "waiting";
    expect(await startMain()).toBeNull();
    expect(app().querySelector(".boot-error h2")?.textContent).toBe("Kimlik hatası");
  });
});

describe("modal controller", () => {
  it.each([
    ["settings", "security", 4],
    ["help", "about", 5],
    ["book", "", 0],
    ["history", "", 0],
  ] as const)("menu item %s opens with tab '%s'", async (kind, tab, tabs) => {
    const w = (await startMain())!;
    app().querySelector<HTMLElement>(`[data-menu="${kind}"]`)!.click();
    await settle();
    expect(w.modal).toEqual({ kind, tab });
    expect(openModal()?.dataset.kind).toBe(kind);
    expect(openModal()?.classList.contains("animate")).toBe(true);
    expect(openModal()?.querySelectorAll(".uni-tab")).toHaveLength(tabs);
    expect(app().querySelector(`[data-menu="${kind}"]`)?.classList.contains("active")).toBe(true);
  });

  it("does not replay the opening animation on the next render", async () => {
    const w = (await startMain())!;
    w.open("settings");
    await settle();
    await w.render();
    expect(openModal()?.classList.contains("animate")).toBe(false);
  });

  it("switches tabs and closes by the close button and the backdrop", async () => {
    const w = (await startMain())!;
    w.open("settings");
    await settle();
    openModal()!.querySelector<HTMLElement>('[data-tab="appearance"]')!.click();
    await settle();
    expect(w.modal?.tab).toBe("appearance");
    expect(openModal()!.querySelector('[data-tab="appearance"]')?.getAttribute("aria-selected")).toBe("true");
    openModal()!.querySelector<HTMLElement>('[data-modal="backdrop"]')!.click();
    await settle();
    expect(openModal()).toBeNull();
    w.open("help");
    await settle();
    openModal()!.querySelector<HTMLElement>(".uni-modal-x")!.click();
    await settle();
    expect(openModal()).toBeNull();
  });

  it("stores the theme and language chosen in the settings", async () => {
    const w = (await startMain())!;
    w.open("settings");
    await settle();
    w.tab("appearance");
    await settle();
    openModal()!.querySelector<HTMLElement>('[data-theme-choice="light"]')!.click();
    await settle();
    expect(localStorage.getItem("hv.theme")).toBe("light");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    w.tab("language");
    await settle();
    openModal()!.querySelector<HTMLElement>('[data-locale-choice="tr"]')!.click();
    await settle();
    expect(localStorage.getItem("hv.locale")).toBe("tr");
    expect(app().querySelector('[data-menu="settings"]')?.textContent).toBe("Ayarlar");
  });

  it("Escape closes the settings but not the administrator prompt", async () => {
    const w = (await startMain())!;
    w.open("settings");
    await settle();
    escape();
    await settle();
    expect(openModal()).toBeNull();
    w.open("admin");
    await settle();
    escape();
    openModal()!.querySelector<HTMLElement>('[data-modal="backdrop"]')!.click();
    await settle();
    expect(openModal()?.dataset.kind).toBe("admin");
    expect(openModal()!.querySelector(".uni-modal-x")).toBeNull();
  });

  it("keeps an installing update open against Escape, the backdrop and close", async () => {
    const w = (await startMain())!;
    w.open("update");
    w.update.installing = true;
    await settle();
    escape();
    openModal()!.querySelector<HTMLElement>('[data-modal="backdrop"]')!.click();
    w.close();
    await settle();
    expect(openModal()?.dataset.kind).toBe("update");
    expect(openModal()!.querySelector(".uni-modal-x")).toBeNull();
  });
});

describe("administrator prompt", () => {
  it("opens at start when not elevated, and not again once continued in this session", async () => {
    backend.answers.get_elevation_status = { supported: true, elevated: false };
    await startMain();
    expect(openModal()?.dataset.kind).toBe("admin");
    openModal()!.querySelector<HTMLElement>('[data-host="admin-continue"]')!.click();
    await settle();
    expect(openModal()).toBeNull();
    expect(sessionStorage.getItem(SETTING_ADMIN_ASKED)).toBe("1");
    document.body.innerHTML = `<div id="app"></div>`;
    await startMain();
    expect(openModal()).toBeNull();
  });

  it("shows a refused restart in its error line", async () => {
    backend.answers.get_elevation_status = { supported: true, elevated: false };
    backend.answers.restart_as_admin = () => Promise.reject("Yönetici izni verilmedi.");
    await startMain();
    openModal()!.querySelector<HTMLElement>('[data-host="admin"]')!.click();
    await settle();
    expect(openModal()!.querySelector(".host-admin-error")?.textContent).toBe("Administrator permission was not given.");
  });

  it.each([
    [{ supported: true, elevated: true }],
    [{ supported: false, elevated: false }],
  ])("is not shown for %j", async (elevation) => {
    backend.answers.get_elevation_status = elevation;
    await startMain();
    expect(openModal()).toBeNull();
  });
});

describe("session opening", () => {
  it.each([
    ["settings", false, null],
    ["update", false, null],
    ["update", true, "update"],
    ["admin", false, null],
  ] as const)("a %s modal (installing %s) shows %s over the session view", async (kind, installing, shown) => {
    const w = (await startMain())!;
    w.open(kind);
    w.update.installing = installing;
    await settle();
    backend.emit("viewer-status", { status: "sessionOpen" });
    await settle();
    expect(app().querySelector("#sessionRoot")).not.toBeNull();
    expect(openModal()?.dataset.kind ?? null).toBe(shown);
    expect(w.modal?.kind ?? null).toBe(kind === "settings" || (kind === "update" && !installing) ? null : kind);
  });

  it("brings the administrator prompt back after the session", async () => {
    backend.answers.get_elevation_status = { supported: true, elevated: false };
    await startMain();
    backend.emit("viewer-status", { status: "sessionOpen" });
    await settle();
    expect(openModal()).toBeNull();
    backend.emit("viewer-status", { status: "idle" });
    await settle();
    expect(openModal()?.dataset.kind).toBe("admin");
  });

  it("Escape does nothing during a session", async () => {
    const w = (await startMain())!;
    w.open("update");
    w.update.installing = true;
    backend.emit("viewer-status", { status: "sessionOpen" });
    await settle();
    w.update.installing = false;
    escape();
    await settle();
    expect(w.modal?.kind).toBe("update");
  });

  it("host-side changes do not rebuild the session view", async () => {
    await startMain();
    backend.emit("viewer-status", { status: "sessionOpen" });
    await settle();
    const view = app().querySelector(".session-view");
    backend.emit("client-status", { displayId: "1", status: "waiting" });
    backend.emit("session-ended", { reason: "remote" });
    await settle();
    expect(app().querySelector(".session-view")).toBe(view);
  });
});

describe("render cycle", () => {
  it("an event that changes nothing on the page leaves the page as it is; a change rebuilds it", async () => {
    await startMain();
    const card = app().querySelector(".code-card");
    backend.emit("client-status", MAIN_ANSWERS.get_client_status);
    await settle();
    expect(app().querySelector(".code-card")).toBe(card);
    backend.emit("client-status", { ...MAIN_ANSWERS.get_client_status, displayId: "987 654 321" });
    await settle();
    expect(app().querySelector(".code-card")).not.toBe(card);
    expect(app().querySelector(".connection-code")?.textContent).toBe("987 654 321");
  });

  it("a render that finishes late does not overwrite a newer one", async () => {
    localStorage.setItem("hv.locale", "tr");
    const w = (await startMain())!;
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    vi.doMock("../../src/locales/en", async () => {
      await gate;
      return { default: { "menu.settings": "Settings (late)" } };
    });
    w.setLanguage("en");
    w.setLanguage("tr");
    await settle();
    expect(app().querySelector('[data-menu="settings"]')?.textContent).toBe("Ayarlar");
    release();
    await settle(20);
    expect(app().querySelector('[data-menu="settings"]')?.textContent).toBe("Ayarlar");
  });

  it("a command's answer does not overwrite a newer operator status", async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    backend.answers.connect_to_device = async () => {
      await gate;
      return { status: "requestPending" };
    };
    const w = (await startMain())!;
    const run = w.runViewerCommand("connect_to_device", { targetId: "123456789" });
    await settle();
    backend.emit("viewer-status", { status: "requestRejected" });
    release();
    await run;
    expect(w.viewer.status).toBe("requestRejected");
  });

  it("a failed operator command shows its text in the message line", async () => {
    backend.answers.connect_to_device = () => Promise.reject("Cihaz bulunamadı.");
    const w = (await startMain())!;
    await w.runViewerCommand("connect_to_device", {});
    expect(app().querySelector(".nv-message")?.textContent).toBe("Device not found.");
  });

  it("keeps the connect field's text across renders", async () => {
    const w = (await startMain())!;
    const field = app().querySelector<HTMLInputElement>(".id-input")!;
    field.value = "12 3";
    field.dispatchEvent(new Event("input"));
    await w.render();
    expect(app().querySelector<HTMLInputElement>(".id-input")!.value).toBe("12 3");
  });

  it.each([
    [true, "Unattended connection verified."],
    [false, "Unattended connection refused: wrong username or password."],
  ])("unattended-result %s shows its message", async (ok, text) => {
    await startMain();
    backend.emit("unattended-result", { ok });
    await settle();
    expect(app().querySelector(".nv-message")?.textContent).toBe(text);
  });

  it("unsubscribes every event when the page goes", async () => {
    await startMain();
    expect(backend.listenerCount("client-status")).toBe(1);
    expect(backend.listenerCount("viewer-status")).toBe(1);
    window.dispatchEvent(new Event("pagehide"));
    expect(backend.listenerCount("client-status")).toBe(0);
    expect(backend.listenerCount("viewer-status")).toBe(0);
  });

  it("writes nothing into the page once it has gone, not even a render on its way", async () => {
    const w = (await startMain())!;
    w.setTheme("light");
    window.dispatchEvent(new Event("pagehide"));
    await settle();
    expect(document.documentElement.dataset.theme).toBe("dark");
  });
});

describe("confirmation dialog and notice line", () => {
  async function dialog(singleButton: boolean) {
    const { confirmDialog } = await import("../../src/windows/modal");
    const { loadLocaleTable } = await import("../../src/i18n");
    const answer = confirmDialog({
      table: await loadLocaleTable("en"), title: "<b>Sil</b>", text: `"<i>x</i>"`, confirmLabel: "Remove",
      tone: "danger", singleButton,
    });
    return { answer, layer: document.querySelector<HTMLElement>(".uni-confirm-layer")! };
  }

  it("starts on Cancel, shows its texts as text, and Escape answers no without reaching the window", async () => {
    const w = (await startMain())!;
    w.open("settings");
    await settle();
    const { answer, layer } = await dialog(false);
    expect(document.activeElement?.getAttribute("data-confirm")).toBe("cancel");
    expect(layer.querySelector("h2")?.textContent).toBe("<b>Sil</b>");
    expect(layer.querySelector(".uni-confirm")?.className).toBe("uni-confirm danger");
    document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(await answer).toBe(false);
    expect(document.querySelector(".uni-confirm-layer")).toBeNull();
    await settle();
    expect(w.modal?.kind).toBe("settings");
  });

  it.each([
    ["confirm", false, true],
    ["backdrop", false, false],
  ])("a click on the %s answers", async (target, single, expected) => {
    const { answer, layer } = await dialog(single);
    layer.querySelector<HTMLElement>(target === "confirm" ? '[data-confirm="ok"]' : ".uni-confirm-backdrop")!.click();
    expect(await answer).toBe(expected);
  });

  it("has one button, focused, in single-button mode", async () => {
    const { answer, layer } = await dialog(true);
    expect(layer.querySelector('[data-confirm="cancel"]')).toBeNull();
    expect(document.activeElement).toBe(layer.querySelector('[data-confirm="ok"]'));
    layer.querySelector<HTMLElement>('[data-confirm="ok"]')!.click();
    expect(await answer).toBe(true);
  });

  it("writes a notice into the open modal's line without a render", async () => {
    const { showNotice } = await import("../../src/windows/modal");
    const w = (await startMain())!;
    w.open("help");
    await settle();
    const panel = app().querySelector(".uni-modal-panel");
    showNotice({ ok: false, text: "<b>Gönderilemedi</b>" });
    expect(app().querySelector(".uni-modal-panel")).toBe(panel);
    expect(app().querySelector(".uni-modal .uni-notice")?.className).toBe("uni-notice err");
    expect(app().querySelector(".uni-modal .uni-notice")?.textContent).toBe("<b>Gönderilemedi</b>");
  });
});

describe("a program that has ended", () => {
  const SESSION = { status: "sessionOpen", channelEncrypted: true, screenSharing: true, mouseEnabled: true, keyboardEnabled: true };
  const STATS = { width: 1280, height: 720, fps: 31, pingMs: 3, bitrateKbps: 3000, latencyMs: 9, packetLossPct: 0, connectionQuality: "good" };

  it.each([
    ["the main page", MAIN_ANSWERS.get_viewer_state, ".uni-menu-item"],
    ["the session view", SESSION, "#btnDisconnect"],
  ])("turns %s off and says what to do", async (_name, viewer, control) => {
    backend.answers.get_viewer_state = viewer;
    await startMain();
    backend.emit("screen-frame", STATS);
    expect(backend.listenerCount("viewer-status")).toBe(1);
    backend.loseBridge();
    await settle();
    const note = document.querySelector(".program-gone-note");
    expect(note?.getAttribute("role")).toBe("alert");
    expect(note?.textContent).toContain("Velmarot is no longer running");
    expect(note?.textContent).toContain("Start the program again and open the new address it prints.");
    expect(app().inert).toBe(true);
    expect(app().querySelector<HTMLButtonElement>(control)?.disabled).toBe(true);
    expect([...app().querySelectorAll<HTMLButtonElement>("button")].filter((b) => !b.disabled)).toEqual([]);
    // Nothing listens any more; a render after it keeps the page off and the note single.
    expect(backend.listenerCount("viewer-status")).toBe(0);
    if (viewer === SESSION) {
      expect(app().querySelector("#statStatus")?.textContent).toBe("Program ended");
      expect(app().querySelector("#statFps")?.textContent).toBe("— FPS");
      expect(app().querySelector("#statBitrate")?.textContent).toBe("— kb/s");
    }
    expect(document.querySelectorAll(".program-gone-note")).toHaveLength(1);
  });

  it("says that the page's address is from an earlier start when a new start does not know it", async () => {
    await startMain();
    backend.loseBridge("earlierStart");
    await settle();
    const note = document.querySelector(".program-gone-note");
    expect(note?.querySelector("h2")?.textContent).toBe("This address is from an earlier start");
    expect(note?.textContent).toContain("Open the new address the program printed when it started.");
    expect(app().inert).toBe(true);
  });
});
