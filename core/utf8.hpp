#pragma once
// UTF-8 helpers for texts taken from users and peers. Input is expected to be valid
// UTF-8 (the JSON reader guarantees it); a stray byte counts as one scalar value.
#include <cstddef>
#include <string>
#include <string_view>

namespace hv::core {

std::size_t utf8_count(std::string_view s);
// The longest prefix of at most `max_scalars` scalar values.
std::string_view utf8_take(std::string_view s, std::size_t max_scalars);
// The longest prefix of at most `max_bytes` bytes that ends on a scalar boundary.
std::string_view utf8_cut_bytes(std::string_view s, std::size_t max_bytes);
// Removes Unicode white space (the White_Space property) at both ends.
std::string_view utf8_trim(std::string_view s);
// Whether two texts are equal when ASCII letters are compared without case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
// Removes control characters (U+0000..U+001F, U+007F..U+009F).
std::string utf8_remove_controls(std::string_view s);
// A text from elsewhere as it may be shown: each ill-formed stretch (a maximal subpart)
// replaced by one U+FFFD, control characters (but line breaks and tabs when
// `keep_lines`) and the characters that change the direction of the text around them
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) removed, then cut to
// `max_scalars`, the last of them "…" where the text was cut.
std::string utf8_display_text(std::string_view s, std::size_t max_scalars, bool keep_lines = false);
// The scalar values of the text in order.
std::u32string utf8_scalars(std::string_view s);
// True when the whole text is well-formed UTF-8.
bool utf8_valid(std::string_view s);
// The text with each ill-formed stretch (a maximal subpart: the longest start of a
// well-formed sequence that is cut short, or one stray byte) replaced by one U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace hv::core
