#include "core/utf8.hpp"

#include <cstdint>
#include <optional>

namespace hv::core {

namespace {

// Length of the sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Decodes the scalar at s[i]; sets `len` to the bytes it takes.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto lead = static_cast<unsigned char>(s[i]);
  len = sequence_length(lead);
  if (i + len > s.size()) len = 1;
  if (len == 1) return lead;
  std::uint32_t cp = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      len = 1;
      return lead;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_control(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::size_t utf8_count(std::string_view s) {
  std::size_t n = 0, len = 0;
  for (std::size_t i = 0; i < s.size(); i += len, ++n) decode_at(s, i, len);
  return n;
}

std::u32string utf8_scalars(std::string_view s) {
  std::u32string out;
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); i += len) out.push_back(decode_at(s, i, len));
  return out;
}

std::string_view utf8_take(std::string_view s, std::size_t max_scalars) {
  std::size_t i = 0, len = 0;
  for (std::size_t n = 0; i < s.size() && n < max_scalars; i += len, ++n) decode_at(s, i, len);
  return s.substr(0, i);
}

std::string_view utf8_cut_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t i = 0, len = 0;
  while (i < s.size()) {
    decode_at(s, i, len);
    if (i + len > max_bytes) break;
    i += len;
  }
  return s.substr(0, i);
}

std::string_view utf8_trim(std::string_view s) {
  std::size_t begin = 0, len = 0;
  while (begin < s.size() && is_white_space(decode_at(s, begin, len))) begin += len;
  std::size_t end = begin;  // end of the last non-space scalar
  for (std::size_t i = begin; i < s.size(); i += len) {
    if (!is_white_space(decode_at(s, i, len))) end = i + len;
  }
  return s.substr(begin, end - begin);
}

std::string utf8_remove_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); i += len) {
    if (!is_control(decode_at(s, i, len))) out.append(s.substr(i, len));
  }
  return out;
}

namespace {

// One scalar value, or an ill-formed stretch, at some place in a text.
struct Sequence {
  std::optional<std::uint32_t> scalar;  // none: ill-formed
  std::size_t length = 1;               // of the well-formed sequence, else of its maximal subpart
};

// The sequence at s[i]: a well-formed one, or the longest start of one that is cut short
// (its maximal subpart, which becomes one U+FFFD), at least one byte.
Sequence sequence_at(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {lead, 1};
  std::size_t trail = 0;
  std::uint32_t cp = 0;
  // The second byte's range; every later one is 80..BF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // no overlong form
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {std::nullopt, 1};
  }
  for (std::size_t k = 1; k <= trail; ++k) {
    if (i + k >= s.size()) return {std::nullopt, k};
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < low || c > high) return {std::nullopt, k};
    cp = (cp << 6) | (c & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  return {cp, trail + 1};
}

constexpr std::string_view kReplacement = "\uFFFD";

// The characters that set or change the direction of the text around them (the
// Bidi_Control property): marks, embeddings, overrides and isolates.
bool is_bidi_control(std::uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string utf8_display_text(std::string_view s, std::size_t max_scalars, bool keep_lines) {
  std::string out;
  std::size_t n = 0;
  // One scalar past the bound tells whether the text goes on.
  for (std::size_t i = 0; i < s.size() && n <= max_scalars;) {
    const Sequence seq = sequence_at(s, i);
    const std::size_t at = i;
    i += seq.length;
    if (!seq.scalar) {
      out.append(kReplacement);
      ++n;
      continue;
    }
    const std::uint32_t cp = *seq.scalar;
    const bool line = keep_lines && (cp == '\n' || cp == '\r' || cp == '\t');
    if ((is_control(cp) && !line) || is_bidi_control(cp)) continue;
    out.append(s.substr(at, seq.length));
    ++n;
  }
  if (n <= max_scalars) return out;
  if (max_scalars == 0) return {};
  out.resize(utf8_take(out, max_scalars - 1).size());
  return out.append("\u2026");
}

bool utf8_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Sequence seq = sequence_at(s, i);
    if (!seq.scalar) return false;
    i += seq.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Sequence seq = sequence_at(s, i);
    out.append(seq.scalar ? s.substr(i, seq.length) : kReplacement);
    i += seq.length;
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace hv::core
