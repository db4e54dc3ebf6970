/*
 * Cleans names and relative folders as pure text and joins them to a chosen folder.
 * `sanitize_file_name` reduces any text to one component, and both joining functions send every
 * piece through it before appending. They then split the result and the folder into prefix, root
 * and components and compare these, so the check does not depend on how the strings were put
 * together. Nothing is resolved: ".." stays a visible component and leads to refusal instead of
 * being walked. Refusals come back as an empty optional, with no reason given.
 */
#include "desktop/exchange/file_names.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/utf8.hpp"

namespace hv::desktop {

namespace {

constexpr std::size_t kMaxExtensionBytes = 32;

bool is_separator(char c, PathGrammar g) {
  return c == '/' || (g == PathGrammar::Windows && c == '\\');
}

// A path taken apart: its prefix (Windows only), whether a root separator follows, and
// its components with empty and non-leading "." ones dropped.
struct PathParts {
  std::string prefix;
  bool rooted = false;
  std::vector<std::string> components;
  bool operator==(const PathParts&) const = default;
};

// Returns the index of the next separator, or the text's length when none follows.
std::size_t skip_component(std::string_view text, std::size_t at, PathGrammar g) {
  while (at < text.size() && !is_separator(text[at], g)) ++at;
  return at;
}

// With the Windows grammar "C:\a\.\b" gives prefix "C:", rooted, and components "a" and "b", while
// "C:a" has the same prefix but is not rooted. With the POSIX grammar the prefix stays empty and a
// backslash is an ordinary character.
PathParts split_path(std::string_view text, PathGrammar g) {
  PathParts parts;
  std::size_t at = 0;
  if (g == PathGrammar::Windows) {
    if (text.size() >= 2 && is_separator(text[0], g) && is_separator(text[1], g)) {
      // UNC (\\server\share), verbatim (\\?\...) and device (\\.\...) prefixes keep
      // their first two components.
      at = skip_component(text, 2, g);
      if (at < text.size()) at = skip_component(text, at + 1, g);
      parts.prefix = std::string(text.substr(0, at));
    } else if (text.size() >= 2 && text[1] == ':' &&
               ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
      parts.prefix = std::string(text.substr(0, 2));
      at = 2;
    }
  }
  // `at` is not moved past the separator. The loop below then meets an empty component first and
  // drops it.
  if (at < text.size() && is_separator(text[at], g)) parts.rooted = true;
  bool first = true;
  // The bound includes the text's length so that the last component, which no separator ends, is
  // handled too; `end + 1` then leaves the loop.
  while (at <= text.size()) {
    const std::size_t end = skip_component(text, at, g);
    const std::string_view c = text.substr(at, end - at);
    // "./a" keeps its "." and "/./a" does not, because only at the start of a path without prefix
    // or root does the dot say that it is relative.
    const bool leading_dot = first && parts.prefix.empty() && !parts.rooted;
    if (!c.empty() && (c != "." || leading_dot)) parts.components.emplace_back(c);
    if (!c.empty()) first = false;
    at = end + 1;
  }
  return parts;
}

// Compares whole components, not characters, so "/data2/x" does not count as lying below "/data".
bool starts_with(const PathParts& path, const PathParts& base) {
  return path.prefix == base.prefix && path.rooted == base.rooted &&
         path.components.size() >= base.components.size() &&
         std::equal(base.components.begin(), base.components.end(), path.components.begin());
}

bool is_name(const std::string& component) { return component != "." && component != ".."; }

// Expects a valid scalar value and writes one to four bytes, for example U+00E9 as C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The reserved set applies under both grammars, so a name cleaned here has the same characters on
// either system. Both separators are in it, which matters when `sanitize_file_name` falls back to
// the whole text.
bool replaced(char32_t c) {
  constexpr std::u32string_view kReserved = U"<>:\"/\\|?*";
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (kReserved.find(c) != std::u32string_view::npos) return true;
  return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

std::string_view strip_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Only the part before the first dot counts, without trailing spaces and in upper case, so
// "nul.txt" and "con .log" are both reserved. COM and LPT need exactly one digit from 1 to 9:
// "COM10" is not matched.
bool is_reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// At most `kMaxFileNameBytes`, a short extension kept whole after the cut stem.
std::string cut_name(std::string name) {
  if (name.size() <= kMaxFileNameBytes) return name;
  std::string_view extension;
  // The extension counts with its dot and may have up to 32 bytes; a dot at the very start does
  // not begin one. A 300-byte name ending in ".jpeg" keeps those 5 bytes and up to 235 of its
  // stem.
  if (const auto dot = name.rfind('.');
      dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes) {
    extension = std::string_view(name).substr(dot);
  }
  const std::string_view stem =
      core::utf8_cut_bytes(std::string_view(name).substr(0, name.size() - extension.size()),
                           kMaxFileNameBytes - extension.size());
  return std::string(stem) + std::string(extension);
}

std::string_view separator_of(PathGrammar g) { return g == PathGrammar::Windows ? "\\" : "/"; }

std::string join(std::string_view folder, std::string_view name, PathGrammar g) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  if (!is_separator(out.back(), g)) out += separator_of(g);
  return out + std::string(name);
}

}  // namespace

std::optional<std::string> sanitize_file_name(std::string_view text, PathGrammar grammar) {
  const std::string_view trimmed = core::utf8_trim(text);
  if (trimmed.empty()) return std::nullopt;
  // Names come from peers of either grammar, so both separators end a folder here.
  const PathParts parts = split_path(trimmed, PathGrammar::Windows);
  // Falls back to the whole text when there is no usable last component. "a/.." ends in "..", so
  // all of it is cleaned: the slash becomes "_", the outer dots go, and "a_" is left.
  std::string_view last = trimmed;
  if (!parts.components.empty() && is_name(parts.components.back())) {
    last = parts.components.back();
  }
  std::string cleaned;
  for (char32_t c : core::utf8_scalars(last)) append_utf8(cleaned, replaced(c) ? U'_' : c);
  std::string name(core::utf8_trim(strip_dots(cleaned)));
  // Trimming after the dots are stripped can bring a dot name back: ". .. ." becomes " .. " and
  // then "..", which must not pass as a file name.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Done before the cut, so that the added "_" counts towards the length limit.
  if (grammar == PathGrammar::Windows && is_reserved_device_name(name)) name = "_" + name;
  return cut_name(std::move(name));
}

std::optional<std::string> join_confined(std::string_view folder, std::string_view name,
                                         PathGrammar grammar) {
  const auto cleaned = sanitize_file_name(name, grammar);
  if (!cleaned) return std::nullopt;
  std::string joined = join(folder, *cleaned, grammar);
  // Splits the joined path, not the name alone, so that a ".." already in `folder` is found as
  // well.
  const PathParts parts = split_path(joined, grammar);
  if (std::any_of(parts.components.begin(), parts.components.end(),
                  [](const std::string& c) { return c == ".."; })) {
    return std::nullopt;
  }
  if (!starts_with(parts, split_path(folder, grammar))) return std::nullopt;
  return joined;
}

// Builds the path segment by segment, splitting at both separators whatever the grammar. With base
// "/dl", "a\b/c" becomes "/dl/a/b/c". An empty `relative` returns the base unchanged.
std::optional<std::string> resolve_confined_relative(std::string_view base,
                                                     std::string_view relative,
                                                     PathGrammar grammar) {
  std::string out(base);
  std::size_t at = 0;
  while (at <= relative.size()) {
    std::size_t end = at;
    while (end < relative.size() && relative[end] != '/' && relative[end] != '\\') ++end;
    const std::string_view segment = relative.substr(at, end - at);
    at = end + 1;
    // Doubled, leading and trailing separators give empty segments. Skipping them means a leading
    // "/" does not restart at the root: "/x" below "/dl" is "/dl/x".
    if (segment.empty()) continue;
    // Must come before the cleaning, which would strip the dots and lose the difference between a
    // dot segment and an empty name. One such segment refuses the whole path.
    if (segment == "." || segment == "..") return std::nullopt;
    const auto cleaned = sanitize_file_name(segment, grammar);
    if (!cleaned) return std::nullopt;
    out = join(out, *cleaned, grammar);
  }
  if (!starts_with(split_path(out, grammar), split_path(base, grammar))) return std::nullopt;
  return out;
}

}  // namespace hv::desktop
