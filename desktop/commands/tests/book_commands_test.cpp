/*
 * Runs the address book, thumbnail and operator state commands through a real registry with JSON
 * payloads, then checks the answers, the emitted events and the files left on disk. The fixture
 * joins one application to a temporary data folder and a fake data protector, so tests share no
 * book. Where commands alone cannot bring about a situation, such as an open session or a poisoned
 * lock, a test changes the shared state directly and lets go of the lock before it runs a command.
 */
#include <gtest/gtest.h>

#include "core/hex.hpp"
#include "desktop/book/session_thumbs.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "platform/fake/fake_data_protector.hpp"
#include "shell/bridge.hpp"
#include "testing/command_call.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

using core::test_support::read_file;
using core::test_support::TempDir;
using hv::testing::call_command;

// Used by the wiring test alone. A new book command is covered there only once its name is added
// here.
constexpr std::string_view kBookCommands[] = {
    "get_viewer_state",    "save_operator_profile", "save_favorite",      "toggle_favorite",
    "remove_viewer_entry", "save_session_thumb",    "get_session_thumbs",
};

// An application whose data folder is a fresh temporary one.
class BookCommandsTest : public ::testing::Test {
 protected:
  // The guard lives to the end of the constructor, so the commands are registered while the
  // operator state is locked. Registration must therefore not need that lock.
  BookCommandsTest() {
    auto viewer = lock_viewer_state(app_.s());
    (*viewer)->protector = std::make_shared<platform::FakeDataProtector>();
    register_commands(registry_, app_.handle());
  }

  shell::CommandResult run(std::string_view name, std::string_view payload) {
    return call_command(registry_, name, payload);
  }
  // Gives the `viewer-status` events recorded since the application was made, oldest first, so
  // callers compare running totals and not the events of one call.
  std::vector<RecordingEventEmitter::Event> viewer_events() {
    std::vector<RecordingEventEmitter::Event> out;
    for (auto& e : app_.events->events()) {
      if (e.name == "viewer-status") out.push_back(e);
    }
    return out;
  }
  // The result of `thumb_path` is dereferenced unchecked, so `code` has to be one that it accepts.
  std::filesystem::path thumb(std::string_view code) { return *thumb_path(dir_.path(), code); }

  // Declaration order matters: `app_` is built from the folder's path, and since members are
  // destroyed in reverse, the folder outlives the application and the registry.
  TempDir dir_;
  testing::TestApp app_{core::AppKind::Velmarot, nullptr, nullptr, dir_.path()};
  shell::CommandRegistry registry_;
};

// A mistyped code is the user's typo, told to the user: no security event, only an
// ordinary line in the program's log, and nothing asked of the server or recorded.
TEST_F(BookCommandsTest, AMistypedCodeIsToldToTheUserAndIsNoSecurityEvent) {
  const testing_support::LogCapture logs;
  ASSERT_TRUE(logs.ok());
  // The cases lie on both sides of the nine digits a device code has: 8 and 10 digits are refused,
  // as are blanks, letters and an empty text.
  for (const char* typed : {"", "   ", "12", "12345678", "1234567890", "abc def gh"}) {
    SCOPED_TRACE(std::string("typed \"") + typed + "\"");
    auto answer = run("connect_to_device", core::write_json(core::JsonValue::object().set(
                                               "targetId", core::JsonValue::string(typed))));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Bağlantı kodu geçersiz.");
  }
  EXPECT_EQ(logs.lines_in("security.log"), std::vector<std::string>{});
  // One INFO line is expected for each text typed above, so the 6 has to change along with that
  // list.
  EXPECT_EQ(logs.levels("hv_desktop::viewer", "typed code is not a device code"),
            std::vector<std::string>(6, "INFO"));
  EXPECT_TRUE(viewer_events().empty());
  EXPECT_TRUE(lock_viewer_state(app_.s()).value()->book.entries.empty());
}

TEST_F(BookCommandsTest, EveryBookCommandIsWired) {
  for (auto name : kBookCommands) {
    SCOPED_TRACE(name);
    auto info = find_command(name);
    ASSERT_TRUE(info.has_value());
    // The table's `wired` flag and the registry are asked separately, because a command has to be
    // both marked as wired and given a handler.
    EXPECT_TRUE(info->wired);
    EXPECT_TRUE(registry_.find(name).has_value());
  }
}

