/*
 * Builds the operating-system line and the computer name, and keeps both for the life of the
 * process. The first call to system_info reads the release values and the environment, filters
 * them for length and valid text, and passes them to two functions that depend on their arguments
 * alone. Those can therefore be tried with values this machine does not have.
 */
#include "desktop/program/system_info.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "core/utf8.hpp"
#include "platform/system_info.hpp"

namespace hv::desktop {
namespace {

constexpr std::size_t kMaxChars = 80;
constexpr std::size_t kMaxValueUnits = 127;  // a 128-unit buffer with its terminator

// Accepts one leading '+', which from_chars would refuse, and then digits alone: "+22000" gives
// 22000, while "", "-5" and " 7" give none. A number above 4294967295 does not fit and gives none
// too.
std::optional<std::uint32_t> parse_build(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// Counts without converting and expects valid UTF-8: a two-byte letter is 1 unit, a four-byte
// character 2.
std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) units += 1;  // one per scalar start
    if (c >= 0xF0) units += 1;           // a surrogate pair
  }
  return units;
}

// A variable that is set but empty comes back as an empty string, not as none.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !core::utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

// "Windows 10 Pro", "23H2", "22631" and "x86_64" give "Windows 11 Pro 23H2 (build 22631) x86_64".
std::string build_os_text(const OsVersionValues& values, std::string_view arch) {
  std::string product = values.product_name.value_or(std::string(kDefaultProductName));
  // 0 stands for absent or unreadable, and leaves out both the renaming and the build part.
  const std::uint32_t build =
      values.build_number ? parse_build(*values.build_number).value_or(0) : 0;
  if (build >= 22000) {
    if (auto at = product.find("Windows 10"); at != std::string::npos) {
      product.replace(at, 10, "Windows 11");
    }
  }
  std::string text = product;
  if (values.display_version && !values.display_version->empty()) {
    text += ' ';
    text += *values.display_version;
  }
  if (build != 0) text += " (build " + std::to_string(build) + ")";
  text += ' ';
  text += arch;
  // Cut last, so a very long product name can push out the architecture.
  return std::string(core::utf8_take(text, kMaxChars));
}

// The length is tested before trimming, so surrounding spaces count towards it. A value that is
// too long is dropped, not shortened.
std::optional<std::string> current_version_value(const std::map<std::string, std::string>& release,
                                                 std::string_view key) {
  auto it = release.find(std::string(key));
  if (it == release.end() || utf16_units(it->second) > kMaxValueUnits) return std::nullopt;
  return std::string(core::utf8_trim(it->second));
}

std::string choose_computer_name(const std::optional<std::string>& computername_env,
                                 const std::optional<std::string>& hostname_env,
                                 const std::optional<std::string>& system_host_name) {
  // An empty but set value is accepted and ends the search.
  for (const auto* v : {&computername_env, &hostname_env, &system_host_name}) {
    if (*v && core::utf8_valid(**v)) return std::string(core::utf8_take(**v, kMaxChars));
  }
  return {};
}

const SystemInfo& system_info() {
  // A function-local static is initialised once even when threads race for it. Later changes to
  // the environment are not seen.
  static const SystemInfo info = [] {
    const auto release = platform::read_os_release();
    OsVersionValues values;
    values.product_name = current_version_value(release, "NAME");
    values.display_version = current_version_value(release, "VERSION");
    // Falls back when VERSION is absent or too long; an empty VERSION is kept.
    if (!values.display_version)
      values.display_version = current_version_value(release, "VERSION_ID");
    return SystemInfo{build_os_text(values, platform::machine_architecture()),
                      choose_computer_name(env_text("COMPUTERNAME"), env_text("HOSTNAME"),
                                           platform::host_name())};
  }();
  return info;
}

}  // namespace hv::desktop
