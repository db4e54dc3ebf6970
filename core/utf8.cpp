#include "core/utf8.hpp"

#include <cstdint>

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

std::string utf8_display_text(std::string_view s, std::size_t max_scalars, bool keep_lines) {
  std::string out;
  std::size_t len = 0;
  for (std::size_t i = 0, n = 0; i < s.size() && n < max_scalars; i += len) {
    const std::uint32_t cp = decode_at(s, i, len);
    const bool line = keep_lines && (cp == '\n' || cp == '\r' || cp == '\t');
    const bool direction = (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    if ((is_control(cp) && !line) || direction) continue;
    out.append(s.substr(i, len));
    ++n;
  }
  return out;
}

namespace {
// Bytes of the well-formed sequence at s[i], or 0 when none starts there.
std::size_t valid_sequence_at(std::string_view s, std::size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  std::size_t len = sequence_length(lead);
  if (len == 1) return lead < 0x80 ? 1 : 0;
  if (i + len > s.size()) return 0;
  std::size_t got = 0;
  std::uint32_t cp = decode_at(s, i, got);
  if (got != len) return 0;
  // Overlong forms, surrogates and values past U+10FFFF.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}
}  // namespace

bool utf8_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = valid_sequence_at(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t len = valid_sequence_at(s, i)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\uFFFD");
      ++i;
    }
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
