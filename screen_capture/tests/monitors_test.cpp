/*
 * Pins down two things: how a selector string picks a capture rectangle from a list of monitors,
 * and how the monitor list message is written and read, down to the exact error texts. Table rows
 * go through resolve_monitor_selector or decode_monitor_list_frame and are compared with a fixed
 * answer. The last test joins the parts: a mutated message that still decodes is encoded again,
 * decoded again, and its own selector is resolved against its own monitors. kTwo is the shared
 * two-monitor desktop behind most expected rectangles.
 */
#include "screen_capture/monitors.hpp"

#include <gtest/gtest.h>

#include "testing/byte_strings.hpp"
#include "testing/mutation.hpp"

namespace hv::screen_capture {
namespace {

using hv::testing::text_bytes;

// Values run index, width, height, left, top, primary. Monitor 0 stands to the left of the primary
// one, so its left edge is negative. The rectangle around both therefore starts at -1920 and is
// 1920 + 2560 = 4480 wide, with the taller height of 1440.
const std::vector<MonitorInfo> kTwo = {{0, 1920, 1080, -1920, 0, false},
                                       {1, 2560, 1440, 0, 0, true}};

TEST(MonitorSelector, Table) {
  // Case and surrounding white space, including Unicode spaces, do not matter, and an empty
  // selector means the primary monitor. Numbers may carry a plus sign or leading zeros. 4294967296
  // is one past 32 bits: if it wrapped to 0 it would quietly select monitor 0, so it must give no
  // result.
  struct Case {
    const char* selector;
    std::optional<CaptureRect> want;
  } cases[] = {
      {"primary", CaptureRect{0, 0, 2560, 1440}},
      {"  PRIMARY\t", CaptureRect{0, 0, 2560, 1440}},
      {"", CaptureRect{0, 0, 2560, 1440}},
      {"\u00a0primary\u2003", CaptureRect{0, 0, 2560, 1440}},
      {"ALL", CaptureRect{-1920, 0, 4480, 1440}},
      {"0", CaptureRect{-1920, 0, 1920, 1080}},
      {"1", CaptureRect{0, 0, 2560, 1440}},
      {"+1", CaptureRect{0, 0, 2560, 1440}},
      {"01", CaptureRect{0, 0, 2560, 1440}},
      {"2", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1 2", std::nullopt},
      {"one", std::nullopt},
      {"+", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(resolve_monitor_selector(kTwo, c.selector), c.want);
  }
}

TEST(MonitorSelector, SpecialLists) {
  // With no monitors there is nothing to fall back on, so even "primary" gives no rectangle.
  EXPECT_EQ(resolve_monitor_selector({}, "primary"), std::nullopt);
  // When no monitor is flagged as primary, the first entry of the list stands in for it, here the
  // one at 10, 20.
  std::vector<MonitorInfo> no_primary = {{0, 800, 600, 10, 20, false},
                                         {1, 1024, 768, 810, 0, false}};
  EXPECT_EQ(resolve_monitor_selector(no_primary, "primary"), (CaptureRect{10, 20, 800, 600}));
  std::vector<MonitorInfo> one = {{0, 1366, 768, 0, 0, true}};
  EXPECT_EQ(resolve_monitor_selector(one, "all"), resolve_monitor_selector(one, "0"));
  // The number is matched against the index field and not the position in the list: the only entry
  // sits at position 0 but answers to 4294967295, the largest 32-bit index.
  std::vector<MonitorInfo> index_4294967295 = {{4294967295u, 10, 10, 0, 0, false}};
  EXPECT_EQ(resolve_monitor_selector(index_4294967295, "4294967295"), (CaptureRect{0, 0, 10, 10}));
  // Rectangles beyond 32 bits stay within range.
  std::vector<MonitorInfo> huge = {{0, 4294967295u, 1, 2147483647, 0, false},
                                   {1, 1, 1, -2147483647 - 1, 0, false}};
  // The union runs from -2147483648 to 2147483647 + 4294967295 = 6442450942, a width of
  // 8589934590. That needs 64-bit arithmetic before it is cut down to the 2147483647 expected
  // below.
  auto all = resolve_monitor_selector(huge, "all");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->width, 2147483647);
  // A single monitor is limited the same way: its own width of 4294967295 is already too large for
  // the signed result.
  EXPECT_EQ(resolve_monitor_selector(huge, "0")->width, 2147483647);
}

TEST(MonitorList, GoldenMessageAndRoundTrip) {
  MonitorListMessage m{{{0, 1920, 1080, 0, 0, true}, {1, 1280, 1024, 1920, 0, false}}, "primary"};
  auto frame = encode_monitor_list_frame(m);
  // The comparison is byte for byte, so the four-letter prefix, the key order and the absence of
  // spaces are all part of the format.
  EXPECT_EQ(
      std::string(frame.begin(), frame.end()),
      R"(HVMN{"monitors":[{"index":0,"width":1920,"height":1080,"left":0,"top":0,"primary":true},)"
      R"({"index":1,"width":1280,"height":1024,"left":1920,"top":0,"primary":false}],"selected":"primary"})");
  EXPECT_EQ(decode_monitor_list_frame(frame), m);

  // Adds what the literal above lacks: a negative left edge and a numeric selector must survive
  // encoding and decoding.
  MonitorListMessage neg{kTwo, "1"};
  EXPECT_EQ(decode_monitor_list_frame(encode_monitor_list_frame(neg)), neg);
}

TEST(MonitorList, ReadingRules) {
  // Both the message and each monitor may be written as an object or as an array. Unknown object
  // keys are skipped, but arrays must have the exact length. Columns in parse errors count from
  // the byte after HVMN, so the stray x after the 32 characters of JSON is at column 33. The bare
  // prefix is refused as no monitor list, while prefix and space reaches the JSON parser.
  struct Case {
    std::string message;
    const char* error;  // nullptr: the message reads
  } cases[] = {
      {R"(HVMN{"monitors":[],"selected":"all"})", nullptr},
      {"HVMN{\"monitors\":[],\"selected\":\"all\"} \t\r\n", nullptr},
      {R"(HVMN{"monitors":[[2,10,20,-5,-6,false]],"selected":"2","x":[{}]})", nullptr},
      {R"(HVMN{"monitors":[[2,10,20,-0,-0,false]],"selected":"2"})", nullptr},
      {R"(HVMN[[{"index":0,"width":1,"height":1,"left":0,"top":0,"primary":true,"dpi":2}],"0"])",
       nullptr},
      {R"(HVMN{"monitors":[]})", "missing field `selected`"},
      {R"(HVMN{"monitors":[],"selected":"all"}x)",
       "parse error at line 1, column 33: syntax error while parsing value - invalid literal; "
       "last read: '\"all\"}x'; expected end of input"},
      {R"(HVMN{"monitors":[],"selected":"all","selected":"0"})", "duplicate field `selected`"},
      {R"(HVMN{"monitors":[{"index":0,"width":1,"height":1,"left":0,"top":0}],"selected":""})",
       "missing field `primary`"},
      {R"(HVMN{"monitors":[{"index":-1,"width":1,"height":1,"left":0,"top":0,"primary":true}],"selected":""})",
       "invalid value: integer `-1`, expected u32"},
      {R"(HVMN{"monitors":[{"index":0,"width":1,"height":1,"left":2147483648,"top":0,"primary":true}],"selected":""})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"(HVMN{"monitors":[[0,1,1,0,0]],"selected":""})",
       "invalid length 5, expected struct MonitorInfo with 6 elements"},
      {R"(HVMN{"monitors":[[0,1,1,0,0,true,7]],"selected":""})",
       "invalid length 7, expected 6 elements in sequence"},
      {R"(HVMN{"monitors":{},"selected":""})", "invalid type: map, expected a sequence"},
      {R"(HVMN{"monitors":["0"],"selected":""})",
       "invalid type: string \"0\", expected struct MonitorInfo"},
      {R"(HVMN[[],"0",1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(HVMN[[]])", "invalid length 1, expected struct MonitorListMessage with 2 elements"},
      {R"(HVMN"all")", "invalid type: string \"all\", expected struct MonitorListMessage"},
      {R"(HVMN{"monitors":[],"selected":null})", "invalid type: null, expected a string"},
      {"HVMN", "monitör listesi değil"},
      {"HVMN ",
       "parse error at line 1, column 2: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"HVM", "monitör listesi değil"},
      {"HVMX{}", "monitör listesi değil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = decode_monitor_list_frame(text_bytes(c.message));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      // Must be an ASSERT: the next line reads error(), which is only valid when decoding failed.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(MonitorList, LimitsOnPeerInput) {
  // The rest of this message is valid and the nesting sits under an unknown key, so the refusal
  // shows that skipped values count toward the depth limit too.
  std::string deep = "HVMN{\"monitors\":[],\"selected\":\"0\",\"x\":" + std::string(150, '[') +
                     std::string(150, ']') + "}";
  EXPECT_FALSE(decode_monitor_list_frame(text_bytes(deep)).has_value());

  std::string many = "HVMN{\"monitors\":[";
  // The loop includes kMaxMonitors itself and so writes one entry more than allowed: indices 0 to
  // 64 make the 65 named in the error.
  for (std::size_t i = 0; i <= kMaxMonitors; ++i) {
    many += (i ? "," : "") + std::string("[") + std::to_string(i) + ",1,1,0,0,false]";
  }
  many += "],\"selected\":\"0\"}";
  EXPECT_EQ(decode_monitor_list_frame(text_bytes(many)).error(), "too many monitors: 65");
}

TEST(MonitorMutation, DecoderSurvivesMutatedMessages) {
  core::testing::Mutator mutator(0x5EED0002);
  // One seed uses the object form and the other the array form, so mutations reach both ways of
  // reading.
  const std::vector<std::uint8_t> seeds[] = {
      encode_monitor_list_frame({kTwo, "primary"}),
      text_bytes(R"(HVMN[[[0,1920,1080,0,0,true]],"all"])"),
  };
  for (int i = 0; i < 20000; ++i) {
    auto m = mutator.mutate(seeds[i % 2]);
    auto r = decode_monitor_list_frame(m);
    // A mutated message may be refused. If it reads, the monitor limit must hold and another round
    // trip must change nothing. The selector result is dropped because a mutated selector need not
    // match a monitor; the call only has to return.
    if (r) {
      EXPECT_LE(r->monitors.size(), kMaxMonitors);
      EXPECT_EQ(decode_monitor_list_frame(encode_monitor_list_frame(*r)), *r);
      (void)resolve_monitor_selector(r->monitors, r->selected);
    }
  }
}

}  // namespace
}  // namespace hv::screen_capture
