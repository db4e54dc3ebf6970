// Serves the built front end through the loopback bridge with a small command set, for
// the browser test. Prints one JSON line with the origin and the windows' addresses,
// then runs until its standard input closes.
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/branding.hpp"
#include "core/bytes.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/runtime_info.hpp"
#include "shell/bridge.hpp"
#include "ui/embedded_assets.hpp"

namespace {

using hv::core::JsonValue;
using hv::shell::CommandCall;
using hv::shell::CommandMode;
using hv::shell::CommandResult;

// The built-in branding, as get_branding answers it.
JsonValue branding() {
  // A failed load becomes a JSON null answer, not a command error, so a page sees get_branding
  // succeed either way and has to handle null.
  auto loaded = hv::core::load_branding(std::nullopt);
  if (!loaded) return JsonValue::null();
  return JsonValue::object()
      .set("branding", hv::core::to_json(loaded->branding))
      .set("source", JsonValue::string(loaded->source));
}

// Turns a plain value into a successful CommandResult. Lambdas that return through it get
// CommandResult as their deduced return type instead of JsonValue.
CommandResult constant(JsonValue value) { return value; }

// The back end's host and operator commands as the views call them, answering what the
// test set with `test_fixture` and recording every call for `test_calls`.
class Fixture {
 public:
  // A waiting host and an idle operator, so that the main window starts.
  Fixture() {
    // These three commands have an answer from the start. The other names in kFixtureCommands
    // answer null until test_fixture sets something for them.
    answers_["get_viewer_state"] = JsonValue::object().set("status", JsonValue::string("idle"));
    answers_["get_client_status"] = JsonValue::object()
                                        .set("displayId", JsonValue::string("123 456 789"))
                                        .set("status", JsonValue::string("waiting"))
                                        .set("pendingRequest", JsonValue::null());
    answers_["get_directory_status"] = JsonValue::object().set("state", JsonValue::string("idle"));
  }

  CommandResult call(const std::string& name, const CommandCall& call) {
    std::lock_guard lock(mutex_);
    // The call is recorded before its outcome is looked up, so calls that fail or have no answer
    // show up in test_calls too.
    calls_.push(JsonValue::object()
                    .set("cmd", JsonValue::string(name))
                    .set("window", JsonValue::string(call.window()))
                    .set("args", call.args()));
    // A stored failure wins over a stored answer for the same command.
    if (auto failure = failures_.find(name); failure != failures_.end()) {
      return std::unexpected(failure->second);
    }
    auto answer = answers_.find(name);
    // The answer is copied out while the lock is still held, so a later `set` can replace the
    // stored value without touching what this call returns.
    return answer == answers_.end() ? JsonValue::null() : answer->second;
  }

  // {cmd, answer} sets the answer; {cmd, error} makes the command fail with that text.
  CommandResult set(const CommandCall& call) {
    const JsonValue* cmd = call.args().find("cmd");
    if (cmd == nullptr || !cmd->is_string()) return std::unexpected(std::string("cmd gerekli."));
    std::lock_guard lock(mutex_);
    // Dropping the old failure first lets a new answer take effect, since `call` looks at failures
    // before answers. A request with `cmd` alone therefore just lifts the failure, and the answer
    // set earlier applies again. The name is not checked against kFixtureCommands.
    failures_.erase(cmd->text());
    // When both are given, a string `error` wins and `answer` is ignored. An `error` of another
    // type is skipped, and `answer` is used if present.
    if (const JsonValue* error = call.args().find("error"); error && error->is_string()) {
      failures_[cmd->text()] = error->text();
    } else if (const JsonValue* answer = call.args().find("answer")) {
      answers_[cmd->text()] = *answer;
    }
    return JsonValue::null();
  }

  CommandResult take_calls() {
    std::lock_guard lock(mutex_);
    // Reading the list and emptying it happen under one lock, so each recorded call is handed out
    // once and none is lost between the two steps.
    return std::exchange(calls_, JsonValue::array());
  }

