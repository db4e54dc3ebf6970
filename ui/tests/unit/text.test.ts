// @vitest-environment node
import { describe, expect, it } from "vitest";
import { fillPlaceholder, loadLocaleTable, translate } from "../../src/i18n";
import { windowForFragment } from "../../src/routing";
import { isSuppressedKey } from "../../src/gestures";

describe("translate", () => {
  it("switches a text between the two tables", async () => {
    const tr = await loadLocaleTable("tr");
    const en = await loadLocaleTable("en");
    expect(translate(tr, "client.statusWaiting")).toBe("Durum: Bağlantı bekleniyor");
    expect(translate(en, "client.statusWaiting")).toBe("Status: Waiting for connection");
  });

  it("shows a missing key as itself in both languages", async () => {
    for (const lang of ["tr", "en"]) {
      const table = await loadLocaleTable(lang);
      expect(translate(table, "client.notThere")).toBe("client.notThere");
      expect(translate(table, "toString")).toBe("toString");
    }
  });

  it("loads Turkish for anything but en, and each table once", async () => {
    const tr = await loadLocaleTable("tr");
    expect(await loadLocaleTable("de")).toBe(tr);
    expect(await loadLocaleTable("")).toBe(tr);
    expect(await loadLocaleTable("EN")).toBe(tr);
    expect(await loadLocaleTable("en")).toBe(await loadLocaleTable("en"));
  });

  it("fills placeholders by plain replacement of the first occurrence", async () => {
    const tr = await loadLocaleTable("tr");
    const en = await loadLocaleTable("en");
    const current = (t: Record<string, string>) =>
      fillPlaceholder(fillPlaceholder(translate(t, "upd.current"), "v", "0.2.6"), "kind", translate(t, "upd.installed"));
    expect(current(tr)).toBe("Kullandığınız sürüm: 0.2.6 (kurulumlu)");
    expect(current(en)).toBe("You are using 0.2.6 (installed)");
    expect(fillPlaceholder(translate(tr, "fm.items"), "n", 1)).toBe("1 öğe");
    expect(fillPlaceholder(translate(en, "fm.items"), "n", 1)).toBe("1 items");
    // Replacement patterns in the value are not interpreted.
    expect(fillPlaceholder("{path}", "path", "C:\\$&$1")).toBe("C:\\$&$1");
  });
});

describe("window routing", () => {
  it.each([
    ["#chat", "chat"], ["#notice", "notice"], ["#request", "request"],
    ["", "main"], ["#", "main"], ["#Chat", "main"], ["#chat2", "main"], ["#settings", "main"],
  ])("%s", (hash, kind) => {
    expect(windowForFragment(hash)).toBe(kind);
  });
});

describe("browser gestures", () => {
  it.each([
    [{ key: "F5" }, true],
    [{ key: "r", ctrlKey: true }, true],
    [{ key: "R", ctrlKey: true }, true],
    [{ key: "r", metaKey: true }, true],
    [{ key: "r" }, false],
    [{ key: "ArrowLeft", altKey: true }, true],
    [{ key: "ArrowRight", altKey: true }, true],
    [{ key: "ArrowLeft" }, false],
    [{ key: "BrowserBack" }, true],
    [{ key: "BrowserForward" }, true],
    [{ key: "a", ctrlKey: true }, false],
  ])("%o", (key, suppressed) => {
    expect(isSuppressedKey({ ctrlKey: false, metaKey: false, altKey: false, ...key })).toBe(suppressed);
  });
});
