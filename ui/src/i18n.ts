// Locale tables: Turkish by default, English on request, each a module of its own that
// is fetched the first time it is needed.

export type LocaleTable = Readonly<Record<string, string>>;
export type Language = "tr" | "en";

const loaded = new Map<Language, Promise<LocaleTable>>();

/** The English table for "en", the Turkish table for anything else; loaded once. */
export function loadLocaleTable(language: string): Promise<LocaleTable> {
  const lang: Language = language === "en" ? "en" : "tr";
  let table = loaded.get(lang);
  if (!table) {
    table = lang === "en"
      ? import("./locales/en").then((m) => m.default)
      : import("./locales/tr").then((m) => m.default);
    loaded.set(lang, table);
  }
  return table;
}

/** The table's text for the key; a key without a text shows as itself. */
export function translate(table: LocaleTable, key: string): string {
  return Object.hasOwn(table, key) ? table[key] : key;
}

/**
 * The number with exactly `fractionDigits` decimals in the language's own form: in
 * Turkish a decimal comma and dots between thousands (1.234,5), in English 1,234.5.
 */
export function formatNumber(value: number, language: string, fractionDigits: number): string {
  return value.toLocaleString(language === "en" ? "en-GB" : "tr-TR",
    { minimumFractionDigits: fractionDigits, maximumFractionDigits: fractionDigits });
}

/** Replaces the first `{name}` in the text by the value, as plain text. */
export function fillPlaceholder(text: string, name: string, value: string | number): string {
  return text.replace(`{${name}}`, () => String(value));
}
