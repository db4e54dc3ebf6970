/*
 * Checks the texts that describe the computer: the system line built from release values, the
 * bounds on a single value, and the choice of the computer name. These tests pass their inputs in
 * directly; only the last one reads the real machine, through system_info.
 */
#include "desktop/program/system_info.hpp"

#include <gtest/gtest.h>

namespace hv::desktop {
namespace {

TEST(SystemInfoText, BuiltFromReleaseValues) {
  struct Case {
    OsVersionValues values;
    const char* expected;
  };
  const Case cases[] = {
      {{"Windows 10 Pro", "23H2", "22631"}, "Windows 11 Pro 23H2 (build 22631) x86_64"},
      {{"Windows 10 Pro", "23H2", "19045"}, "Windows 10 Pro 23H2 (build 19045) x86_64"},
      {{"Windows 10 Pro", "23H2", std::nullopt}, "Windows 10 Pro 23H2 x86_64"},
      {{"Windows 10 Pro", std::nullopt, "+22000"}, "Windows 11 Pro (build 22000) x86_64"},
      {{"Windows 10 Pro", "", "22000x"}, "Windows 10 Pro x86_64"},
      {{"Windows 10 Pro", "", "4294967296"}, "Windows 10 Pro x86_64"},
      {{std::nullopt, std::nullopt, std::nullopt}, "Linux x86_64"},
      {{"Debian GNU/Linux", "12 (bookworm)", std::nullopt},
       "Debian GNU/Linux 12 (bookworm) x86_64"},
  };
  // Builds 22631 and 22000 turn the "10" in the name into "11", while 19045 leaves it. A leading
  // plus is accepted, but "22000x" and 4294967296, one more than 32 bits hold, count as no build
  // and so change nothing. An empty version is left out together with its space.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(build_os_text(c.values, "x86_64"), c.expected);
  }
}

TEST(SystemInfoText, CutToEightyCharacters) {
  std::string name;
  for (int i = 0; i < 50; ++i) name += "ğ";  // two bytes each
  auto text =
      build_os_text({name, "ÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇ", std::nullopt}, "x86_64");
  // The limit counts characters, not bytes: 50 for the name, one space and 29 of the second value
  // make 80, and the architecture falls away. Cutting at 80 bytes would have ended inside the
  // name.
  EXPECT_EQ(text, name + " ÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇ");
}

TEST(SystemInfoValues, TrimmedAndBoundedLikeTheOriginalBuffer) {
  std::map<std::string, std::string> release{
      {"NAME", "  Debian  "},
      {"LONG", std::string(128, 'a')},
      {"FITS", std::string(127, 'a')},
      {"EMOJI", std::string(64, 'a') + "\xF0\x9F\x98\x80" + std::string(62, 'a')}};
  EXPECT_EQ(current_version_value(release, "NAME"), "Debian");
  // A value of 128 units is refused as a whole, not shortened to the 127 that fit.
  EXPECT_EQ(current_version_value(release, "LONG"), std::nullopt);
  EXPECT_EQ(current_version_value(release, "FITS"), std::string(127, 'a'));
  // 64 + 2 + 62 makes 128 UTF-16 units, although the text has only 127 characters.
  EXPECT_EQ(current_version_value(release, "EMOJI"), std::nullopt) << "two UTF-16 units";
  EXPECT_EQ(current_version_value(release, "MISSING"), std::nullopt);
}

TEST(SystemInfoComputerName, FirstSetAndValidSourceWins) {
  using O = std::optional<std::string>;
  EXPECT_EQ(choose_computer_name(O(""), O("host"), O("sys")), "") << "set but empty";
  EXPECT_EQ(choose_computer_name(std::nullopt, O("host"), O("sys")), "host");
  // A lone 0xFF byte is not valid UTF-8, so the next source is used.
  EXPECT_EQ(choose_computer_name(O("\xff"), O("host"), O("sys")), "host");
  EXPECT_EQ(choose_computer_name(std::nullopt, std::nullopt, O("sys")), "sys");
  EXPECT_EQ(choose_computer_name(std::nullopt, std::nullopt, std::nullopt), "");
  EXPECT_EQ(choose_computer_name(O(std::string(90, 'n')), std::nullopt, std::nullopt),
            std::string(80, 'n'));
}

TEST(SystemInfoComputerName, ComputedOnceForTheProcess) {
  const SystemInfo& a = system_info();
  // The same address both times: callers get a reference to one stored object.
  EXPECT_EQ(&a, &system_info());
  EXPECT_FALSE(a.os_text.empty());
}

}  // namespace
}  // namespace hv::desktop
