import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CommandName } from "../../src/commands";
import { GENERIC_ERROR_TR } from "../../src/errors";
import { SETTING_LOCALE, SETTING_SHOWN_LOCALE } from "../../src/settings";
import { branding } from "./branding";
import { freshModule, settle } from "./fake_backend";

// The back end as the windows see it: each command answers from `answers`, or every
// command fails with `failure` when one is set.
const backend = await vi.hoisted(async () => (await import("./fake_backend")).createFakeBackend());
vi.mock("../../src/bridge", () => backend.bridge);
await Promise.all([import("../../src/windows/main"), import("../../src/windows/small")]);

const answers: Partial<Record<CommandName, unknown>> = {
  get_branding: { branding, source: "embedded:config/branding.json" },
  get_app_info: { appKind: "velmarot", appName: "Velmarot", version: "0.2.6", phase: 0, os: "linux", arch: "x86_64", debug: false },
  get_runtime_status: {
    configSource: "", brandingSource: "", logDirectory: "", dataDirectory: "", locale: "tr", theme: "dark",
  },
  get_viewer_state: { status: "idle" },
  get_client_status: { displayId: "123 456 789", status: "waiting", pendingRequest: null },
};

// Each test starts a fresh page script: the locale tables are loaded once per script.
async function startMain(): Promise<HTMLElement> {
  const { startMainWindow } = await freshModule(() => import("../../src/windows/main"));
  await startMainWindow();
  return document.getElementById("app")!;
}

beforeEach(() => {
  for (const el of [document.documentElement, document.body]) el.className = "";
  document.body.innerHTML = `<div id="app"></div>`;
  backend.reset(answers);
});
afterEach(() => {
  vi.doUnmock("../../src/locales/tr");
});

describe("main window start failure", () => {
  it.each([
    ["the back end's sentence", "Sunucuya ulaşılamadı.", "Sunucuya ulaşılamadı."],
    ["markup in the error as text", `<img src=x onerror="alert(1)"> yok`, `<img src=x onerror="alert(1)"> yok`],
    ["a technical text as the fixed generic sentence", "os error 111", GENERIC_ERROR_TR],
  ])("shows %s under the Turkish title", async (_name, error, note) => {
    backend.failure = error;
    const app = await startMain();
    expect(app.querySelector(".boot-error h2")?.textContent).toBe("Altyapı hatası");
    expect(app.querySelector(".boot-error .uni-notice.err")?.textContent).toBe(note);
    expect(app.querySelector("img")).toBeNull();
  });

  it("stays Turkish when English is the stored language", async () => {
    localStorage.setItem(SETTING_LOCALE, "en");
    backend.failure = "i/o error";
    const app = await startMain();
    expect(app.querySelector(".boot-error h2")?.textContent).toBe("Altyapı hatası");
    expect(app.querySelector(".boot-error .uni-notice")?.textContent).toBe(GENERIC_ERROR_TR);
  });

  it("keeps the fixed title when the Turkish table cannot be loaded", async () => {
    vi.doMock("../../src/locales/tr", () => {
      throw new Error("offline");
    });
    backend.failure = "Sunucuya ulaşılamadı.";
    const app = await startMain();
    expect(app.querySelector(".boot-error h2")?.textContent).toBe("Altyapı hatası");
  });
});

describe("main window", () => {
  it("places values from the back end as text", async () => {
    backend.answers.get_app_info = { ...answers.get_app_info as object, version: `<b>1</b>"` };
    backend.answers.get_branding = { branding: { ...branding, unifiedWindowTitle: "<i>T</i>" }, source: "x" };
    const app = await startMain();
    expect(app.querySelector(".uni-menubar-version")?.textContent).toBe(`Sürüm <b>1</b>"`);
    expect(app.querySelector(".uni-menubar b")).toBeNull();
    expect(document.title).toBe("<i>T</i>");
  });

  // The built-in brand's title is given in the page's language; a brand file's title is
  // shown as it is written, in either language.
  it.each([
    ["the built-in brand", "embedded:config/branding.json", "Velmarot - %100 Yerli Yazılım", "Velmarot - 100% domestic software"],
    ["a brand file", "/home/u/.config/velmarot/branding.json", "Velmarot - %100 Yerli Yazılım", "Velmarot - %100 Yerli Yazılım"],
  ])("titles the page for %s in the chosen language at once", async (_name, source, turkish, english) => {
    backend.answers.get_branding = { branding, source };
    const { startMainWindow } = await freshModule(() => import("../../src/windows/main"));
    const w = (await startMainWindow())!;
    expect(document.title).toBe(turkish);
    w.setLanguage("en");
    await vi.waitFor(() => expect(document.documentElement.lang).toBe("en"));
    expect(document.title).toBe(english);
    w.setLanguage("tr");
    await vi.waitFor(() => expect(document.documentElement.lang).toBe("tr"));
    expect(document.title).toBe(turkish);
  });

  it("shows the texts of the chosen language", async () => {
    localStorage.setItem(SETTING_LOCALE, "en");
    const app = await startMain();
    expect(app.querySelector(".uni-logo .brand-logo-role")?.textContent).toBe("Remote desktop");
    expect([...app.querySelectorAll(".uni-menu-item")].map((b) => b.textContent))
      .toEqual(["Settings", "Address book", "History", "Help"]);
    expect(app.querySelector(".id-input")?.getAttribute("placeholder")).toBe("123 456 789");
  });
});

