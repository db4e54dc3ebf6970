import { describe, expect, it } from "vitest";
import { applyTheme, chooseLanguage, chooseTheme } from "../../src/theme";
import { branding } from "./branding";
import { SETTING_LOCALE, SETTING_THEME, storedLocale, storedTheme } from "../../src/settings";

describe("language choice", () => {
  it.each([
    [null, "en", "en"],
    [null, "tr", "tr"],
    [null, "de", "tr"],
    [null, "", "tr"],
    [null, undefined, "tr"],
    ["en", "tr", "en"],
    ["tr", "en", "tr"],
    ["fr", "en", "en"],
    ["EN", "tr", "tr"],
  ])("stored %s, configured %s", (stored, configured, expected) => {
    expect(chooseLanguage(stored, configured)).toBe(expected);
  });

  it("reads only en or tr from storage", () => {
    localStorage.setItem(SETTING_LOCALE, "de");
    expect(storedLocale()).toBeNull();
    localStorage.setItem(SETTING_LOCALE, "en");
    expect(storedLocale()).toBe("en");
  });
});

describe("theme choice", () => {
  it.each([
    ["light", "dark", "light"],
    ["dark", "light", "dark"],
    [null, "light", "light"],
    [null, "dark", "dark"],
    [null, "system", "dark"],
    ["blue", "light", "light"],
    ["Light", "dark", "dark"],
  ])("stored %s, configured %s", (stored, configured, expected) => {
    expect(chooseTheme(stored, configured)).toBe(expected);
  });

  it("reads only light or dark from storage", () => {
    localStorage.setItem(SETTING_THEME, "sepia");
    expect(storedTheme()).toBeNull();
    localStorage.setItem(SETTING_THEME, "light");
    expect(storedTheme()).toBe("light");
  });
});

describe("applyTheme", () => {
  const props = (names: string[]) =>
    names.map((n) => document.documentElement.style.getPropertyValue(n));

  it("sets the twelve colours of the chosen theme and the theme attribute", () => {
    applyTheme(branding, "light");
    expect(props(["--hv-bg", "--hv-surface", "--hv-surface-alt", "--hv-text", "--hv-muted", "--hv-border"]))
      .toEqual(["#EEF3FB", "#FFFFFF", "#E6EEFA", "#0E1153", "#4E6285", "#C9D7EE"]);
    expect(props(["--hv-primary", "--hv-primary-hover", "--hv-accent", "--hv-success", "--hv-warning", "--hv-danger"]))
      .toEqual(["#1A73FF", "#0057FF", "#2FD8FF", "#2BE3A0", "#FFB547", "#FF4D6D"]);
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(document.body.getAttribute("data-theme")).toBe("light");
  });

  it("switching back rewrites every theme colour", () => {
    applyTheme(branding, "light");
    applyTheme(branding, "dark");
    expect(props(["--hv-bg", "--hv-surface", "--hv-surface-alt", "--hv-text", "--hv-muted", "--hv-border"]))
      .toEqual(["#050B1E", "#0A1838", "#0D1F47", "#F2F7FF", "#9DB3D6", "#1C3A73"]);
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(document.body.getAttribute("data-theme")).toBe("dark");
  });
});
