#pragma once
// Names and relative folders sent by the peer turned into local paths that stay inside
// the folder chosen for them. Text only: nothing here reads the file system.
//
// Two path grammars: POSIX (this system's, "/" separates) and Windows ("\" and "/"
// separate; drive, UNC, device and verbatim prefixes; reserved device names), so that
// names from either kind of peer are cleaned alike and the Windows rules stay testable.
#include <optional>
#include <string>
#include <string_view>

namespace hv::desktop {

enum class PathGrammar { Posix, Windows };
inline constexpr PathGrammar kNativeGrammar = PathGrammar::Posix;

// Longest cleaned name in bytes: room is left for a " (999)" that a clash adds.
inline constexpr std::size_t kMaxFileNameBytes = 240;

// One safe file name out of any text: the last name component, reserved and control
// characters and Unicode format characters (bidirectional overrides, zero-width marks)
// replaced by "_", dots and white space stripped at both ends, at most 240 bytes cut on
// a character boundary with a short extension kept. With the Windows grammar a reserved
// device name (CON, NUL, COM1, ...) gets a "_" in front. None when nothing usable is left.
std::optional<std::string> sanitize_file_name(std::string_view text,
                                              PathGrammar grammar = kNativeGrammar);

// The cleaned name as one more component of `folder`; none when the name is refused or
// the folder holds a ".." component.
std::optional<std::string> join_confined(std::string_view folder, std::string_view name,
                                         PathGrammar grammar = kNativeGrammar);

// `relative` (segments split at "/" and "\") walked below `base`, each segment cleaned;
// none for a "." or ".." segment or one that cleans to nothing.
std::optional<std::string> resolve_confined_relative(std::string_view base,
                                                     std::string_view relative,
                                                     PathGrammar grammar = kNativeGrammar);

}  // namespace hv::desktop
