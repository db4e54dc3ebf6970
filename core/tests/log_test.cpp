/*
 * Tests logging from the choice of file down to the bytes on disk, plus the startup and
 * user-facing error texts. An event passes the level filter, is routed by its target to the
 * application, network or security file, and is written there as one JSON line, with a plain copy
 * on standard error. The logger is shared by the whole process, so the fixture resets it around
 * each test, and a test that sets it up again must reset it first. Rotation, file permissions and
 * refused links are checked on real files in a temporary directory.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace hv::core {
namespace {

namespace fs = std::filesystem;

// A prefix matches whole segments divided by "::", so "network::x" is routed but "networkish" and
// "network:" are not. Case does not matter for "security". Within hv_desktop and hv_core the
// second segment decides, and what matches nothing goes to the application file.
TEST(CoreLogClassify, TargetsRouteToTheirFile) {
  struct Case {
    const char* target;
    LogCategory expect;
  } cases[] = {
      {"security", LogCategory::Security},
      {"SECURITY", LogCategory::Security},
      {"Security::Audit", LogCategory::Security},
      {"securityx", LogCategory::App},
      {"security:x", LogCategory::App},
      {"network", LogCategory::Network},
      {"network::x", LogCategory::Network},
      {"network:", LogCategory::App},
      {"networkish", LogCategory::App},
      {"hv_authentication::identity", LogCategory::Security},
      {"hv_authentication::runtime", LogCategory::Security},
      {"hv_authentication::stream", LogCategory::Security},
      {"hv_core::identity", LogCategory::Security},
      {"hv_core::identityx", LogCategory::App},
      {"hv_desktop::relaybridge", LogCategory::Network},
      {"hv_desktop::stream", LogCategory::Network},
      {"hv_desktop::channel", LogCategory::Network},
      {"hv_desktop::directory", LogCategory::Network},
      {"hv_desktop::signal", LogCategory::Network},
      {"hv_relay::ws_sync", LogCategory::Network},
      {"hv_desktop::presence", LogCategory::Security},
      {"hv_core::user_error", LogCategory::Security},
      {"hv_desktop", LogCategory::App},
      {"hv_desktop::viewer", LogCategory::App},
      {"hv_core::logging", LogCategory::App},
      {"", LogCategory::App},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(classify_log_target(c.target), c.expect);
  }
}

class CoreLogFiles : public ::testing::Test {
 protected:
  // Resets here as well as in TearDown, so a logger installed elsewhere in the process cannot make
  // init_logging refuse.
  void SetUp() override {
    reset_logging_for_tests();
    // Process id and test name keep runs side by side out of each other's files. The folder is
    // removed, not created, since making it is part of what init_logging does.
    dir_ = fs::temp_directory_path() /
           ("hv-log-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // The logger is dropped before its folder is deleted, so nothing is still writing there.
    reset_logging_for_tests();
    fs::remove_all(dir_);
  }
  // A missing file yields no lines, the same as an empty one, so tests that care about existence
  // check it separately.
  std::vector<std::string> lines(const char* file) const {
    std::ifstream in(dir_ / file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  fs::path dir_;
};

TEST_F(CoreLogFiles, EventsLandInOneFileAsJsonLines) {
  // Takes the console copy out of the test output. A capture has to be ended before another can
  // begin.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(init_logging(dir_ / "logs", "velmarot", "info").has_value());
  log_info("security", "secret-free event", {{"count", 3}, {"ok", true}, {"ratio", 0.5}});
  log_warn("hv_desktop::signal", "net event");
  log_debug("hv_desktop", "filtered out");
  testing::internal::GetCapturedStderr();

  auto app = lines("logs/velmarot.log");
  // Just the start event: the security and network events have their own files, and the debug
  // event is below the "info" level.
  ASSERT_EQ(app.size(), 1u);
  auto first = parse_json(app[0]);
  ASSERT_TRUE(first.has_value());
  const JsonValue& fields = *first->find("fields");
  EXPECT_EQ(fields.find("message")->text(), "structured logging started");
  EXPECT_EQ(fields.find("phase")->text(), "36");
  // Position 0 is the message; the other fields follow in the order they were given.
  EXPECT_EQ(fields.members()[1].key, "app");

  auto sec = lines("logs/security.log");
  ASSERT_EQ(sec.size(), 1u);
  auto ev = parse_json(sec[0]);
  ASSERT_TRUE(ev.has_value());
  // Order is part of the format: timestamp, level, fields, target.
  ASSERT_EQ(ev->members().size(), 4u);
  EXPECT_EQ(ev->members()[0].key, "timestamp");
  EXPECT_EQ(ev->members()[1].value.text(), "INFO");
  EXPECT_EQ(ev->members()[3].value.text(), "security");
  const std::string& ts = ev->members()[0].value.text();
  // Ten characters of date, the T, eight of time, the point, six digits of fraction and the Z make
  // 27.
  ASSERT_EQ(ts.size(), 27u);
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts[19], '.');
  EXPECT_EQ(ts.back(), 'Z');
  // Cut from "fields" on, because the timestamp before it changes with each run. The last brace
  // closes the whole event.
  EXPECT_EQ(
      sec[0].substr(sec[0].find("\"fields\"")),
      R"("fields":{"message":"secret-free event","count":3,"ok":true,"ratio":0.5},"target":"security"})");
  EXPECT_EQ(lines("logs/network.log").size(), 1u);
}

// The start event passes through the same filter, so "warn" hides it. An unreadable setting
// behaves like "info". In "hv_desktop=debug,warn" the target has its own level and the bare word
// covers the rest, so the hv_desktop debug event stays while the hv_core info event is dropped.
TEST_F(CoreLogFiles, LevelSettings) {
  struct Case {
    const char* setting;
    bool first_event, info, debug;
  } cases[] = {
      {"info", true, true, false},  {"warn", false, false, false},
      {"debug", true, true, true},  {"nonsense words", true, true, false},
      {"off", false, false, false}, {"hv_desktop=debug,warn", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // Each row installs a logger anew, which is refused while the previous one is in place.
    reset_logging_for_tests();
    fs::remove_all(dir_);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(init_logging(dir_, "velmarot", c.setting).has_value());
    log_info("hv_core::paths", "info event");
    log_debug("hv_desktop::viewer", "debug event");
    testing::internal::GetCapturedStderr();
    std::string all;
    // Both targets used above route to the application file, so reading that one is enough.
    for (auto& l : lines("velmarot.log")) all += l;
    EXPECT_EQ(all.find("structured logging started") != std::string::npos, c.first_event);
    EXPECT_EQ(all.find("info event") != std::string::npos, c.info);
    EXPECT_EQ(all.find("debug event") != std::string::npos, c.debug);
  }
}

TEST_F(CoreLogFiles, SecondRunAppendsAndSecondInstallIsRefused) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(init_logging(dir_, "velmarot", "info").has_value());
  log_info("hv_desktop", "run one");
  // The refusal must leave the running logger alone and write nothing, which the count of three
  // lines below confirms.
  auto again = init_logging(dir_, "velmarot", "info");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), StartupError::Kind::Logging);
  reset_logging_for_tests();
  ASSERT_TRUE(init_logging(dir_, "velmarot", "info").has_value());
  testing::internal::GetCapturedStderr();
  auto l = lines("velmarot.log");
  // Start event, "run one", and the start event of the second set-up, added after the old content.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_NE(l[1].find("run one"), std::string::npos);
  EXPECT_NE(l[2].find("structured logging started"), std::string::npos);
}

TEST_F(CoreLogFiles, FullFilesRotateAndOnlyTheNewestOldOnesStay) {
  testing::internal::CaptureStderr();
  // Small enough that 200 events overflow the three files that may exist, so the oldest lines have
  // to be dropped.
  constexpr std::uint64_t kCap = 2048;
  ASSERT_TRUE(init_logging(dir_, "velmarot", "info", {.max_bytes = kCap, .keep = 2}));
  for (int i = 0; i < 200; ++i) log_info("hv_desktop", "line " + std::to_string(i));
  reset_logging_for_tests();
  testing::internal::GetCapturedStderr();

  for (const char* file : {"velmarot.log", "velmarot.log.1", "velmarot.log.2"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(fs::exists(dir_ / file));
    // The cap is a hard limit: a line that would cross it goes into a fresh file instead of being
    // split or written past the end.
    EXPECT_LE(fs::file_size(dir_ / file), kCap);
    for (const auto& l : lines(file)) EXPECT_TRUE(parse_json(l).has_value()) << l;
  }
  EXPECT_FALSE(fs::exists(dir_ / "velmarot.log.3"));
  // Nothing is lost between the kept files: the newest lines follow one another.
  const auto older = lines("velmarot.log.1");
  const auto newest = lines("velmarot.log");
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(newest.empty());
  EXPECT_NE(newest.back().find("line 199"), std::string::npos);
  // Skips the five characters of "line " and reads the number; stoi stops at the quote that
  // follows it.
  auto number = [](const std::string& l) {
    auto at = l.find("line ");
    return std::stoi(l.substr(at + 5));
  };
  // The lines on both sides of a rotation must be neighbours, so none was lost or written twice
  // while the files changed names.
  EXPECT_EQ(number(older.back()) + 1, number(newest.front()));
}

TEST_F(CoreLogFiles, UnopenableFileFailsWholeSetUp) {
  // A folder under the log file's name cannot be opened for writing.
  fs::create_directories(dir_ / "network.log");
  auto r = init_logging(dir_, "velmarot", "info");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StartupError::Kind::LogDirectory);
  EXPECT_EQ(r.error().path(), dir_ / "network.log");
  // Only the beginning is compared, as the system's own message follows.
  EXPECT_TRUE(
      r.error().display().starts_with("log directory " + (dir_ / "network.log").string() + ": "));
  // Failed set-up installs no logger, so this event goes nowhere.
  log_error("hv_desktop", "nowhere");
  // The application file had been created before the network file failed, but it is still empty:
  // the start event waits until the files are open. file_size would throw if the file were
  // missing.
  EXPECT_EQ(fs::file_size(dir_ / "velmarot.log"), 0u);
}

TEST_F(CoreLogFiles, FilesArePrivateAndNeverFollowALink) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(init_logging(dir_, "velmarot", "info").has_value());
  testing::internal::GetCapturedStderr();
  for (const char* name : {"velmarot.log", "network.log", "security.log"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::status(dir_ / name).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }

  // A link planted in place of a log file refuses the set-up and leaves its target alone.
  reset_logging_for_tests();
  const fs::path victim = dir_ / "elsewhere.txt";
  // The temporary stream closes at the end of the statement, so the 8 bytes are on disk before
  // anything else happens.
  std::ofstream(victim) << "keep me\n";
  // The name has to be free, because create_symlink does not replace an existing file.
  fs::remove(dir_ / "security.log");
  fs::create_symlink(victim, dir_ / "security.log");
  auto r = init_logging(dir_, "velmarot", "info");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StartupError::Kind::LogDirectory);
  EXPECT_EQ(r.error().path(), dir_ / "security.log");
  log_error("security", "must not land anywhere");
  // Neither the set-up nor the event may have shortened or extended the file behind the link.
  EXPECT_EQ(fs::file_size(victim), 8u);
}

TEST_F(CoreLogFiles, RotatesAtTheCapKeepingThreeOldFiles) {
  testing::internal::CaptureStderr();
  // At 600 bytes a file holds only a few events, so 60 of them force many rotations.
  ASSERT_TRUE(init_logging(dir_, "velmarot", "info", LogRotation{600, 3}).has_value());
  constexpr int kEvents = 60;
  for (int i = 0; i < kEvents; ++i) log_info("hv_desktop", "numbered", {{"n", i}});
  testing::internal::GetCapturedStderr();

  EXPECT_FALSE(fs::exists(dir_ / "velmarot.log.4"));
  // Oldest first, the kept lines are one unbroken run ending with the last event.
  std::vector<std::int64_t> numbers;
  // A higher suffix means an older file, so this order reads the events from oldest to newest.
  for (const char* name : {"velmarot.log.3", "velmarot.log.2", "velmarot.log.1", "velmarot.log"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(dir_ / name));
    EXPECT_LE(fs::file_size(dir_ / name), 600u);
    // Checked on the rotated files too, so a rotation must not loosen the permissions.
    EXPECT_EQ(fs::status(dir_ / name).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& line : lines(name)) {
      auto v = parse_json(line);
      ASSERT_TRUE(v.has_value()) << line;
      const JsonValue* n = v->find("fields")->find("n");
      // The start event has no "n"; it is skipped if it is still in one of the kept files.
      if (n) numbers.push_back(json_int<std::int64_t>(*n).value());
    }
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kEvents - 1);
  // The run may begin at any number, since older events were dropped, but from there on it has no
  // gap and no repeat.
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  // Files that never reached the cap are not rotated.
  EXPECT_FALSE(fs::exists(dir_ / "network.log.1"));
}

TEST_F(CoreLogFiles, ThreadsNeverInterleaveLines) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(init_logging(dir_, "velmarot", "info").has_value());
  // Long enough that a line written in several pieces would very likely be torn apart by the other
  // threads.
  const std::string payload(3000, 'x');
  {
    // The inner block ends the vector's life, which joins the threads before the capture and the
    // file are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i)
          log_info("hv_desktop", "line", {{"thread", t}, {"payload", payload}});
      });
  }
  testing::internal::GetCapturedStderr();
  auto l = lines("velmarot.log");
  // One start event plus 8 × 200. The payloads alone come to 4.8 MB, so the default rotation cap
  // must lie above that for the lines to stay in one file.
  ASSERT_EQ(l.size(), 1u + 8 * 200);
  for (std::size_t i = 1; i < l.size(); ++i) ASSERT_TRUE(parse_json(l[i]).has_value()) << i;
}

// Colours need both a terminal and no objection: a non-empty NO_COLOR turns them off, while an
// empty one counts as unset.
TEST(CoreLogConsole, ColoursOnlyOnATerminalWithoutNoColor) {
  struct Case {
    const char* no_color;  // nullptr: unset
    bool terminal;
    bool colours;
  } cases[] = {{nullptr, true, true},   {"", true, true},   {"1", true, false},
               {nullptr, false, false}, {"", false, false}, {"1", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_color ? c.no_color : "(unset)") +
                 (c.terminal ? " terminal" : " file"));
    EXPECT_EQ(console_colours(c.no_color, c.terminal), c.colours);
  }
}

// Standard error captured into a file is no terminal: the copy there is plain text.
TEST_F(CoreLogFiles, ConsoleCopyToAFileHasNoEscapes) {
  ::unsetenv("NO_COLOR");
  // With NO_COLOR removed just before, the missing colours below can come only from standard error
  // being a file.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(init_logging(dir_, "velmarot", "info").has_value());
  log_info("hv_desktop", "console line", {{"k", "v"}});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("console line"), std::string::npos);
  EXPECT_NE(err.find("k=v"), std::string::npos);
  // The escape character starts a terminal colour sequence, so its absence means plain text.
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

// The cause goes to the security file as an error event, while the caller gets back just the text
// meant for the user, unchanged.
TEST_F(CoreLogFiles, MapUserErrorLogsCauseAndReturnsText) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(init_logging(dir_, "velmarot", "info").has_value());
  auto user = map_user_error(logged_error(std::make_error_code(std::errc::permission_denied)),
                             "Güncelleme doğrulanamadı veya uygulanamadı.");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(user.text, "Güncelleme doğrulanamadı veya uygulanamadı.");
  auto sec = lines("security.log");
  ASSERT_EQ(sec.size(), 1u);
  auto ev = parse_json(sec[0]);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->find("level")->text(), "ERROR");
  const JsonValue& f = *ev->find("fields");
  EXPECT_EQ(f.find("message")->text(), "user-facing error mapped");
  EXPECT_EQ(f.members()[1].key, "error");
  EXPECT_EQ(f.members()[2].key, "detail");

  // A new folder and a new logger, so the empty security file below cannot be confused with the
  // one written above.
  reset_logging_for_tests();
  fs::remove_all(dir_);
  ASSERT_TRUE(init_logging(dir_, "velmarot", "off").has_value());
  // The returned text does not depend on whether the event was logged.
  EXPECT_EQ(map_user_error({"e", "d"}, "x").text, "x");
  EXPECT_EQ(fs::file_size(dir_ / "security.log"), 0u);
}

// The detail names category, number, kind and message, while the display form is the message
// alone. A code without a kind of its own, such as bad_message, is reported as "Uncategorized".
TEST(CoreStartupError, SystemErrorDetailNamesCodeKindAndMessage) {
  struct Case {
    std::errc code;
    const char* kind;
  } cases[] = {{std::errc::permission_denied, "PermissionDenied"},
               {std::errc::no_such_file_or_directory, "NotFound"},
               {std::errc::too_many_symbolic_link_levels, "FilesystemLoop"},
               {std::errc::bad_message, "Uncategorized"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto ec = std::make_error_code(c.code);
    const LoggedError e = logged_error(ec);
    EXPECT_EQ(e.display, ec.message());
    EXPECT_EQ(e.detail, "system error generic:" + std::to_string(ec.value()) + ", kind " + c.kind +
                            " (" + ec.message() + ")");
  }
  // The same condition from the system category keeps its kind and differs only in the category
  // name, so the kind does not depend on where the code came from.
  EXPECT_EQ(logged_error(std::error_code(EACCES, std::system_category())).detail,
            "system error system:" + std::to_string(EACCES) + ", kind PermissionDenied (" +
                std::strerror(EACCES) + ")");
}

// Each display form is a label, a colon and the text; the log directory form also puts the path
// into the label. The fatal text is a fixed lead-in followed by that display form.
TEST(CoreStartupError, DisplayForms) {
  EXPECT_EQ(fatal_startup_text(StartupError::config("Uygulama veri dizini belirlenemedi")),
            "uygulama başlatılamadı: config: Uygulama veri dizini belirlenemedi");
  EXPECT_EQ(StartupError::log_directory("/x/data", "Permission denied").display(),
            "log directory /x/data: Permission denied");
  EXPECT_EQ(StartupError::branding("b").display(), "branding: b");
  EXPECT_EQ(StartupError::logging("l").display(), "logging: l");
  EXPECT_EQ(StartupError::identity("i").display(), "identity: i");
  EXPECT_EQ(StartupError::viewer("v").display(), "viewer: v");
}

}  // namespace
}  // namespace hv::core
