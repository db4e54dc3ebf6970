/*
 * Checks loading and saving of the front end's settings against real files in a temporary folder.
 * One test saves allowed pairs, then shows that refused ones leave the file as it was. The other
 * writes broken or foreign contents straight to the file, bypassing the save path, and expects
 * only the valid remains to load. It ends with a save over an unusable file and one onto a folder.
 */
#include "desktop/frontend/ui_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.hpp"

namespace hv::desktop {
namespace {

namespace fs = std::filesystem;
using core::test_support::TempDir;

// The stream is a temporary, so it closes at the end of the statement and the text is on disk
// before the next load. Binary mode keeps the bytes exact.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DesktopUiSettings, KeepsOnlyKnownNamesWithKnownValues) {
  TempDir dir;
  const auto file = dir.path() / std::string(kUiSettingsFile);
  EXPECT_TRUE(load_ui_settings(file).empty()) << "no file: none";

  ASSERT_TRUE(save_ui_setting(file, "hv.locale", "en").has_value());
  auto saved = save_ui_setting(file, "hv.theme", "light");
  ASSERT_TRUE(saved.has_value());
  const UiSettings both{{"hv.locale", "en"}, {"hv.theme", "light"}};
  // The second save must return both pairs, which proves that it merged with the stored locale
  // instead of overwriting it.
  EXPECT_EQ(*saved, both);
  EXPECT_EQ(load_ui_settings(file), both);
  // Masking with `all` (0777) leaves just the permission bits to compare, here 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Names and values must match exactly: "Light" fails by its capital, "dark\n" by its trailing
  // newline.
  struct Refused {
    const char* name;
    const char* value;
  } refused[] = {{"hv.locale", "de"}, {"hv.theme", "Light"}, {"vm-remote-audio", "off"}, {"", ""},
                 {"hv.locale", ""},   {"hv.theme", "dark\n"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.name) + "=" + r.value);
    auto answer = save_ui_setting(file, r.name, r.value);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), kUiSettingNotSaved);
  }
  EXPECT_EQ(load_ui_settings(file), both) << "a refused setting changes nothing";
}

TEST(DesktopUiSettings, AFileThatIsNotOursCountsAsNone) {
  TempDir dir;
  const auto file = dir.path() / std::string(kUiSettingsFile);
  // The oversized case is valid JSON with an allowed locale, so size alone must empty its result.
  struct Case {
    const char* name;
    std::string text;
    UiSettings expected;
  } cases[] = {
      {"not JSON", "{", {}},
      {"not an object", R"(["hv.locale","en"])", {}},
      {"a name twice refuses the file", R"({"hv.locale":"en","hv.locale":"tr"})", {}},
      {"unknown and wrong members dropped",
       R"({"hv.locale":"en","hv.theme":3,"other":"x"})",
       {{"hv.locale", "en"}}},
      {"wrong values dropped", R"({"hv.locale":"xx","hv.theme":"dark"})", {{"hv.theme", "dark"}}},
      {"too large", R"({"hv.locale":"en","pad":")" + std::string(5000, 'a') + R"("})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(file, c.text);
    EXPECT_EQ(load_ui_settings(file), c.expected);
  }
  // A later choice replaces the unreadable file.
  ASSERT_TRUE(save_ui_setting(file, "hv.locale", "tr").has_value());
  EXPECT_EQ(load_ui_settings(file), (UiSettings{{"hv.locale", "tr"}}));

  // A folder where the file belongs: nothing to read, and saving fails with the text.
  fs::remove(file);
  // The regular file had to go first, as a folder cannot be created over it.
  fs::create_directory(file);
  EXPECT_TRUE(load_ui_settings(file).empty());
  auto answer = save_ui_setting(file, "hv.locale", "en");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kUiSettingNotSaved);
}

}  // namespace
}  // namespace hv::desktop
