// @vitest-environment node
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { BACKEND_TEXT_PARTS, BACKEND_TEXTS, backendText, operatorLabelText } from "../../src/backend_texts";
import { translate, type LocaleTable } from "../../src/i18n";
import enTable from "../../src/locales/en";
import trTable from "../../src/locales/tr";

const repo = join(__dirname, "..", "..", "..");
const lookup = (table: LocaleTable) => (key: string) => translate(table, key);
const en = lookup(enTable);
const tr = lookup(trTable);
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

// The back end's user sentences: a capital first letter and a full stop at the end, or
// the texts of a state it could not lock. Log lines and the texts inside them are lower
// case; window titles and tray entries are not sentences.
const isUserSentence = (text: string) =>
  (/^[A-ZÇĞİÖŞÜ]/.test(text) && text.endsWith(".") && (text.includes(" ") || TURKISH_LETTERS.test(text)))
  || / durumu kilitlenemedi$/.test(text);

describe("back-end texts", () => {
  it("are the back end's own texts, byte for byte", () => {
    const literals = backendLiterals();
    for (const text of [...BACKEND_TEXTS, ...BACKEND_TEXT_PARTS]) expect.soft(literals.has(text), text).toBe(true);
  });

  it("cover every sentence the back end can show, so that none stays Turkish in English", () => {
    const sentences = [...backendLiterals()].filter(isUserSentence);
    expect(sentences.length).toBeGreaterThan(BACKEND_TEXTS.length / 2);
    for (const text of sentences) expect.soft(BACKEND_TEXTS, text).toContain(text);
  });

  it("cover the clipboard's error texts, which are not sentences", () => {
    const source = readFileSync(join(repo, "desktop/exchange/clipboard_frames.cpp"), "utf8");
    const body = /std::string fmt_clipboard_error\(ClipboardError error\) \{([\s\S]*?)\n\}/.exec(source)?.[1] ?? "";
    const texts = [...body.matchAll(/return "([^"]*)";/g)].map((m) => m[1]);
    expect(texts).toContain("pano erişilemedi");
    for (const text of texts) expect.soft(BACKEND_TEXTS, text).toContain(text);
  });

  it("show in English in the English table and as written, with any next step, in Turkish", () => {
    for (const text of BACKEND_TEXTS) {
      const english = backendText(text, en);
      expect.soft(english, text).not.toBe(text);
      expect.soft(TURKISH_LETTERS.test(english), english).toBe(false);
      const turkish = backendText(text, tr);
      // Texts that name a Windows setting say what is true here instead.
      if (text.includes("Windows")) expect.soft(turkish, text).not.toMatch(/Windows/);
      else expect.soft(turkish.startsWith(text), text).toBe(true);
    }
  });

  it("tell the user what to do where the sentence alone does not", () => {
    const cases: [string, string, string][] = [
      ["Güncelleme yapılandırılmamış.", "Updates are not configured. Get new versions from where you got Velmarot",
        "Güncelleme yapılandırılmamış. Yeni sürümü Velmarot'u aldığınız yerden edinin"],
      ["İstemci durumu kilitlenemedi", "Restart Velmarot.", "Velmarot'u yeniden başlatın."],
      ["Yeni sürüm başlatılamadı: Permission denied", "The new version could not be started (Permission denied).",
        "Yeni sürüm başlatılamadı: Permission denied"],
    ];
    for (const [text, english, turkish] of cases) {
      expect(backendText(text, en)).toContain(english);
      expect(backendText(text, tr)).toContain(turkish);
    }
  });

  it.each([
    ["Operatör · Masa", "Operator · Masa", "Operatör · Masa"],
    ["[Gözetimsiz] Operatör · ", "[Unattended] Operator · ", "[Gözetimsiz] Operatör · "],
    ["[Gözetimsiz] Ayşe · Ofis", "[Unattended] Ayşe · Ofis", "[Gözetimsiz] Ayşe · Ofis"],
    ["Operatörler · x", "Operatörler · x", "Operatörler · x"],
    ["[Gözetimsiz]Ayşe", "[Gözetimsiz]Ayşe", "[Gözetimsiz]Ayşe"],
  ])("show the operator's label %j with its fixed words translated", (label, english, turkish) => {
    expect(operatorLabelText(label, en)).toBe(english);
    expect(operatorLabelText(label, tr)).toBe(turkish);
  });

  it("leave any other text as it is, and the text itself without a table", () => {
    expect(backendText("Sohbet izni yok!", en)).toBe("Sohbet izni yok!");
    expect(backendText("Cihaz çevrimdışı.")).toBe("Cihaz çevrimdışı.");
    expect(backendText("cihaz çevrimdışı.", en)).toBe("cihaz çevrimdışı.");
  });
});
