// @vitest-environment node
import { describe, expect, it } from "vitest";
import { friendlyError, GENERIC_ERROR_TR } from "../../src/errors";
import en from "../../src/locales/en";

describe("friendlyError", () => {
  const cases: [string, unknown, string][] = [
    ["a back-end sentence stays", "Cihaz bulunamadı.", "Cihaz bulunamadı."],
    ["Invoke error prefix removed", "Invoke error: Cihaz bulunamadı.", "Cihaz bulunamadı."],
    ["Invoke  error with any spacing, any case", "INVOKE   Error:   Sohbet izni yok.", "Sohbet izni yok."],
    ["Error prefix removed", "Error: Oturum zaten kabul edilmiş.", "Oturum zaten kabul edilmiş."],
    ["Error then Invoke error", "Error: Invoke error: Kayıt bulunamadı.", "Kayıt bulunamadı."],
    ["only the first line", "Bağlantı kodu geçersiz.\nat foo (bar.js:1)", "Bağlantı kodu geçersiz."],
    ["CRLF line break", "Birinci satır\r\nikinci", "Birinci satır"],
    ["Error object message", new Error("Sunucuya ulaşılamadı."), "Sunucuya ulaşılamadı."],
    ["empty Error message uses its string form", new Error(""), "Error"],
    ["number string form", 42, "42"],
    ["nothing", undefined, GENERIC_ERROR_TR],
    ["null", null, GENERIC_ERROR_TR],
    ["blank", "   ", GENERIC_ERROR_TR],
    ["i/o text", "Error: I/O error: broken pipe", GENERIC_ERROR_TR],
    ["ağ prefix, any case", "AĞ hatası: zaman aşımı", GENERIC_ERROR_TR],
    ["config prefix", "config: missing field `x`", GENERIC_ERROR_TR],
    ["yapılandırma prefix in capitals", "YAPILANDIRMA okunamadı", GENERIC_ERROR_TR],
    ["identity prefix", "identity file corrupt", GENERIC_ERROR_TR],
    ["disk prefix", "Disk full", GENERIC_ERROR_TR],
    ["os error prefix", "os error 13", GENERIC_ERROR_TR],
    ["stack line", "at Object.run (main.js:10:3)", GENERIC_ERROR_TR],
    ["Windows drive path", "Dosya açılamadı: c:\\Users\\x\\a.txt", GENERIC_ERROR_TR],
    ["double backslash", "\\\\server\\share yok", GENERIC_ERROR_TR],
    ["home path", "okunamadı: /home/ayse/.config", GENERIC_ERROR_TR],
    ["macOS path", "bad /Users/x", GENERIC_ERROR_TR],
    ["panic", "thread main PANICKED", GENERIC_ERROR_TR],
    ["failed unwrap", "called `Result::unwrap()` on an `Err` value: x", GENERIC_ERROR_TR],
    ["a prefix only counts at the start", "Bu disk dolu.", "Bu disk dolu."],
  ];
  it.each(cases)("%s", (_name, input, expected) => {
    expect(friendlyError(input)).toBe(expected);
  });

  it("takes the generic text from the table when one is given", () => {
    expect(friendlyError("i/o error", en)).toBe("Something went wrong. Please try again.");
    expect(friendlyError("Error: Cihaz bulunamadı.", en)).toBe("Device not found.");
    expect(friendlyError("Sohbet izni yok.", en)).toBe("Chat is not allowed in this session.");
    // A sentence the back end does not have is shown as it came.
    expect(friendlyError("Başka bir cümle.", en)).toBe("Başka bir cümle.");
  });
});
