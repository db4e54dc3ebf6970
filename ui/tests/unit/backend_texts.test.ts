// @vitest-environment node
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { BACKEND_TEXTS, backendText } from "../../src/backend_texts";
import en from "../../src/locales/en";
import tr from "../../src/locales/tr";

const repo = join(__dirname, "..", "..", "..");
const TURKISH_LETTERS = /[çğıöşüÇĞİÖŞÜ]/;

// Every string literal of the back end's C++ sources, adjacent literals joined.
function backendLiterals(): Set<string> {
  const found = new Set<string>();
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== "tests") walk(path);
      } else if (/\.(cpp|hpp)$/.test(entry.name)) {
        const source = readFileSync(path, "utf8");
        for (const run of source.match(/"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*/g) ?? []) {
          found.add([...run.matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map((m) => m[1]).join(""));
        }
      }
    }
  };
  for (const component of ["core", "authentication", "desktop", "shell"]) walk(join(repo, component));
  return found;
}

describe("back-end texts", () => {
  it("are the back end's own texts, byte for byte", () => {
    const literals = backendLiterals();
    for (const text of BACKEND_TEXTS) expect.soft(literals.has(text), text).toBe(true);
  });

  it("show in English in the English table and stay as written in Turkish", () => {
    for (const text of BACKEND_TEXTS) {
      const english = backendText(text, en);
      expect.soft(english, text).not.toBe(text);
      expect.soft(TURKISH_LETTERS.test(english), english).toBe(false);
      const turkish = backendText(text, tr);
      // Texts that name a Windows setting say what is true here instead.
      if (text.includes("Windows")) expect.soft(turkish, text).not.toMatch(/Windows/);
      else expect.soft(turkish, text).toBe(text);
    }
  });

  it("leave any other text as it is, and the text itself without a table", () => {
    expect(backendText("Sohbet izni yok.", en)).toBe("Sohbet izni yok.");
    expect(backendText("Cihaz çevrimdışı.")).toBe("Cihaz çevrimdışı.");
    expect(backendText("cihaz çevrimdışı.", en)).toBe("cihaz çevrimdışı.");
  });
});
