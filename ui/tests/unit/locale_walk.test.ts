// Walks the main window's views and states in each language and checks that no text of
// the other language is on screen: in English no Turkish-only letters, in Turkish no
// word that only the English table uses. Texts, placeholders, labels and tooltips count,
// the back end's sentences among them (a refused update check, a failed transfer).
import { beforeEach, describe, expect, it, vi } from "vitest";
import en from "../../src/locales/en";
import tr from "../../src/locales/tr";
import { SETTING_LOCALE } from "../../src/settings";
import { MODAL_KINDS, type ModalKind } from "../../src/windows/modal";
import type { MainWindow } from "../../src/windows/main";
import { settle } from "./fake_backend";
import { app, MAIN_ANSWERS, startFreshMainWindow } from "./main_window_harness";

const backend = await vi.hoisted(async () => (await import("./fake_backend")).createFakeBackend());
vi.mock("../../src/bridge", () => backend.bridge);

// Shown as they are in both languages: the language names and the session's metrics.
const ALLOWED_IN_ENGLISH = ["Türkçe"];
const ALLOWED_IN_TURKISH = ["English", "FPS", "PING", "LAT", "LOSS"];
const TURKISH_ONLY = /[çğıöşüÇĞİÖŞÜ]/;

const words = (text: string) => text.match(/[\p{L}']+/gu) ?? [];
const lower = (word: string) => word.toLocaleLowerCase("en");
const turkishWords = new Set(Object.values(tr).flatMap(words).map(lower));
// Words that only the English table uses (and so never belong in a Turkish text).
const englishOnly = new Set(Object.values(en).flatMap(words).map(lower).filter((w) => !turkishWords.has(w)));

/** Everything a person can read on the page: text, placeholders, labels, tooltips. */
function shownTexts(): string[] {
  const root = app();
  const texts = [root.textContent ?? ""];
  for (const el of root.querySelectorAll("*")) {
    for (const name of ["placeholder", "aria-label", "title", "alt"]) {
      const value = el.getAttribute(name);
      if (value) texts.push(value);
    }
    if (el instanceof HTMLOptionElement) texts.push(el.text);
  }
  return texts;
}

function foreignIn(language: "en" | "tr", texts: string[]): string[] {
  const found = new Set<string>();
  for (const text of texts) {
    for (const word of words(text)) {
      if (language === "en" && TURKISH_ONLY.test(word) && !ALLOWED_IN_ENGLISH.includes(word)) found.add(word);
      if (language === "tr" && englishOnly.has(lower(word)) && !ALLOWED_IN_TURKISH.includes(word)) found.add(word);
    }
  }
  return [...found];
}

const PERMISSIONS = { screen: true, mouse: true, keyboard: false, files: true, clipboard: true, chat: true, admin: false };
// The label as the operator's program writes it for an unattended request without a user name.
const REQUEST = { requestId: "r1", viewerLabel: "[Gözetimsiz] Operatör · desk", createdUnixMs: 1, testOnly: false };

type Step = [string, (w: MainWindow) => void | Promise<void>];
const CLOSE_MODAL: Step = ["modal closed", (w) => w.close()];

/** Every tab of each of the modals, then closing it. */
const modalSteps = (kinds: ModalKind[]): Step[] => [
  ...kinds.flatMap((kind) => {
    const tabs = MODAL_KINDS[kind].tabs.map((t) => t.name);
    return (tabs.length ? tabs : [""]).map((tab): Step =>
      [`modal ${kind} ${tab}`, (w) => { w.open(kind); if (tab) w.tab(tab); }]);
  }),
  CLOSE_MODAL,
];
const KINDS = Object.keys(MODAL_KINDS) as ModalKind[];

// Walks, each a series of steps on a window of its own after the start: the modals with
// tabs, the other modals, and the host's and the operator's states with the modal closed.
const WALKS: Record<string, Step[]> = {
  settings: modalSteps(["settings"]),
  help: [...modalSteps(["help"]), ["update check refused", (w) => {
    backend.answers.get_update_status = () => Promise.reject("Güncelleme yapılandırılmamış.");
    w.open("help");
    w.tab("update");
    w.checkUpdate();
  }]],
  "the other modals": modalSteps(KINDS.filter((kind) => MODAL_KINDS[kind].tabs.length === 0)),
  states: [
    CLOSE_MODAL,
    ["incoming request", () => backend.emit("client-status",
      { displayId: "123 456 789", status: "incoming", pendingRequest: REQUEST, canAccept: true, canReject: true })],
    ["accepted session", () => backend.emit("client-status",
      { displayId: "123 456 789", status: "accepted", pendingRequest: REQUEST, canDisconnect: true,
        channelEncrypted: true, screenSharing: true, permissions: PERMISSIONS })],
    ["a transfer failed at the host", () => backend.emit("file-transfer", { transferId: "t1", name: "yedek.zip",
      size: 3 * 1024 ** 3, bytesDone: 1536, direction: "receive", status: "failed", error: "Dosya bütünlüğü doğrulanamadı." })],
    ["a host without a screen", () => backend.emit("client-status",
      { displayId: "123 456 789", status: "accepted", pendingRequest: REQUEST, canDisconnect: true,
        channelEncrypted: true, screenSharing: false, screenMissing: true, permissions: PERMISSIONS })],
    ["a host that withdrew screen sharing", () => backend.emit("client-status",
      { displayId: "123 456 789", status: "accepted", pendingRequest: REQUEST, canDisconnect: true,
        channelEncrypted: true, screenSharing: false, permissions: {} })],
    ["request pending", () => backend.emit("viewer-status", { status: "requestPending" })],
    ["request rejected", () => backend.emit("viewer-status", { status: "requestRejected" })],
    ["request declined by a host in another session", () => backend.emit("viewer-status", { status: "requestBusy" })],
    ["a refused connection", async (w) => {
      backend.answers.connect_to_device = () => Promise.reject("Bu, bu cihazın kendi bağlantı kodu. Başka bir cihazın kodunu girin.");
      await w.runViewerCommand("connect_to_device", { targetId: "123456789" });
    }],
    ["session open", () => backend.emit("viewer-status", { status: "sessionOpen", channelEncrypted: true, screenSharing: true })],
    ["the screen shown by another page", () => backend.channels.at(-1)?.onnote?.("moved")],
    ["the host stopped sharing its screen",
      () => backend.emit("viewer-status", { status: "sessionOpen", channelEncrypted: true, screenSharing: false })],
    ["first contact with a host without a screen", () => {
      backend.emit("viewer-status",
        { status: "sessionOpen", channelEncrypted: true, screenSharing: true, hostFingerprint: "0123456789abcdef", hostFirstContact: true });
      backend.emit("remote-monitors", { monitors: [], selected: "primary" });
    }],
  ],
};

const SETUPS = {
  "unattended off, not elevated": {
    get_unattended_status: { enabled: false, username: "", autostart: false, lockedOut: false },
    get_elevation_status: { supported: true, elevated: false },
  },
  "unattended on, elevated": {
    get_unattended_status: { enabled: true, username: "destek", autostart: true, lockedOut: false },
    get_elevation_status: { supported: true, elevated: true },
  },
};

beforeEach(() => {
  document.body.innerHTML = `<div id="app"></div>`;
});
const SETUP_WALKS = (Object.keys(SETUPS) as (keyof typeof SETUPS)[]).flatMap((setup) =>
  Object.keys(WALKS).map((walk) => [setup, walk] as const));

describe.each(["en", "tr"] as const)("every view in %s", (language) => {
  it.each(SETUP_WALKS)("%s: %s", async (setup, walk) => {
    backend.reset({ ...MAIN_ANSWERS, ...SETUPS[setup] });
    localStorage.setItem(SETTING_LOCALE, language);
    const w = (await startFreshMainWindow())!;
    expect(w).not.toBeNull();
    const seen: Record<string, string[]> = { start: foreignIn(language, shownTexts()) };
    for (const [name, step] of WALKS[walk]) {
      await step(w);
      await settle();
      seen[name] = foreignIn(language, shownTexts());
    }
    const found = Object.fromEntries(Object.entries(seen).filter(([, list]) => list.length > 0));
    expect(found).toEqual({});
  });

  it("catches a text of the other language", () => {
    expect(foreignIn(language, [language === "en" ? "Bağlan" : "Connect"])).not.toEqual([]);
  });
});
