// Turns a failed call into the sentence shown to the user. The back end answers with
// finished Turkish sentences; raw system, path or network texts become the generic one.
import { backendText } from "./backend_texts";
import { translate, type LocaleTable } from "./i18n";

export const GENERIC_ERROR_TR = "Bir hata oluştu. Lütfen tekrar deneyin.";

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message || String(error);
  if (error === null || error === undefined) return "";
  return String(error);
}

const TECHNICAL_PREFIXES = ["i/o", "ağ", "config", "yapılandırma", "identity", "disk", "os error"];

function looksTechnical(text: string): boolean {
  const lower = text.toLowerCase();
  const lowerTr = text.toLocaleLowerCase("tr");
  if (/^at\s+\S+\s\(/.test(text)) return true;
  if (text.includes("\\\\")) return true;
  if (lower.includes("/users/") || lower.includes("/home/") || lower.includes("c:\\")) return true;
  if (lower.includes("called `result::unwrap()` on an `err` value")) return true;
  if (lower.includes("panic")) return true;
  return TECHNICAL_PREFIXES.some((p) => lower.startsWith(p) || lowerTr.startsWith(p));
}

export function friendlyError(error: unknown, table?: LocaleTable): string {
  const text = errorText(error)
    .replace(/^error:\s*/i, "")
    .replace(/^invoke\s*error:\s*/i, "")
    .split(/\r?\n|\r/, 1)[0]
    .trim();
  if (text === "" || looksTechnical(text)) {
    return table ? translate(table, "error.generic") : GENERIC_ERROR_TR;
  }
  return backendText(text, table && ((key) => translate(table, key)));
}