TEST_F(BookCommandsTest, ChangingCommandsEmitAndAnswerTheSameSnapshotWithDefaultCapture) {
  {
    // A choice unlike the defaults is stored first, so that "automatic" and "primary" in the
    // answers below cannot simply be the stored values. The block frees the lock before the
    // commands run.
    auto settings = app_.s().session.capture_settings->lock();
    (*settings)->resolution = screen_capture::CaptureResolution::P720;
    (*settings)->fps = screen_capture::CaptureFps::F30;
    (*settings)->monitor = "2";
  }
  const struct {
    const char* command;
    const char* payload;
  } calls[] = {
      {"save_operator_profile", R"({"username":"op","deviceName":"pc","password":"sır-123"})"},
      {"save_favorite", R"({"targetId":"123 456 789","name":"Ofis"})"},
      {"toggle_favorite", R"({"targetId":"987654321"})"},
      {"remove_viewer_entry", R"({"targetId":"987-654-321"})"},
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(calls[i].command);
    auto answer = run(calls[i].command, calls[i].payload);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->find("status")->text(), "idle");
    EXPECT_EQ(answer->find("captureResolution")->text(), "automatic");
    EXPECT_EQ(answer->find("captureMonitor")->text(), "primary");
    auto events = viewer_events();
    // Each changing command emits exactly once, so the total after call `i` is `i + 1`: three
    // events after `toggle_favorite`, the third call.
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_EQ(events.back().payload, core::write_json(*answer));
  }
  auto book = parse_viewer_book(read_file(dir_ / "viewer-book.json"));
  ASSERT_TRUE(book.has_value());
  // Saving adds 123456789 and toggling adds 987654321, which the removal takes out again although
  // it is written with dashes. One entry is left, the one named "Ofis".
  ASSERT_EQ(book->entries.size(), 1u);
  EXPECT_EQ(book->entries[0].name, "Ofis");
  EXPECT_EQ(book->username, "op");
  // The file is searched as raw text, so the password would be found wherever in the record it had
  // been written unprotected.
  EXPECT_EQ(read_file(dir_ / "viewer-book.json").find("sır-123"), std::string::npos);

  // Reading the state emits nothing and reports the real capture choice.
  auto state = run("get_viewer_state", "{}");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->find("status")->text(), "idle");
  EXPECT_TRUE(state->find("hasPassword")->as_bool());
  EXPECT_EQ(state->find("captureResolution")->text(), "720p");
  EXPECT_EQ(state->find("captureFps")->text(), "30");
  EXPECT_EQ(state->find("captureMonitor")->text(), "2");
  // Still the four events of the changing commands; reading the state has added none.
  EXPECT_EQ(viewer_events().size(), std::size(calls));

  // A session id alone makes the state read as an open session, so no connection has to be set up.
  lock_viewer_state(app_.s()).value()->session_id = "sid";
  EXPECT_EQ(run("get_viewer_state", "{}")->find("status")->text(), "sessionOpen");
  // The changing commands still answer idle during a session.
  EXPECT_EQ(run("toggle_favorite", R"({"targetId":"123456789"})")->find("status")->text(), "idle");
}

