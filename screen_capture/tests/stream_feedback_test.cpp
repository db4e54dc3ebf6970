/*
 * Pins down the JSON form of StreamFeedback in both directions. One test fixes the exact text the
 * writer produces and reads it back to an equal record; the other feeds a table of damaged texts
 * to parse_stream_feedback, each with the error text expected for it.
 */
#include "screen_capture/stream_feedback.hpp"

#include <gtest/gtest.h>

#include "core/tests/record_cases.hpp"

namespace hv::screen_capture {
namespace {

using core::testing::ReadCase;

TEST(StreamFeedbackRecords, WritesAndReadsBack) {
  // The first two values are the largest that 64 and 32 unsigned bits hold. A reader that went
  // through double would fail here, since 18446744073709551615 has no exact double.
  StreamFeedback f{18446744073709551615ull, 4294967295u, 30, 2, 7};
  const std::string golden =
      R"({"lastSeq":18446744073709551615,"latencyMs":4294967295,"viewerFps":30,"backlog":2,"decodeMs":7})";
  EXPECT_EQ(stream_feedback_to_json(f), golden);
  // Whitespace after the closing brace is accepted, whereas the `}x` case below is a syntax error.
  auto back = parse_stream_feedback(golden + " \n");
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, f);
}

TEST(StreamFeedbackRecords, Refusals) {
  // Three valid fields without braces, so that a case fails through its own head. The duplicate
  // case writes decodeMs itself and meets it again here.
  const std::string rest = R"("viewerFps":1,"backlog":2,"decodeMs":3)";
  const ReadCase cases[] = {
      {R"({"lastSeq":1,"latencyMs":4294967296,)" + rest + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"lastSeq":18446744073709551616,"latencyMs":1,)" + rest + "}",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"lastSeq":-1,"latencyMs":1,)" + rest + "}", "invalid value: integer `-1`"},
      {R"({"lastSeq":1.0,"latencyMs":1,)" + rest + "}", "invalid type: floating point `1.0`"},
      {R"({"lastSeq":1e2,"latencyMs":1,)" + rest + "}", "invalid type: floating point `1e2`"},
      {R"({"lastSeq":"5","latencyMs":1,)" + rest + "}", "invalid type: string \"5\""},
      {R"({"lastSeq":-0,"latencyMs":1,)" + rest + "}", "invalid type: floating point `-0`"},
      {R"({"lastSeq":1,)" + rest + "}", "missing field `latencyMs`"},
      {R"({"latencyMs":1,)" + rest + "}", "missing field `lastSeq`"},
      {R"({"lastSeq":1,"latencyMs":1,"decodeMs":3,)" + rest + "}", "duplicate field `decodeMs`"},
      {R"({"lastSeq":1,"latencyMs":1,)" + rest + "}x", "syntax error"},
      {R"({"lastSeq":1,"latencyMs":1,)" + rest, "syntax error"},
      {"null", "expected struct StreamFeedback"},
      {core::testing::nested_unknown(R"("lastSeq":1,"latencyMs":1,)" + rest, 127),
       "recursion limit"},
  };
  core::testing::expect_reads(parse_stream_feedback, cases);
}

}  // namespace
}  // namespace hv::screen_capture
