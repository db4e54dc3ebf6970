// @vitest-environment node
import { describe, expect, it } from "vitest";
import tr, { footer as trFooter } from "../../src/locales/tr";
import en, { footer as enFooter } from "../../src/locales/en";
import expectedTexts from "../fixtures/locale-texts.json";
import keyLists from "../fixtures/locale-keys.json";

describe("locale tables", () => {
  it("hold exactly the same keys: the shown ones and those that only ship", () => {
    const expected = [...keyLists.shown, ...keyLists.unshown].sort();
    expect(new Set(expected).size).toBe(expected.length);
    expect(Object.keys(tr).sort()).toEqual(expected);
    expect(Object.keys(en).sort()).toEqual(expected);
  });

  it("carry the given texts in both languages", () => {
    for (const [key, [trText, enText]] of Object.entries(expectedTexts as Record<string, string[]>)) {
      expect.soft(tr[key], key).toBe(trText);
      expect.soft(en[key], key).toBe(enText);
    }
  });

  it("have a non-empty text for every key, each placeholder at most once", () => {
    for (const table of [tr, en]) {
      for (const [key, text] of Object.entries(table)) {
        expect.soft(text.trim(), key).not.toBe("");
        for (const name of text.match(/\{\w+\}/g) ?? []) {
          expect.soft(text.split(name).length - 1, `${key} ${name}`).toBe(1);
        }
      }
    }
  });

  it("use the same placeholders in both languages", () => {
    const names = (text: string) => (text.match(/\{\w+\}/g) ?? []).sort();
    for (const key of Object.keys(tr)) expect.soft(names(en[key]), key).toEqual(names(tr[key]));
  });

  it("keep the texts that are the same in both languages", () => {
    // The language names, the code's example, the metric label FPS and the mouse tool (the
    // word the Turkish permission "Mouse kontrolü" uses); every other text, the quality
    // ratings included, is in the table's own language.
    const same = ["lang.tr", "lang.en", "viewer.idPlaceholder", "viewer.fps", "viewer.toolMouse"];
    for (const key of same) expect.soft(en[key], key).toBe(tr[key]);
    for (const key of Object.keys(tr).filter((k) => !same.includes(k) && k !== "nv.panel")) {
      expect.soft(en[key], key).not.toBe(tr[key]);
    }
    expect(tr["viewer.idPlaceholder"]).toBe("123 456 789");
  });

  it("use one word for one thing in Turkish, the word the given texts use", () => {
    // The back end's own sentences are kept as it writes them ("parolası" among them).
    const shown = Object.entries(tr).filter(([key]) => !key.startsWith("be.")).map(([, text]) => text);
    const words = new Set(shown.flatMap((text) => text.toLocaleLowerCase("tr").match(/[\p{L}']+/gu) ?? []));
    const found = (stem: string) => [...words].filter((w) => w.startsWith(stem));
    // "Mouse kontrolü", "şifre", "Kabul Et" are the given texts' words.
    for (const stem of ["parola", "fare"]) expect.soft(found(stem), stem).toEqual([]);
    expect(tr["viewer.requestPendingNote"]).toContain(tr["client.accept"]);
    expect(tr["viewer.requestPendingNote"]).toContain(tr["client.reject"]);
    expect(en["viewer.requestPendingNote"]).toContain(en["client.accept"]);
  });

  it("export the footer text a second time", () => {
    expect(trFooter).toBe(tr.footer);
    expect(enFooter).toBe(en.footer);
  });
});