describe("small windows", () => {
  const windows = [
    ["chat", "startChatWindow", ".chat-title", "Sohbet"],
    ["notice", "startNoticeWindow", ".ua-notice-title", "Bağlantı sağlandı"],
    ["request", "startRequestToast", ".req-toast-title", "Bağlantı isteği"],
  ] as const;

  async function start(name: (typeof windows)[number][1]): Promise<HTMLElement> {
    const small = await freshModule(() => import("../../src/windows/small"));
    await small[name]();
    return document.getElementById("app")!;
  }

  it.each(windows)("%s window shows its panel", async (_kind, name, selector, text) => {
    const app = await start(name);
    expect(app.querySelector(selector)?.textContent).toBe(text);
    expect(document.title).toBe(`Velmarot — ${text}`);
    expect(document.body.classList.contains("chat-window")).toBe(true);
  });

  it("names the operator in the window's language", async () => {
    localStorage.setItem(SETTING_LOCALE, "en");
    backend.answers.get_unattended_notice = { label: "Operatör · vm", startedUnixMs: Date.now() };
    const app = await start("startNoticeWindow");
    expect(app.querySelector(".ua-notice-who")?.textContent).toBe("Connected by: Operator · vm");
  });

  // The language is chosen in the main window, which stores it; the other windows hear the
  // change of the shared storage.
  it.each([
    ["chat", "startChatWindow", ".chat-title", "Chat"],
    ["notice", "startNoticeWindow", ".ua-notice-title", "Connected"],
    ["request", "startRequestToast", ".req-toast-title", "Connection request"],
  ] as const)("%s window follows a language chosen in another window at once", async (_kind, name, selector, text) => {
    const app = await start(name);
    localStorage.setItem(SETTING_LOCALE, "en");
    window.dispatchEvent(new StorageEvent("storage", { key: SETTING_LOCALE, newValue: "en" }));
    await settle();
    expect(app.querySelector(selector)?.textContent).toBe(text);
    expect(document.title).toBe(`Velmarot — ${text}`);
    expect(document.documentElement.lang).toBe("en");
  });

  it("chat bubble follows a language chosen in another window", async () => {
    backend.answers.get_chat_role = { role: "viewer", compact: true };
    const app = await start("startChatWindow");
    expect(app.querySelector(".chat-bubble-title")?.textContent).toBe("Sohbet · Uzak kullanıcı");
    localStorage.setItem(SETTING_LOCALE, "en");
    window.dispatchEvent(new StorageEvent("storage", { key: SETTING_LOCALE, newValue: "en" }));
    await settle();
    expect(app.querySelector(".chat-bubble-title")?.textContent).toBe("Chat · Remote user");
    expect(app.querySelector('[data-bubble="expand"]')?.getAttribute("title")).toBe("Expand");
    expect(app.querySelector('[data-bubble="close"]')?.getAttribute("title")).toBe("Close");
  });

  it.each(windows)("%s window stays empty when the start fails", async (_kind, name) => {
    backend.failure = "Sunucuya ulaşılamadı.";
    const app = await start(name);
    expect(app.innerHTML).toBe("");
  });
});

describe("a page address from an earlier start", () => {
  afterEach(() => {
    localStorage.clear();
    vi.restoreAllMocks();
  });

  async function showEarlierStart(): Promise<void> {
    document.body.innerHTML = `<div id="app"></div>`;
    const lost = await freshModule(() => import("../../src/windows/program_lost"));
    await lost.showEarlierStart();
  }

  // The browser's own language is never the page's: a page the user chose no language for
  // was shown in the program's.
  it.each([
    { shown: "tr", stored: null, browser: "en-US", language: "tr", title: "Bu adres önceki bir başlatmadan kalma" },
    { shown: "en", stored: null, browser: "tr-TR", language: "en", title: "This address is from an earlier start" },
    { shown: "tr", stored: "tr", browser: "en-US", language: "tr", title: "Bu adres önceki bir başlatmadan kalma" },
    { shown: null, stored: "en", browser: "tr-TR", language: "en", title: "This address is from an earlier start" },
    { shown: null, stored: null, browser: "en-US", language: "tr", title: "Bu adres önceki bir başlatmadan kalma" },
  ])("is told in the language the page was shown in ($shown), else the chosen one ($stored), else the program's, under a $browser browser", async ({ shown, stored, browser, language, title }) => {
    if (shown) localStorage.setItem(SETTING_SHOWN_LOCALE, shown);
    if (stored) localStorage.setItem(SETTING_LOCALE, stored);
    vi.spyOn(navigator, "language", "get").mockReturnValue(browser);
    await showEarlierStart();
    expect(document.documentElement.lang).toBe(language);
    expect(document.title).toBe(title);
    expect(document.querySelector(".program-gone-note h2")?.textContent).toBe(title);
    expect(document.querySelector(".program-gone-note")?.getAttribute("role")).toBe("alert");
  });

  // The program's configured language, with no choice of the user's: the page shown at the
  // address, then a later start that does not know it.
  it.each([
    { configured: "tr", browser: "en-US", title: "Bu adres önceki bir başlatmadan kalma" },
    { configured: "en", browser: "tr-TR", title: "This address is from an earlier start" },
  ])("after a page shown in the program's $configured, under a $browser browser, is told in $configured", async ({ configured, browser, title }) => {
    vi.spyOn(navigator, "language", "get").mockReturnValue(browser);
    backend.answers.get_runtime_status = { ...answers.get_runtime_status as object, locale: configured };
    await startMain();
    expect(document.documentElement.lang).toBe(configured);
    await showEarlierStart();
    expect(document.documentElement.lang).toBe(configured);
    expect(document.title).toBe(title);
  });
});
