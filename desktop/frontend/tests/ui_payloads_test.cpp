/*
 * Pins the JSON text of the front end's payload records and checks that a directory listing can be
 * read back. The golden table passes each value through `payload_text` and compares whole strings,
 * so field names, field order, nulls and number formats are all fixed at once. The reading tests
 * go the other way through `core::parse_record`: first with input that must be accepted, then with
 * input that must be refused with a particular error.
 */
#include "desktop/frontend/ui_payloads.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "testing/record_cases.hpp"

namespace hv::desktop {
namespace {

using core::testing::ReadCase;

// An unset optional is written as an explicit null and not left out, so a reader finds the same
// keys in every record of a type. Renaming or reordering a field breaks the matching row.
TEST(UiPayloads, GoldenBytes) {
  // The startup, CPU, latency, bitrate, ping and packet-loss values are left unset on purpose; the
  // golden text shows them as null.
  PerfSnapshot perf;
  perf.mode = "session";
  perf.uptime_ms = 1234;
  perf.ram_working_set_mb = 12.5;
  // A whole number held in a double keeps its fraction when written: 3.0 and not 3.
  perf.ram_private_mb = 3.0;
  perf.poll_interval_secs = 1;
  perf.fps = 30;
  perf.budgets = {3, 5, 1};

  PerfSnapshot sampled = perf;
  sampled.startup_ms = 800;
  // A float must be written with its own shortest digits, 0.1. Widened to double first, it would
  // come out as 0.10000000149011612.
  sampled.cpu_percent = 0.1f;
  // JSON has no form for NaN, so the writer puts null in its place.
  sampled.ram_private_mb = std::numeric_limits<double>::quiet_NaN();

  // One file and one directory, so both values of `isDir` and a zero size and time appear in the
  // nested list.
  DirListing listing{
      "req",
      "/home/u",
      "/home",
      {{"a.txt", "/home/u/a.txt", false, 10, 1700000000000}, {"d", "/home/u/d", true, 0, 0}},
      true,
      std::nullopt};

  // Several rows sit on limits. 1 << 64 is 18446744073709551616, one more than a 64-bit integer
  // holds, so that start time must be written at 128-bit width. The transfer size
  // 18446744073709551615 is the largest 64-bit value and would lose digits if it passed through a
  // double. Other rows check negative monitor offsets, empty lists, a tab escaped as \t, and
  // markup and quotes in chat text left as they are.
  struct Case {
    std::string written;
    const char* golden;
  } cases[] = {
      {payload_text(UnattendedNotice{"s1", "Ofis", static_cast<core::uint128>(1) << 64}),
       R"({"sessionId":"s1","label":"Ofis","startedUnixMs":18446744073709551616,"unattended":true})"},
      {payload_text(std::optional<UnattendedNotice>{}), "null"},
      {payload_text(UnattendedStatus{true, "admin", false, true}),
       R"({"enabled":true,"username":"admin","autostart":false,"lockedOut":true})"},
      {payload_text(ElevationStatus{true, false}), R"({"supported":true,"elevated":false})"},
      {payload_text(DirectoryStatus{"unconfigured"}), R"({"state":"unconfigured"})"},
      {payload_text(StreamStats{1920, 1080, 30, 12, 4500, 40, 0, "excellent", 70}),
       R"({"width":1920,"height":1080,"fps":30,"pingMs":12,"bitrateKbps":4500,"latencyMs":40,"packetLossPct":0,"connectionQuality":"excellent","encodeQuality":70})"},
      {payload_text(RemoteMonitors{
           {{0, 1920, 1080, 0, 0, true}, {1, 1280, 1024, -1280, -10, false}}, "all"}),
       R"({"monitors":[{"index":0,"width":1920,"height":1080,"left":0,"top":0,"primary":true},{"index":1,"width":1280,"height":1024,"left":-1280,"top":-10,"primary":false}],"selected":"all"})"},
      {payload_text(RemoteMonitors{{}, "primary"}), R"({"monitors":[],"selected":"primary"})"},
      {payload_text(PathsInfo{"embedded:config/app.toml", "embedded:config/branding.json", "/l",
                              "/d", "tr", "dark"}),
       R"({"configSource":"embedded:config/app.toml","brandingSource":"embedded:config/branding.json","logDirectory":"/l","dataDirectory":"/d","locale":"tr","theme":"dark"})"},
      {payload_text(perf),
       R"({"mode":"session","startupMs":null,"uptimeMs":1234,"cpuPercent":null,"ramWorkingSetMb":12.5,"ramPrivateMb":3.0,"pollIntervalSecs":1,"fps":30,"latencyMs":null,"bitrateKbps":null,"pingMs":null,"packetLossPct":null,"budgets":{"maxFrameQueueHint":3,"idlePollSecs":5,"sessionPollSecs":1}})"},
      {payload_text(sampled),
       R"({"mode":"session","startupMs":800,"uptimeMs":1234,"cpuPercent":0.1,"ramWorkingSetMb":12.5,"ramPrivateMb":null,"pollIntervalSecs":1,"fps":30,"latencyMs":null,"bitrateKbps":null,"pingMs":null,"packetLossPct":null,"budgets":{"maxFrameQueueHint":3,"idlePollSecs":5,"sessionPollSecs":1}})"},
      {payload_text(listing),
       R"({"requestId":"req","path":"/home/u","parent":"/home","entries":[{"name":"a.txt","path":"/home/u/a.txt","isDir":false,"size":10,"modifiedMs":1700000000000},{"name":"d","path":"/home/u/d","isDir":true,"size":0,"modifiedMs":0}],"truncated":true,"error":null})"},
      {payload_text(DirListing{"", "", std::nullopt, {}, false, "Bulunamadı."}),
       R"({"requestId":"","path":"","parent":null,"entries":[],"truncated":false,"error":"Bulunamadı."})"},
      {payload_text(
           std::vector<TransferRecord>{{"t1", "a.bin", 18446744073709551615ull, 5, "outgoing",
                                        "sending", 100, 7, std::nullopt, "x", true}}),
       R"([{"transferId":"t1","name":"a.bin","size":18446744073709551615,"bytesDone":5,"direction":"outgoing","status":"sending","speedBps":100,"etaSecs":7,"path":null,"error":"x","byRemote":true,"clipboard":false}])"},
      {payload_text(std::vector<TransferRecord>{}), "[]"},
      {payload_text(UpdateProgress{"download", 10, 20}),
       R"({"stage":"download","done":10,"total":20})"},
      {payload_text(ClipboardShareEvent{"in", "applied", "mer\thaba", 7, std::nullopt}),
       R"({"direction":"in","status":"applied","preview":"mer\thaba","chars":7,"error":null})"},
      {payload_text(
           UpdateStatus{false, "0.1.0", std::nullopt, "stable", std::nullopt, false, "güncel"}),
       R"({"updateAvailable":false,"currentVersion":"0.1.0","latestVersion":null,"channel":"stable","packageKind":null,"verified":false,"detail":"güncel"})"},
      {payload_text(UpdateInfo{true, "0.1.0", "0.2.0", "n", "2024-01-01", false}),
       R"({"available":true,"current":"0.1.0","latest":"0.2.0","notes":"n","published":"2024-01-01","installed":false})"},
      {payload_text(InstallCommand{"msi", "msiexec", {"/i", "a b.msi"}, "C:/a b.msi", ""}),
       R"({"kind":"msi","command":"msiexec","args":["/i","a b.msi"],"packagePath":"C:/a b.msi","note":""})"},
      {payload_text(ChatEntry{"m1", "s1", "viewer", "<b>'hi'</b>", 1, "sent", std::nullopt}),
       R"({"messageId":"m1","sessionId":"s1","sender":"viewer","text":"<b>'hi'</b>","timestampUnixMs":1,"status":"sent","error":null})"},
      {payload_text(ChatTyping{true}), R"({"active":true})"},
      {payload_text(code_map_to_json({{"123456789", "online"}, {"987654321", "unknown"}})),
       R"({"123456789":"online","987654321":"unknown"})"},
      {payload_text(session_ended_payload("expired")), R"({"reason":"expired"})"},
      {payload_text(unattended_result_payload(false)), R"({"ok":false})"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the golden text serves to identify the one that failed.
    SCOPED_TRACE(c.golden);
    EXPECT_EQ(c.written, c.golden);
  }
}

TEST(UiPayloads, BuiltInBrandingPayload) {
  // Without an override the built-in branding is loaded, so a change to any of its names or
  // colours needs the same change in the text below.
  auto loaded = core::load_branding(std::nullopt);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(
      payload_text(BrandingPayload{loaded->branding, loaded->source}),
      R"({"branding":{"appName":"Velmarot","shortName":"Velmarot","viewerName":"Velmarot",)"
      R"("company":"Velmarot","clientWindowTitle":"Velmarot","viewerWindowTitle":"Velmarot",)"
      R"("unifiedWindowTitle":"Velmarot - %100 Yerli Yazılım","logoText":"V","colors":{)"
      R"("primary":"#1A73FF","primaryHover":"#0057FF","accent":"#2FD8FF","success":"#2BE3A0",)"
      R"("warning":"#FFB547","danger":"#FF4D6D","light":{"bg":"#EEF3FB","surface":"#FFFFFF",)"
      R"("surfaceAlt":"#E6EEFA","text":"#0E1153","muted":"#4E6285","border":"#C9D7EE"},)"
      R"("dark":{"bg":"#050B1E","surface":"#0A1838","surfaceAlt":"#0D1F47","text":"#F2F7FF",)"
      R"("muted":"#9DB3D6","border":"#1C3A73"}}},"source":"embedded:config/branding.json"})");
}

TEST(UiPayloads, DirListingReadsBack) {
  DirListing listing{"r", "/p", std::nullopt, {{"n", "/p/n", false, 1, 2}}, false, std::nullopt};
  // The unset parent and error are written as null here, so comparing the whole record also shows
  // that null reads back as unset.
  auto back = core::parse_record<DirListing>(payload_text(listing));
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, listing);
  // Leaves out `parent` and `error` altogether: for an optional field a missing key must read the
  // same as null, while a missing required field is refused, as the next test shows.
  auto absent = core::parse_record<DirListing>(
      R"({"requestId":"r","path":"/p","entries":[],"truncated":false})");
  ASSERT_TRUE(absent.has_value()) << absent.error().text;
  EXPECT_FALSE(absent->parent.has_value());
  EXPECT_FALSE(absent->error.has_value());
}

TEST(UiPayloads, DirListingRefusals) {
  // A complete, valid entry. It is used where the listing around it is at fault, so that the entry
  // cannot be what gets refused.
  const std::string entry = R"({"name":"n","path":"p","isDir":false,"size":1,"modifiedMs":2})";
  // Wraps the given entry text in an otherwise valid listing, so that a refusal comes from the
  // entry alone.
  auto listing = [](const std::string& entries) {
    return R"({"requestId":"r","path":"/p","entries":[)" + entries + R"(],"truncated":false})";
  };
  // Each row pairs a text with the error it must give. Sizes are tried on both sides of the range:
  // -1 is below zero, and 18446744073709551616 is one above the 64-bit maximum. 1.0 is refused
  // although its value is whole, because it is written as a floating-point number. A repeated key
  // is an error too, so neither of its two values silently wins. The last row has all its required
  // fields, which leaves the nesting depth as the reason for refusal.
  const ReadCase cases[] = {
      {listing(R"({"name":"n","path":"p","isDir":false,"size":1})"), "missing field `modifiedMs`"},
      {listing(R"({"name":"n","path":"p","isDir":false,"size":-1,"modifiedMs":2})"),
       "invalid value: integer `-1`, expected u64"},
      {listing(
           R"({"name":"n","path":"p","isDir":false,"size":18446744073709551616,"modifiedMs":2})"),
       "expected u64"},
      {listing(R"({"name":"n","path":"p","isDir":false,"size":1.0,"modifiedMs":2})"),
       "invalid type: floating point `1.0`"},
      {listing(R"({"name":"n","path":"p","isDir":"no","size":1,"modifiedMs":2})"),
       "invalid type: string \"no\""},
      {R"({"requestId":"r","path":"/p","entries":null,"truncated":false})", "invalid type: null"},
      {R"({"requestId":"r","path":"/p","entries":[],"truncated":false,"truncated":true})",
       "duplicate field `truncated`"},
      {R"({"requestId":"r","path":"/p","entries":[]})", "missing field `truncated`"},
      {listing(entry) + "]", "syntax error"},
      {core::testing::nested_unknown(
           R"("requestId":"r","path":"/p","entries":[],"truncated":false)", 127),
       "recursion limit"},
  };
  // The lambda fixes the record type, so that the shared helper can run the cases without knowing
  // about listings.
  core::testing::expect_reads([](std::string_view t) { return core::parse_record<DirListing>(t); },
                              cases);
}

}  // namespace
}  // namespace hv::desktop