TEST_F(BookCommandsTest, FailuresAnswerTheirUserTextAndEmitNothing) {
  // 123456789 is in the book, 555555555 is not.
  DeviceEntry entry;
  entry.display_id = "123456789";
  // The entry is put straight into the book, since saving it by command would emit an event and
  // spoil the check for none at the end.
  lock_viewer_state(app_.s()).value()->book.entries.push_back(entry);
  const struct {
    const char* command;
    const char* payload;
    const char* error;  // the whole text, or a part of an argument refusal
    bool whole;
  } cases[] = {
      {"save_favorite", R"({"targetId":"012345678","name":"x"})", "Bağlantı kodu geçersiz.", true},
      {"toggle_favorite", R"({"targetId":"12345678"})", "Bağlantı kodu geçersiz.", true},
      {"remove_viewer_entry", R"({"targetId":"987654321"})", "Kayıt bulunamadı.", true},
      {"save_favorite", R"({"targetId":"123456789"})", "`name`", false},
      {"save_operator_profile", R"({"username":"u","deviceName":"d","password":5})", "`password`",
       false},
      {"save_session_thumb", R"({"targetId":"123456789","jpeg":[255,216,255,256]})", "`jpeg`",
       false},
      {"save_session_thumb", R"({"targetId":"123456789","jpeg":"/9j/"})", "`jpeg`", false},
      {"get_session_thumbs", R"({"targetIds":["123456789",5]})", "`targetIds`", false},
      {"save_session_thumb", R"({"targetId":"1234","jpeg":[255,216,255,0]})",
       "Geçersiz cihaz kodu.", true},
      {"save_session_thumb", R"({"targetId":"123456789","jpeg":[137,80,78,71]})",
       "Geçersiz ekran görüntüsü.", true},
      {"save_session_thumb", R"({"targetId":"555555555","jpeg":[255,216,255,0]})",
       "Geçersiz cihaz kodu.", true},
  };
  // The thumbnail rows are stopped at different stages. The value 256 and the text "/9j/" fail as
  // arguments, "1234" and the unlisted 555555555 fail as devices, and the bytes beginning with 137
  // fail as a picture. The favorite code "012345678" has nine digits but is refused as well, with
  // its leading zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    auto answer = run(c.command, c.payload);
    ASSERT_FALSE(answer.has_value());
    if (c.whole) {
      EXPECT_EQ(answer.error(), c.error);
    } else {
      EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
  }
  EXPECT_TRUE(viewer_events().empty());
  // The picture sent for 555555555 was acceptable in itself, so this shows that the refusal came
  // before any file was written.
  EXPECT_FALSE(std::filesystem::exists(thumb("555555555")));
}

TEST_F(BookCommandsTest, ThumbnailsAreStoredReadAndRemovedWithTheirEntry) {
  ASSERT_TRUE(run("save_favorite", R"({"targetId":"123456789","name":"Ofis"})"));
  ASSERT_TRUE(run("save_favorite", R"({"targetId":"555555555","name":"Ev"})"));
  // The same device is written with spaces here, with dashes when read, and as bare digits in the
  // answer's key, so all three forms must lead to one thumbnail.
  ASSERT_TRUE(run("save_session_thumb", R"({"targetId":"123 456 789","jpeg":[255,216,255,1,2]})"));
  ASSERT_TRUE(run("save_session_thumb", R"({"targetId":"555555555","jpeg":[255,216,255,9]})"));

  auto thumbs = run("get_session_thumbs", R"({"targetIds":["123-456-789","999999999"]})");
  ASSERT_TRUE(thumbs.has_value());
  // 999999999 has no thumbnail and is left out of the answer; it does not make the call fail.
  ASSERT_EQ(thumbs->members().size(), 1u);
  const std::vector<std::uint8_t> bytes = {255, 216, 255, 1, 2};
  EXPECT_EQ(thumbs->find("123456789")->text(),
            "data:image/jpeg;base64," + core::base64_encode(bytes));

  // A failed removal leaves the thumbnails; a successful one takes its entry's away.
  EXPECT_FALSE(run("remove_viewer_entry", R"({"targetId":"987654321"})"));
  EXPECT_TRUE(std::filesystem::exists(thumb("555555555")));
  ASSERT_TRUE(run("remove_viewer_entry", R"({"targetId":"123 456 789"})"));
  EXPECT_FALSE(std::filesystem::exists(thumb("123456789")));
  EXPECT_TRUE(std::filesystem::exists(thumb("555555555")));
  EXPECT_EQ(run("get_session_thumbs", R"({"targetIds":[]})")->members().size(), 0u);
}

TEST_F(BookCommandsTest, APoisonedLockAndAMissingOperatorSideAnswerTheirTexts) {
  app_.s().viewer_part->poison();
  for (auto name : {"get_viewer_state", "toggle_favorite"}) {
    SCOPED_TRACE(name);
    auto answer = run(name, R"({"targetId":"123456789"})");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Viewer durumu kilitlenemedi");
  }

  // A client application has no operator side. It gets a registry of its own because the handlers
  // work on the handle they were registered with.
  testing::TestApp host_only(core::AppKind::Client, nullptr, nullptr, dir_.path());
  shell::CommandRegistry registry;
  register_commands(registry, host_only.handle());
  for (auto name : {"get_viewer_state", "save_favorite"}) {
    SCOPED_TRACE(name);
    // The empty `name` is there so that `save_favorite` has all its arguments, and the refusal
    // comes from the missing operator side.
    auto answer = call_command(registry, name, R"({"targetId":"123456789","name":""})");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Bu işlem yalnızca Viewer uygulamasında geçerlidir.");
  }
}

}  // namespace
}  // namespace hv::desktop