 private:
  // Guards the three members below. `call`, `set` and `take_calls` hold it whenever they touch
  // them.
  std::mutex mutex_;
  std::map<std::string, JsonValue> answers_;
  std::map<std::string, std::string> failures_;
  JsonValue calls_ = JsonValue::array();
};

// main registers one handler for each of these names, all leading to the same Fixture. Setting an
// answer through test_fixture has an effect only for names listed here, because the other commands
// have handlers of their own that don't consult it.
constexpr const char* kFixtureCommands[] = {
    "get_viewer_state",
    "get_client_status",
    "get_unattended_status",
    "get_elevation_status",
    "get_directory_status",
    "get_unattended_notice",
    "accept_connection",
    "reject_connection",
    "disconnect_connection",
    "update_connection_permissions",
    "enable_unattended",
    "disable_unattended",
    "set_autostart",
    "copy_connection_code",
    "restart_as_admin",
    "open_request_from_toast",
    "ask_disconnect_in_main_window",
    "show_chat_window",
    "inject_test_connection_request",
    // The operator side.
    "connect_to_device",
    "cancel_connection_request",
    "disconnect_viewer_session",
    "toggle_favorite",
    "save_favorite",
    "remove_viewer_entry",
    "save_operator_profile",
    "get_session_thumbs",
    "save_session_thumb",
    "recent_presence",
    "set_capture_settings",
    "quit_offered",
    "quit_program",
    "window_covered_right",
    "send_mouse_event",
    "send_keyboard_event",
    "hide_chat_window",
    "send_chat_signal",
    // Files, clipboard and chat.
    "list_file_transfers",
    "list_local_dir",
    "list_remote_dir",
    "upload_files",
    "download_files",
    "accept_file_transfer",
    "reject_file_transfer",
    "cancel_file_transfer",
    "start_file_send",
    "push_clipboard_text",
    "request_remote_clipboard",
    "get_chat_role",
    "list_chat_messages",
    "send_chat_message",
    "set_chat_compact",
    // Settings, help and update.
    "get_ui_settings",
    "set_ui_setting",
    "get_update_status",
    "install_update",
    "send_feedback",
    "open_link",
    // The window host: null (the default) is a desktop's, a list a browser's.
    "get_browser_windows",
};

// The screen channel the main page attached, and the messages a test sends on it as hex.
class ScreenChannel {
 public:
  CommandResult attach(const CommandCall& call) {
    const JsonValue* id = call.args().find("channel");
    // A missing id, an id that is not a string and an id without a channel all end in the same
    // error below.
    auto channel = id && id->is_string() ? call.channel(id->text()) : nullptr;
    if (!channel) return std::unexpected(std::string("Kanal bulunamadı."));
    std::lock_guard lock(mutex_);
    // A later attach replaces the earlier channel, so test_screen_send goes to the page that
    // attached last.
    channel_ = std::move(channel);
    return JsonValue::null();
  }

