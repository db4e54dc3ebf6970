/*
 * Checks the command table, the registry filled from it and the readers that test arguments before
 * a command's body uses them. The first tests fix the table's contents: its size, how each kind of
 * execution is represented and the mode each command is registered with. The later ones call
 * handlers on a test application and look at the answer or the refusal text. Adding a command or
 * changing its execution means updating the numbers here too.
 */
#include "desktop/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/json.hpp"
#include "desktop/commands/args.hpp"
#include "desktop/commands/lifecycle.hpp"
#include "shell/bridge.hpp"
#include "testing/command_call.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

TEST(CommandDispatcher, TableHoldsEveryCommandOnceWithItsExecution) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 65u);
  std::set<std::string_view> names;
  // Indexed by the numeric value of `Execution`, so its values must stay within 0 to 2. The three
  // expected counts add up to the table's size: 40 + 14 + 11 = 65.
  std::size_t counts[3] = {};
  for (const auto& c : table) {
    // `insert` reports false in `second` for a name already in the set, which is how a duplicate
    // shows.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    // The bounds fit the names closely: "open_link" has 9 characters and
    // "inject_test_connection_request" has 30.
    EXPECT_GE(c.name.size(), 9u);
    EXPECT_LE(c.name.size(), 30u);
    ++counts[static_cast<int>(c.execution)];
  }
  EXPECT_EQ(counts[static_cast<int>(Execution::Wrapper)], 40u);
  EXPECT_EQ(counts[static_cast<int>(Execution::Dispatcher)], 14u);
  EXPECT_EQ(counts[static_cast<int>(Execution::Async)], 11u);
  // Lookup is exact: neither a different case nor a trailing space finds a command.
  for (std::string_view unknown : {"", "GET_APP_INFO", "get_app_info ", "quit_app"}) {
    EXPECT_FALSE(find_command(unknown)) << unknown;
  }
}

TEST(CommandDispatcher, RegistersExactlyTheWiredCommandsWithTheirMode) {
  testing::TestApp t;
  shell::CommandRegistry registry;
  register_commands(registry, t.handle());
  for (const auto& c : command_table()) {
    SCOPED_TRACE(c.name);
    auto entry = registry.find(c.name);
    // Holds in both directions: a wired command must be in the registry, and one that is not wired
    // must be absent.
    ASSERT_EQ(entry.has_value(), c.wired);
    if (!entry) continue;
    // The registry knows two modes for the three executions; Wrapper and Dispatcher both become
    // Sync.
    EXPECT_EQ(entry->mode, c.execution == Execution::Async ? shell::CommandMode::Async
                                                           : shell::CommandMode::Sync);
  }
  // The loop above only compares the registry with the table, so it would accept these two as
  // Async if the table said so. Naming them here fixes them as Sync.
  for (std::string_view input : {"send_mouse_event", "send_keyboard_event"}) {
    SCOPED_TRACE(input);
    ASSERT_TRUE(registry.find(input));
    EXPECT_EQ(registry.find(input)->mode, shell::CommandMode::Sync);
  }
}

TEST(CommandDispatcher, SessionControlCommandsAreWired) {
  struct Case {
    std::string_view name;
    Execution execution;
  };
  // Names each command's execution by hand, because two commands that exchanged theirs would leave
  // the totals of the table test unchanged.
  const Case cases[] = {
      {"get_client_status", Execution::Wrapper},
      {"accept_connection", Execution::Wrapper},
      {"reject_connection", Execution::Wrapper},
      {"update_connection_permissions", Execution::Dispatcher},
      {"disconnect_connection", Execution::Dispatcher},
      {"ask_disconnect_in_main_window", Execution::Async},
      {"enable_unattended", Execution::Wrapper},
      {"disable_unattended", Execution::Wrapper},
      {"get_unattended_status", Execution::Wrapper},
      {"get_unattended_notice", Execution::Wrapper},
      {"connect_to_device", Execution::Wrapper},
      {"cancel_connection_request", Execution::Dispatcher},
      {"disconnect_viewer_session", Execution::Wrapper},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = find_command(c.name);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->wired);
    EXPECT_EQ(info->execution, c.execution);
  }
}

