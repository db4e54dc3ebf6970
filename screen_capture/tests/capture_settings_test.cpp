/*
 * Pins down the JSON form of the capture settings in both directions. Writing is compared with
 * exact text, reading with field values, and a table of malformed inputs is matched with the error
 * texts expected for them. The accepted inputs at the end sit close to refused ones, so together
 * they mark where the limits lie.
 */
#include "screen_capture/capture_settings.hpp"

#include <gtest/gtest.h>

#include "testing/record_cases.hpp"

namespace hv::screen_capture {
namespace {

using core::testing::ReadCase;

constexpr const char* kGolden =
    R"({"resolution":"p1080","fps":"f30","quality":55,"scalePercent":75,"monitor":"2"})";

// Both the key order and the absence of spaces are part of the expected text. Reading the golden
// text back must give an equal record, which shows that no field is lost on the way.
TEST(CaptureSettingsRecords, WritesDeclaredOrderCompact) {
  CaptureSettings s{CaptureResolution::P1080, CaptureFps::F30, 55, 75, "2"};
  EXPECT_EQ(capture_settings_to_json(s), kGolden);
  EXPECT_EQ(
      capture_settings_to_json(default_capture_settings()),
      R"({"resolution":"automatic","fps":"automatic","quality":70,"scalePercent":100,"monitor":"primary"})");
  auto back = parse_capture_settings(kGolden);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, s);
}

// scalePercent and monitor are left out and get 100 and "primary"; the given keys come in another
// order than the written one, which must not matter. Quality has a default too, but the reader
// still requires the key, as the refusals show.
TEST(CaptureSettingsRecords, DefaultsApplyOnlyToMissingKeys) {
  auto r = parse_capture_settings(R"({"fps":"f30","quality":55,"resolution":"p1080"})");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->resolution, CaptureResolution::P1080);
  EXPECT_EQ(r->fps, CaptureFps::F30);
  EXPECT_EQ(r->quality, 55);
  EXPECT_EQ(r->scale_percent, 100);
  EXPECT_EQ(r->monitor, "primary");

  // 0 and 255 are the ends of the 8-bit range, so the reader does not hold the scale to 100. The
  // unknown key `x` is skipped along with its nested value.
  auto every = parse_capture_settings(
      R"({"resolution":"p720","fps":"f60","quality":0,"scalePercent":255,"monitor":"all","x":{"y":[]}})");
  ASSERT_TRUE(every.has_value()) << every.error().text;
  EXPECT_EQ(every->resolution, CaptureResolution::P720);
  EXPECT_EQ(every->fps, CaptureFps::F60);
  EXPECT_EQ(every->scale_percent, 255);
  EXPECT_EQ(every->monitor, "all");
}

TEST(CaptureSettingsRecords, Refusals) {
  // Lacks quality on purpose: a case either adds it or expects the complaint about it.
  const std::string base = R"("resolution":"p1080","fps":"f30")";
  // 256 and -1 lie just outside the 8-bit range, 70.0 is refused although it is whole, and an
  // explicit null does not count as a missing key. The NUL is appended as a std::string because a
  // plain literal would end there.
  const ReadCase cases[] = {
      {"{" + base + "}", "missing field `quality`"},
      {R"({"fps":"f30","quality":1})", "missing field `resolution`"},
      {R"({"resolution":"p720","quality":1})", "missing field `fps`"},
      {"{" + base + R"(,"quality":1,"quality":1})", "duplicate field `quality`"},
      {"{" + base + R"(,"quality":1,"fps":"f30"})", "duplicate field `fps`"},
      {"{" + base + R"(,"quality":256})", "invalid value: integer `256`, expected u8"},
      {"{" + base + R"(,"quality":-1})", "invalid value: integer `-1`, expected u8"},
      {"{" + base + R"(,"quality":70.0})", "invalid type: floating point `70.0`"},
      {"{" + base + R"(,"quality":"5"})", "invalid type: string \"5\""},
      {"{" + base + R"(,"quality":1,"scalePercent":null})", "invalid type: null"},
      {"{" + base + R"(,"quality":1,"monitor":null})", "invalid type: null"},
      {"{" + base + R"(,"quality":1,"monitor":1})", "invalid type: integer `1`"},
      {R"({"resolution":"p1080","fps":"30","quality":1})",
       "unknown variant `30`, expected one of `f15`, `f30`, `f60`, `automatic`"},
      {R"({"resolution":"p1080","fps":"F30","quality":1})", "unknown variant `F30`"},
      {R"({"resolution":"1080p","fps":"f30","quality":1})",
       "unknown variant `1080p`, expected one of `p720`, `p1080`, `automatic`"},
      {R"({"resolution":3,"fps":"f30","quality":1})", "invalid type: integer `3`"},
      {"{" + base + R"(,"quality":1} x)", "syntax error"},
      {"{" + base + R"(,"quality":1})" + "\n\tx", "syntax error"},
      {"{" + base + R"(,"quality":1})" + std::string(1, '\0') + "x", "NUL byte"},
      {"[\"p1080\",\"f30\"]", "invalid length 2"},
      {"[\"p1080\",\"f30\",1,100,\"primary\",7]", "invalid length 6"},
      {"\"p1080\"", "expected struct CaptureSettings"},
      {"", "syntax error"},
      {core::testing::nested_unknown(base + R"(,"quality":1)", 127), "recursion limit"},
  };
  core::testing::expect_reads(parse_capture_settings, cases);

  // One level of nesting less than the refused 127 passes. The array form may stop after its three
  // required values or go on with scale and monitor, and -0 reads as an integer where -1 does not.
  const ReadCase accepted[] = {
      {"{" + base + R"(,"quality":1} )" + "\n\r\t"},
      {core::testing::nested_unknown(base + R"(,"quality":1)", 126)},
      {"[\"p1080\",\"f30\",1]"},
      {"[\"p720\",\"f60\",40,75,\"1\"]"},
      {"{" + base + R"(,"quality":-0})"},
  };
  core::testing::expect_reads(parse_capture_settings, accepted);
}

}  // namespace
}  // namespace hv::screen_capture