  // {messages: [hex, ...]}: sends each in order; answers how many went out.
  CommandResult send(const CommandCall& call) {
    std::shared_ptr<hv::shell::BinaryChannel> channel;
    {
      std::lock_guard lock(mutex_);
      // The copied pointer keeps the channel alive during the sends while the lock is already
      // released, so an attach meanwhile need not wait for them.
      channel = channel_;
    }
    if (!channel) return std::unexpected(std::string("Kanal bağlı değil."));
    const JsonValue* messages = call.args().find("messages");
    if (messages == nullptr || !messages->is_array())
      return std::unexpected(std::string("messages gerekli."));
    std::uint32_t sent = 0;
    for (const JsonValue& hex : messages->items()) {
      auto bytes = hex.is_string() ? hv::core::hex_decode(hex.text()) : std::nullopt;
      // Decoding and sending alternate, so bad hex stops the run midway: for ["00ff", "zz", "01"]
      // the first message has already been offered to the channel, the third is not, and the
      // answer is the error without a count.
      if (!bytes) return std::unexpected(std::string("Geçersiz hex."));
      // A send that reports false is just left out of the count and the loop goes on. The caller
      // finds losses by comparing the answer with the number of messages given.
      if (channel->send(*bytes)) ++sent;
    }
    return JsonValue::number(sent);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<hv::shell::BinaryChannel> channel_;
};

}  // namespace

int main() {
  auto commands = std::make_shared<hv::shell::CommandRegistry>();
  // The commands are registered before the bridge exists, so the two emitting handlers capture
  // this variable by reference and read it when they run. It must be set before a page can call
  // them, and must stay in scope while the bridge serves.
  hv::shell::WebBridge* bridge_ptr = nullptr;

  commands->add("get_branding", CommandMode::Sync,
                [](const CommandCall&) { return constant(branding()); });
  commands->add("get_app_info", CommandMode::Sync, [](const CommandCall&) {
    auto info = hv::core::runtime_info(hv::core::AppKind::Velmarot, "Velmarot", 0);
    // The version and debug flag are overwritten with fixed values, so tests can rely on them
    // whatever runtime_info reports.
    info.version = "0.2.6";
    info.debug = true;
    return constant(hv::core::to_json(info));
  });
  commands->add("get_runtime_status", CommandMode::Sync, [](const CommandCall&) {
    return constant(JsonValue::object()
                        .set("locale", JsonValue::string("tr"))
                        .set("theme", JsonValue::string("dark")));
  });
  // The window operations succeed without doing anything. window_is_maximized below accordingly
  // stays false even after window_toggle_maximize.
  for (const char* op : {"window_minimize", "window_toggle_maximize", "window_close"}) {
    commands->add(op, CommandMode::Sync,
                  [](const CommandCall&) { return constant(JsonValue::null()); });
  }
  commands->add("window_is_maximized", CommandMode::Sync,
                [](const CommandCall&) { return constant(JsonValue::boolean(false)); });

  // The handlers share this one object through copies of the pointer, so what test_fixture sets is
  // what the listed commands answer and what test_calls reads back.
  auto fixture = std::make_shared<Fixture>();
  for (const char* name : kFixtureCommands) {
    // Each handler carries its own command name, because the shared Fixture needs it to find the
    // answer and to record the call.
    commands->add(name, CommandMode::Sync,
                  [fixture, name = std::string(name)](const CommandCall& call) {
                    return fixture->call(name, call);
                  });
  }
  auto screen = std::make_shared<ScreenChannel>();
  commands->add("attach_screen_channel", CommandMode::Sync,
                [screen](const CommandCall& call) { return screen->attach(call); });
  commands->add("test_screen_send", CommandMode::Sync,
                [screen](const CommandCall& call) { return screen->send(call); });
  commands->add("test_fixture", CommandMode::Sync,
                [fixture](const CommandCall& call) { return fixture->set(call); });
  commands->add("test_calls", CommandMode::Sync,
                [fixture](const CommandCall&) { return fixture->take_calls(); });
  // {event, payload}: emits that event to every window.
  commands->add("test_emit_event", CommandMode::Sync, [&bridge_ptr](const CommandCall& call) {
    const JsonValue* event = call.args().find("event");
    const JsonValue* payload = call.args().find("payload");
    // The error is wrapped in CommandResult explicitly because both returns of this lambda must
    // have the same type for its return type to be deduced.
    if (event == nullptr || !event->is_string())
      return CommandResult(std::unexpected(std::string("event gerekli.")));
    bridge_ptr->emit(event->text(), payload ? *payload : JsonValue::null());
    return constant(JsonValue::null());
  });

  // Answers with the window name and arguments as they reached the handler, so a test can compare
  // them with what the page sent.
  commands->add("test_echo", CommandMode::Sync, [](const CommandCall& call) {
    return constant(JsonValue::object()
                        .set("window", JsonValue::string(call.window()))
                        .set("args", call.args()));
  });
  // The return type is stated because the lambda would otherwise return a bare std::unexpected
  // instead of a CommandResult.
  commands->add("test_fail", CommandMode::Sync, [](const CommandCall&) -> CommandResult {
    return std::unexpected(std::string("Cihaz bulunamadı."));
  });
  commands->add("test_emit", CommandMode::Sync, [&bridge_ptr](const CommandCall& call) {
    bridge_ptr->emit("test-event", call.args());
    return constant(JsonValue::null());
  });
  // Sends `count` messages on the page's channel: a 4-byte big-endian sequence number,
  // then 1 KiB of bytes derived from it.
  commands->add("test_stream", CommandMode::Async, [](const CommandCall& call) -> CommandResult {
    const JsonValue* id = call.args().find("channel");
    const JsonValue* count = call.args().find("count");
    auto channel = id && id->is_string() ? call.channel(id->text()) : nullptr;
    if (!channel) return std::unexpected(std::string("Kanal bulunamadı."));
    // A missing count becomes 0, which is a valid number: nothing is sent and the answer is 0. The
    // test below catches a count that does not convert to 32 unsigned bits, not a zero.
    const auto n = count ? hv::core::json_int<std::uint32_t>(*count) : std::uint32_t{0};
    if (!n) return std::unexpected(std::string("Geçersiz sayı."));
    std::uint32_t sent = 0;
    for (std::uint32_t seq = 0; seq < *n; ++seq) {
      hv::core::ByteWriter message(4 + 1024);
      message.u32(seq);
      // Here i is the offset in the whole message, header included, and the cast keeps the low
      // eight bits. The first byte after the header is 4 for sequence 0 and 48 for sequence 300
      // (304 - 256), so a receiver can recompute every byte from the header.
      for (std::size_t i = 4; i < 4 + 1024; ++i) message.u8(static_cast<std::uint8_t>(seq + i));
      if (channel->send(message.take())) ++sent;
    }
    return constant(JsonValue::number(sent));
  });

  // Port 0 asks the system for a free port, so several runs can coexist. The reader learns the
  // actual port from the printed line.
  auto bridge = hv::shell::WebBridge::start(
      {.front_end = &hv::ui::embedded_front_end(), .port = std::uint16_t{0}}, commands);
  // The reason goes to standard error and nothing to standard output, so a parent waiting for the
  // JSON line sees the output end instead.
  if (!bridge) {
    std::cerr << bridge.error() << "\n";
    return 1;
  }
  // Set before any window is opened or address printed, so a page that loads from those addresses
  // finds the pointer ready for test_emit and test_emit_event.
  bridge_ptr = bridge->get();
  const auto& b = **bridge;
  // The windows are opened while the line is being built. The closing std::endl flushes it, which
  // matters because the process keeps running and a parent reading through a pipe would otherwise
  // wait.
  std::cout
      << hv::core::write_json(
             JsonValue::object()
                 .set("origin", JsonValue::string(b.origin()))
                 .set("port", JsonValue::number(b.port()))
                 .set("main", JsonValue::string((*bridge)->open_window("main")))
                 .set("chat", JsonValue::string((*bridge)->open_window("chat", "index.html#chat")))
                 .set("notice",
                      JsonValue::string((*bridge)->open_window("notice", "index.html#notice")))
                 .set("request",
                      JsonValue::string((*bridge)->open_window("request", "index.html#request"))))
      << std::endl;

  std::string line;
  // Keeps main blocked while the bridge serves. Lines that arrive are ignored; end of input, which
  // also comes when the parent exits, leads on to the stop.
  while (std::getline(std::cin, line)) {
  }
  (*bridge)->stop();
  return 0;
}
