/*
 * Checks how the branding JSON is read, defaulted, refused and written back. Documents are
 * assembled from nested helpers: kTheme goes into colors, and colors into minimal, so a case can
 * replace one part and keep the rest valid. The parsing tests call parse_branding on such text,
 * and the file tests call load_branding to see whether the file or the built-in document is used.
 * Refusals are matched by the start of their message.
 */
#include "core/branding.hpp"

#include <gtest/gtest.h>

#include "core/embedded_config.hpp"
#include "testing/temp_dir.hpp"

namespace hv::core {
namespace {

using test_support::TempDir;
using test_support::write_file;

// The six values are the digits 1 to 6 in key order, so a value read into the wrong field is easy
// to recognise.
constexpr const char* kTheme =
    R"({"bg":"1","surface":"2","surfaceAlt":"3","text":"4","muted":"5","border":"6"})";

// Both arguments are inserted as raw JSON, not as quoted strings, which lets a case pass an array
// or null in place of a theme object.
std::string colors(const std::string& light = kTheme, const std::string& dark = kTheme) {
  return R"({"primary":"p","primaryHover":"h","accent":"a","success":"s","warning":"w","danger":"d","light":)" +
         light + R"(,"dark":)" + dark + "}";
}

// The required keys only, plus `extra` members placed before the closing brace.
std::string minimal(const std::string& extra = "") {
  // Leaves out viewerName, company, unifiedWindowTitle and logoText, the four keys that have
  // defaults. Since extra follows the colors value directly, it must begin with a comma.
  return R"({"appName":"A","shortName":"S","clientWindowTitle":"C","viewerWindowTitle":"V","colors":)" +
         colors() + extra + "}";
}

TEST(CoreBranding, BuiltInDocument) {
  auto loaded = load_branding(std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->source, "embedded:config/branding.json");
  const Branding& b = loaded->branding;
  for (const std::string* name : {&b.app_name, &b.short_name, &b.viewer_name, &b.company,
                                  &b.client_window_title, &b.viewer_window_title}) {
    EXPECT_EQ(*name, "Velmarot");
  }
  EXPECT_EQ(b.unified_window_title, "Velmarot - %100 Yerli Yazılım");
  EXPECT_EQ(b.logo_text, "V");
  EXPECT_EQ(b.colors.primary, "#1A73FF");
  EXPECT_EQ(b.colors.danger, "#FF4D6D");
  EXPECT_EQ(b.colors.light,
            (ThemeColors{"#EEF3FB", "#FFFFFF", "#E6EEFA", "#0E1153", "#4E6285", "#C9D7EE"}));
  EXPECT_EQ(b.colors.dark,
            (ThemeColors{"#050B1E", "#0A1838", "#0D1F47", "#F2F7FF", "#9DB3D6", "#1C3A73"}));
  // Written back with the file's keys and layout, it is the built-in document itself.
  EXPECT_EQ(write_json(to_json(b), JsonLayout::Pretty) + "\n", builtin_branding_json());
}

// The defaults are separate from the built-in document: a missing logoText gives "HV", although
// the built-in logo text is "V". The unknown key tagline is accepted but not kept, so it is absent
// when the result is written out.
TEST(CoreBranding, DefaultsApplyOnlyToAbsentKeys) {
  auto b = parse_branding(minimal(R"(,"tagline":"dropped")"));
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(b->viewer_name, "");
  EXPECT_EQ(b->company, "");
  EXPECT_EQ(b->unified_window_title, "Velmarot");
  EXPECT_EQ(b->logo_text, "HV");
  EXPECT_EQ(write_json(to_json(*b)).find("tagline"), std::string::npos);

  // Colour texts are not validated.
  auto odd = parse_branding(minimal().replace(minimal().find("\"p\""), 3, "\"red\""));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->colors.primary, "red");
}

// An array must give every value, the defaulted ones included, in the order of the keys. In a
// theme the third entry is surfaceAlt and the sixth is border, hence the expected "3" and "6".
TEST(CoreBranding, ArrayFormsFillInKeyOrder) {
  const std::string theme = R"(["1","2","3","4","5","6"])";
  // All nine values, with BrandColors and ThemeColors as arrays too.
  auto b = parse_branding(R"(["A","S","VN","Co","C","V","U","L",["p","h","a","s","w","d",)" +
                          theme + "," + theme + "]]");
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(b->unified_window_title, "U");
  EXPECT_EQ(b->colors.light.border, "6");
  EXPECT_EQ(b->colors.dark.surface_alt, "3");
}

TEST(CoreBranding, RefusedDocuments) {
  struct Case {
    std::string doc;
    std::string error;  // the reader's message; a prefix when it carries a position
  };
  // Column 350 depends on the exact length of minimal(): its 348 characters and a space put the x
  // at 350, so a change to kTheme, colors or minimal moves it. Arrays of the wrong length have two
  // wordings: one that is too short names the struct it should fill, while one that is too long
  // speaks of elements in sequence.
  const Case cases[] = {
      {"", "parse error at line 1, column 1: syntax error while parsing value"},
      {minimal() + " x", "parse error at line 1, column 350: syntax error"},
      {R"({"shortName":"S","clientWindowTitle":"C","viewerWindowTitle":"V"})",
       "missing field `appName`"},
      {R"({"appName":"A","shortName":"S","clientWindowTitle":"C","viewerWindowTitle":"V"})",
       "missing field `colors`"},
      {minimal(R"(,"appName":"B")"), "duplicate field `appName`"},
      {minimal(R"(,"logoText":"X","logoText":"Y")"), "duplicate field `logoText`"},
      {R"({"appName":"A","shortName":"S","clientWindowTitle":"C","viewerWindowTitle":"V","colors":)" +
           colors(
               kTheme,
               R"({"bg":"1","surface":"2","surfaceAlt":"3","text":"4","muted":"5","border":"6","bg":"7"})") +
           "}",
       "duplicate field `bg`"},
      {R"({"appName":"A","shortName":"S","clientWindowTitle":"C","viewerWindowTitle":"V","colors":)" +
           colors(kTheme, R"({"bg":"1","surface":"2","surfaceAlt":"3","text":"4","muted":"5"})") +
           "}",
       "missing field `border`"},
      {minimal(R"(,"logoText":null)"), "invalid type: null, expected a string"},
      {minimal(R"(,"company":7)"), "invalid type: integer `7`, expected a string"},
      {R"({"appName":"A","shortName":"S","clientWindowTitle":"C","viewerWindowTitle":"V","colors":"x"})",
       "invalid type: string \"x\", expected struct BrandColors"},
      {R"({"appName":"A","shortName":"S","clientWindowTitle":"C","viewerWindowTitle":"V","colors":)" +
           colors("null") + "}",
       "invalid type: null, expected struct ThemeColors"},
      {"\"Velmarot\"", "invalid type: string \"Velmarot\", expected struct Branding"},
      {R"(["A","S","VN","Co","C","V"])",
       "invalid length 6, expected struct Branding with 9 elements"},
      {R"(["A","S"])", "invalid length 2, expected struct Branding with 9 elements"},
      {R"({"appName":"A","shortName":"S","clientWindowTitle":"C","viewerWindowTitle":"V","colors":)" +
           colors(R"(["1","2","3","4","5","6","7"])") + "}",
       "invalid length 7, expected 6 elements in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = parse_branding(c.doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StartupError::Kind::Branding);
    // A prefix is enough, because the JSON reader adds further detail after a syntax error's
    // position.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
}

class CoreBrandingFile : public ::testing::Test {
 protected:
  TempDir dir_;
  // Initialised from dir_, so the order of these two members must stay. Nothing is created at this
  // path until a test does it.
  std::filesystem::path file_ = dir_ / "config" / "branding.json";
};

TEST_F(CoreBrandingFile, FileIsReadAndLabelled) {
  write_file(file_, minimal());
  auto loaded = load_branding(file_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->source, file_.string());
  // The built-in name is "Velmarot", so "A" can only have come from the file.
  EXPECT_EQ(loaded->branding.app_name, "A");
}

TEST_F(CoreBrandingFile, AbsentOrFolderGivesBuiltIn) {
  // The case without a file must run first, because the folder created in the second round
  // remains.
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder named branding.json" : "no file");
    if (folder) std::filesystem::create_directories(file_);
    auto loaded = load_branding(file_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->source, "embedded:config/branding.json");
    EXPECT_EQ(loaded->branding.logo_text, "V");
  }
}

// Only a missing file or a folder leads to the built-in document; an existing file with bad
// content is an error. The byte \xc3 opens a two-byte UTF-8 sequence that the closing quote cannot
// complete. That document also lacks required keys, yet the encoding error is the one reported,
// and it names the file instead of a position.
TEST_F(CoreBrandingFile, BadFilesStopWithBrandingError) {
  struct Case {
    const char* name;
    std::string content;
    std::string display_prefix;
  } cases[] = {
      {"empty file does not fall back", "",
       "branding: parse error at line 1, column 1: syntax error"},
      {"invalid utf-8", "{\"appName\":\"\xc3\"}",
       "branding: " + file_.string() + " (stream did not contain valid UTF-8)"},
      {"duplicate key", minimal(R"(,"shortName":"T")"), "branding: duplicate field `shortName`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file_, c.content);
    auto loaded = load_branding(file_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().display().starts_with(c.display_prefix)) << loaded.error().display();
  }
}

}  // namespace
}  // namespace hv::core