TEST(CommandDispatcher, ArgumentReadersRefuseWhatTheTypeDoesNotAccept) {
  struct Case {
    const char* payload;
    const char* kind;
    bool accepted;
  };
  // Null and a missing key are the same to the optional reader and are both refused by the
  // required one, yet a value of the wrong type is refused even when optional. Bytes must be whole
  // numbers from 0 to 255, and an empty list is accepted.
  const Case cases[] = {
      {R"({"k":"x"})", "text", true},
      {R"({"k":""})", "text", true},
      {R"({"k":1})", "text", false},
      {R"({"k":null})", "text", false},
      {R"({})", "text", false},
      {R"({"k":null})", "optional", true},
      {R"({})", "optional", true},
      {R"({"k":true})", "optional", false},
      {R"({"k":true})", "bool", true},
      {R"({"k":"true"})", "bool", false},
      {R"({"k":1})", "bool", false},
      {R"({"k":[]})", "bytes", true},
      {R"({"k":[0,255]})", "bytes", true},
      {R"({"k":[256]})", "bytes", false},
      {R"({"k":[-1]})", "bytes", false},
      {R"({"k":[1.5]})", "bytes", false},
      {R"({"k":["a",""]})", "texts", true},
      {R"({"k":["a",1]})", "texts", false},
      {R"({"k":"a"})", "texts", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.payload);
    auto payload = core::parse_json(c.payload);
    ASSERT_TRUE(payload);
    const CommandArgs args("cmd", *payload);
    const std::string kind = c.kind;
    // The last branch takes whatever kind is left, so a misspelled kind in the table would be read
    // as a text list.
    bool ok = kind == "text"       ? args.text("k").has_value()
              : kind == "optional" ? args.optional_text("k").has_value()
              : kind == "bool"     ? args.boolean("k").has_value()
              : kind == "bytes"    ? args.byte_list("k").has_value()
                                   : args.text_list("k").has_value();
    EXPECT_EQ(ok, c.accepted);
  }
}

using hv::testing::call_command;

TEST(CommandDispatcher, WiredCommandsAnswerOrRejectWithBareTexts) {
  testing::TestApp t;
  shell::CommandRegistry registry;
  register_commands(registry, t.handle());

  // The payload is a bare JSON string instead of an object, which shows that a command without
  // arguments does not mind its shape.
  auto ping = call_command(registry, "ping_backend", R"("raw")");
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->find("ok")->as_bool());

  // Without a configured manifest every update command says so; a missing argument is
  // refused before the body runs.
  for (std::string_view name : {"check_for_updates", "download_and_verify_update"}) {
    auto update = call_command(registry, name, "{}");
    ASSERT_FALSE(update) << name;
    EXPECT_EQ(update.error(), "Güncelleme yapılandırılmamış.") << name;
  }
  auto apply = call_command(registry, "apply_verified_update", "{}");
  ASSERT_FALSE(apply);
  EXPECT_NE(apply.error().find("`packagePath`"), std::string::npos) << apply.error();

  auto link = call_command(registry, "open_link", R"({"kind":3})");
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().find("`kind`"), std::string::npos);

  // The text "true" is not converted to a boolean. The error has to name the argument, while the
  // rest of its wording is left open.
  auto autostart = call_command(registry, "set_autostart", R"({"enabled":"true"})");
  ASSERT_FALSE(autostart);
  EXPECT_NE(autostart.error().find("`enabled`"), std::string::npos);

  auto test_request = call_command(registry, "inject_test_connection_request", "{}");
  ASSERT_FALSE(test_request);
  EXPECT_EQ(test_request.error(), "Test isteği yalnızca debug derlemesinde kullanılabilir.");

  auto elevation = call_command(registry, "get_elevation_status", R"("raw")");
  ASSERT_TRUE(elevation);
  // Only `supported` is checked, since `get_elevation_status` always sets it to true and the other
  // field depends on the process.
  EXPECT_TRUE(elevation->find("supported")->as_bool());
}

// Where no tray icon shows, the main window offers the tray's "quit", and its quit is the
// tray's: the program asks its shell to end with code 0. The quit runs in a child process,
// since it marks this whole process as quitting.
TEST(CommandDispatcher, MainWindowOffersTheTraysQuitWhereNoTrayShows) {
  testing::TestApp t;
  shell::CommandRegistry registry;
  register_commands(registry, t.handle());
  for (std::string_view name : {"quit_offered", "quit_program"}) {
    auto entry = registry.find(name);
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(entry->access, shell::CommandAccess::CapabilityWindows) << name;
  }
  auto offered = call_command(registry, "quit_offered", "{}");
  ASSERT_TRUE(offered);
  EXPECT_TRUE(offered->as_bool()) << "no tray: the window offers the quit";
  // Creating the tray after registration shows that the offer is worked out anew at each call.
  ASSERT_TRUE(t.shell->create_tray(platform::TraySpec{}));
  offered = call_command(registry, "quit_offered", "{}");
  ASSERT_TRUE(offered);
  EXPECT_FALSE(offered->as_bool()) << "the tray offers it";

  // In this style the child process runs the test program afresh up to the statement below,
  // instead of going on from a plain fork, which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child ends with 7 only if the command succeeded, the shell was asked for exit code 0 and
  // the quit mark is set; otherwise it ends with 1. A value other than 0 or 1 cannot be mistaken
  // for an ordinary end.
  EXPECT_EXIT(
      {
        auto quit = call_command(registry, "quit_program", "{}");
        std::exit(quit && t.shell->exit_code() == 0 && quitting().stop_requested() ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  // The mark belongs to the whole process, so if it were set here it would carry over into the
  // tests that follow.
  EXPECT_FALSE(quitting().stop_requested()) << "the quit ran in this process";
}

}  // namespace
}  // namespace hv::desktop
