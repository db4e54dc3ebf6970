// The language and theme are kept by the back end too, so that a page on a new address
// (the bridge's port changed) starts with them: taken at start, sent on each choice.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { settle } from "./fake_backend";
import { app, MAIN_ANSWERS, startFreshMainWindow } from "./main_window_harness";

const backend = await vi.hoisted(async () => (await import("./fake_backend")).createFakeBackend());
vi.mock("../../src/bridge", () => backend.bridge);

const settingsButton = () => app().querySelector('[data-menu="settings"]')?.textContent;

beforeEach(() => {
  document.body.innerHTML = `<div id="app"></div>`;
});
describe("settings kept by the back end", () => {
  it("apply on a page whose own storage is empty", async () => {
    backend.reset({ ...MAIN_ANSWERS, get_ui_settings: { "hv.locale": "tr", "hv.theme": "light" } });
    await startFreshMainWindow();
    expect(settingsButton()).toBe("Ayarlar");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(localStorage.getItem("hv.locale")).toBe("tr");
  });

  it.each([
    ["a failing command", () => Promise.reject("Bilinmeyen komut.")],
    ["no object", "tr"],
    ["values of the wrong kind", { "hv.locale": 1, "hv.theme": ["light"] }],
    ["values it does not know", { "hv.locale": "de", "hv.theme": "blue" }],
  ])("leave the configured defaults on %s", async (_name, answer) => {
    backend.reset({ ...MAIN_ANSWERS, get_ui_settings: answer });
    await startFreshMainWindow();
    expect(settingsButton()).toBe("Settings");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });

  it("receive each choice of language and theme", async () => {
    backend.reset(MAIN_ANSWERS);
    const w = (await startFreshMainWindow())!;
    w.setLanguage("tr");
    w.setTheme("light");
    await settle();
    const sent = backend.calls.filter((c) => c.cmd === "set_ui_setting").map((c) => c.args);
    expect(sent).toEqual([{ key: "hv.locale", value: "tr" }, { key: "hv.theme", value: "light" }]);
  });
});
