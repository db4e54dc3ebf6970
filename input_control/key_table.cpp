/*
 * Turns a key's code name into a Linux input scancode. The lookup tries the regular families first
 * (letters, digits, numpad digits, function keys), which need only an array index or arithmetic,
 * and falls back to a linear search of the named keys. The data is constant and nothing is kept
 * between calls.
 */
#include "input_control/key_table.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace hv::input_control {

namespace {

using platform::ScanCode;

// Linux input scancodes (KEY_* of linux/input-event-codes.h), by letter and by digit.
constexpr std::array<ScanCode, 26> kLetters = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                               49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
// Indexed by the digit itself, so 0 comes first with 11 although its key follows 9 (10) on the
// row.
constexpr std::array<ScanCode, 10> kDigits = {11, 2, 3, 4, 5, 6, 7, 8, 9, 10};
constexpr std::array<ScanCode, 10> kNumpadDigits = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};

struct NamedKey {
  std::string_view code;
  ScanCode scancode;
};

// Each code appears once, so row order does not affect the result; two codes may share a scancode,
// as MetaLeft and OSLeft do.
constexpr NamedKey kNamedKeys[] = {
    {"NumpadMultiply", 55},
    {"NumpadAdd", 78},
    {"NumpadSubtract", 74},
    {"NumpadDecimal", 83},
    {"NumpadDivide", 98},
    {"NumpadEnter", 96},
    {"Backspace", 14},
    {"Tab", 15},
    {"Enter", 28},
    {"Pause", 119},
    {"CapsLock", 58},
    {"Escape", 1},
    {"Space", 57},
    {"PageUp", 104},
    {"PageDown", 109},
    {"End", 107},
    {"Home", 102},
    {"ArrowLeft", 105},
    {"ArrowUp", 103},
    {"ArrowRight", 106},
    {"ArrowDown", 108},
    {"PrintScreen", 99},
    {"Insert", 110},
    {"Delete", 111},
    {"ShiftLeft", 42},
    {"ShiftRight", 54},
    {"ControlLeft", 29},
    {"ControlRight", 97},
    {"AltLeft", 56},
    {"AltRight", 100},
    {"MetaLeft", 125},
    {"OSLeft", 125},
    {"MetaRight", 126},
    {"OSRight", 126},
    {"ContextMenu", 127},
    {"NumLock", 69},
    {"ScrollLock", 70},
    {"Semicolon", 39},
    {"Equal", 13},
    {"Comma", 51},
    {"Minus", 12},
    {"Period", 52},
    {"Slash", 53},
    {"Backquote", 41},
    {"BracketLeft", 26},
    {"Backslash", 43},
    {"BracketRight", 27},
    {"Quote", 40},
    // The ISO keyboard's extra key between left Shift and Z ("<>|" on Turkish Q).
    {"IntlBackslash", 86},
};

// "<prefix><one character from first to last>": the character's offset, else none.
std::optional<std::size_t> ranged(std::string_view code, std::string_view prefix, char first,
                                  char last) {
  // The exact length guarantees one character after the prefix: "Numpad5" matches here, while
  // "NumpadAdd" goes on to the named keys.
  if (code.size() != prefix.size() + 1 || !code.starts_with(prefix)) return std::nullopt;
  const char c = code.back();
  // Keeps the offset inside the 26 or 10 entries the caller indexes with it.
  if (c < first || c > last) return std::nullopt;
  return static_cast<std::size_t>(c - first);
}

// "F" and a decimal number from 1 to 24, leading zeros allowed.
std::optional<std::uint32_t> function_key_number(std::string_view code) {
  if (code.size() < 2 || code[0] != 'F') return std::nullopt;
  std::string_view digits = code.substr(1);
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // For "F0" the search finds nothing and returns npos; the minimum turns that into the whole
  // length, since removing more than the view holds is undefined. "F0012" leaves "12".
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  // Two digits at most keep n below 100, so a long number cannot overflow it.
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::uint32_t>(c - '0');
  if (n < 1 || n > 24) return std::nullopt;
  return n;
}

// F1…F10 are KEY_F1 (59) on, F11 and F12 sit elsewhere, F13…F24 from KEY_F13 (183) on.
ScanCode function_key_scancode(std::uint32_t n) {
  if (n <= 10) return static_cast<ScanCode>(58 + n);
  // F11 gives 87 and F12 gives 88.
  if (n <= 12) return static_cast<ScanCode>(87 + n - 11);
  return static_cast<ScanCode>(183 + n - 13);
}

}  // namespace

std::optional<ScanCode> scancode_for_code(std::string_view code) {
  if (auto letter = ranged(code, "Key", 'A', 'Z')) return kLetters[*letter];
  if (auto digit = ranged(code, "Digit", '0', '9')) return kDigits[*digit];
  if (auto digit = ranged(code, "Numpad", '0', '9')) return kNumpadDigits[*digit];
  if (auto n = function_key_number(code)) return function_key_scancode(*n);
  auto named = std::ranges::find(kNamedKeys, code, &NamedKey::code);
  if (named == std::end(kNamedKeys)) return std::nullopt;
  return named->scancode;
}

}  // namespace hv::input_control
