/*
 * Carries each command name the front end may call to a small body that reads its arguments, calls
 * the function doing the work, and turns the outcome into a JSON answer or a refusal text. One
 * constexpr table ties name, execution and body together, and the public CommandInfo list is
 * derived from it, so lookup and registration follow the same rows. At registration each wired row
 * becomes a closure holding its own AppHandle copy; the bridge later runs it with the call's
 * arguments wrapped in CommandArgs. An argument that cannot be read ends the call before the body
 * has changed anything. The bodies keep no state here: what lasts lives in the application state,
 * the services, or the compact flag of the chat window.
 */
#include "desktop/commands/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "desktop/book/session_thumbs.hpp"
#include "desktop/commands/args.hpp"
#include "desktop/commands/book_commands.hpp"
#include "desktop/commands/exchange_commands.hpp"
#include "desktop/commands/file_commands.hpp"
#include "desktop/commands/input_commands.hpp"
#include "desktop/commands/lifecycle.hpp"
#include "desktop/commands/session_commands.hpp"
#include "desktop/commands/shell_commands.hpp"
#include "desktop/commands/stream_commands.hpp"
#include "desktop/exchange/chat.hpp"
#include "desktop/exchange/folder_browsing.hpp"
#include "desktop/frontend/aux_windows.hpp"
#include "desktop/frontend/ui_payloads.hpp"
#include "desktop/frontend/ui_settings.hpp"
#include "desktop/program/autostart.hpp"
#include "desktop/program/single_instance.hpp"
#include "desktop/signaling/directory.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/perf.hpp"
#include "desktop/updater/update_commands.hpp"
#include "desktop/updater/updater.hpp"
#include "shell/bridge.hpp"

namespace hv::desktop {

namespace {

using core::JsonValue;
using shell::CommandResult;

// A command's body bound to its arguments: the call's payload read through `args`.
using Body = CommandResult (*)(const AppHandle& app, const CommandArgs& args);

// One row of the table. `name` views a string literal, so copies of the view stay valid for the
// whole run, including those held by the closures made in register_commands.
struct CommandRow {
  std::string_view name;
  Execution execution;
  Body body;  // null while the command's component is not built
};

// The only outcome of inject_test_connection_request: its body refuses with this text whatever the
// arguments are.
inline constexpr std::string_view kTestRequestRefused =
    "Test isteği yalnızca debug derlemesinde kullanılabilir.";

// Turns a body's outcome into the call's answer.
CommandResult refuse(std::string text) { return std::unexpected(std::move(text)); }
// Error texts pass through unchanged. A value is converted by the to_json overload for its type,
// so a command with a new result type needs such an overload before its body can use this.
template <class T>
CommandResult answer(const std::expected<T, std::string>& outcome) {
  if (!outcome) return refuse(outcome.error());
  return to_json(*outcome);
}
// Being no template, this overload is preferred to the one above for a void outcome, where there
// would be no value to convert. Success without a value is answered with null.
CommandResult answer(const std::expected<void, std::string>& outcome) {
  if (!outcome) return refuse(outcome.error());
  return JsonValue::null();
}
// The shell's errors are records; only their text is handed to the front end.
CommandResult answer(const platform::ShellResult<>& outcome) {
  if (!outcome) return refuse(outcome.error().text);
  return JsonValue::null();
}

// May be null, so both callers test it: reading then answers false, writing refuses. The pointer
// is borrowed from the services, which keep ownership.
platform::AutostartStore* autostart_store(const AppHandle& app) {
  return app.services().autostart.get();
}

// ---- bodies of this program and its desktop ----

CommandResult ping(const AppHandle&, const CommandArgs&) { return to_json(ping_backend()); }

CommandResult app_info(const AppHandle& app, const CommandArgs&) {
  return to_json(get_app_info(app));
}

CommandResult runtime_status(const AppHandle& app, const CommandArgs&) {
  return to_json(get_runtime_status(app.state()));
}

CommandResult branding(const AppHandle& app, const CommandArgs&) {
  return to_json(get_branding(app.state()));
}

CommandResult directory_status(const AppHandle& app, const CommandArgs&) {
  return answer(get_directory_status(app.state()));
}

// Whatever made the copy fail, the front end gets the same fixed text.
CommandResult copy_code(const AppHandle& app, const CommandArgs&) {
  if (!copy_connection_code(app)) return refuse(std::string(kCopyCodeFailed));
  return JsonValue::null();
}

CommandResult link(const AppHandle&, const CommandArgs& args) {
  auto kind = args.text("kind");
  if (!kind) return refuse(kind.error());
  return answer(open_link(*kind));
}

// Reading and writing both take the path from here, so a saved setting is found again by the next
// get_ui_settings.
std::filesystem::path ui_settings_file(const AppHandle& app) {
  return app.state().paths.data_dir / kUiSettingsFile;
}

CommandResult ui_settings_get(const AppHandle& app, const CommandArgs&) {
  return ui_settings_json(load_ui_settings(ui_settings_file(app)));
}

// Both arguments are read before the file is touched. The answer is the full set of settings after
// the save, in the same shape get_ui_settings gives, so a page can take it over without asking
// again.
CommandResult ui_setting_set(const AppHandle& app, const CommandArgs& args) {
  auto name = args.text("key");
  if (!name) return refuse(name.error());
  auto value = args.text("value");
  if (!value) return refuse(value.error());
  auto saved = save_ui_setting(ui_settings_file(app), *name, *value);
  if (!saved) return refuse(saved.error());
  return ui_settings_json(*saved);
}

// Whether an entry of this program's name exists at all (whatever it starts).
CommandResult autostart_get(const AppHandle& app, const CommandArgs&) {
  // Without a store this answers false instead of refusing: the front end sees autostart as off.
  auto* store = autostart_store(app);
  return JsonValue::boolean(store != nullptr && store->read(kAutostartEntry).has_value());
}

CommandResult autostart_set(const AppHandle& app, const CommandArgs& args) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return refuse(enabled.error());
  auto* store = autostart_store(app);
  // Unlike the query, a change cannot be answered without a store, because nothing could be
  // written. It is refused with the text for a failed write.
  if (store == nullptr) return refuse(std::string(kAutostartWriteFailed));
  auto outcome = set_autostart(app.state().kind, *store, running_program_file(), *enabled);
  if (!outcome) return refuse(outcome.error());
  // The front end is told the value set_autostart reports, not the one it asked for.
  return JsonValue::boolean(*outcome);
}

CommandResult restart_admin(const AppHandle& app, const CommandArgs&) {
  // What restart_as_admin needs from outside is passed in, so the moment of the session notice and
  // of the exit is decided there. The two closures copy the AppHandle instead of referring to the
  // parameter. The elevation service is dereferenced untested, here and in elevation_status, so it
  // must be in place before these commands are called.
  const RestartAsAdmin deps{
      .elevation = *app.services().elevation,
      .program = running_program_file(),
      .notify_session_end_before_exit = [app] { notify_session_end_before_exit(app); },
      .request_exit = [app] { app.shell().request_exit(0); },
  };
  return answer(restart_as_admin(app.state().kind, deps));
}

CommandResult elevation_status(const AppHandle& app, const CommandArgs&) {
  return to_json(get_elevation_status(*app.services().elevation));
}

CommandResult perf_snapshot(const AppHandle& app, const CommandArgs&) {
  return to_json(get_perf_snapshot(app.state()));
}

CommandResult test_request(const AppHandle&, const CommandArgs&) {
  return refuse(std::string(kTestRequestRefused));
}

// ---- windows ----

CommandResult chat_show(const AppHandle& app, const CommandArgs&) {
  return answer(show_chat_window(app.shell(), app.events(), app.state().branding.short_name));
}

CommandResult chat_hide(const AppHandle& app, const CommandArgs&) {
  return answer(hide_chat_window(app.shell(), app.events()));
}

// Switches the chat window between its two sizes and keeps it in the bottom right corner of the
// work area. The order matters: the flag first, then the size, then the place, because the place
// is computed from the new size.
CommandResult chat_compact(const AppHandle& app, const CommandArgs& args) {
  auto compact = args.boolean("compact");
  if (!compact) return refuse(compact.error());
  auto& shell = app.shell();
  // With no chat window the call succeeds without touching the flag.
  if (!shell.has_window("chat")) return JsonValue::null();
  // get_chat_role reports this flag. It is stored before the resize and is not put back if the
  // resize is refused.
  chat_compact_flag().store(*compact);
  // Compact is 280 by 84, full is 360 by 480. The same numbers are used below to find the top left
  // corner.
  const double width = *compact ? 280 : 360;
  const double height = *compact ? 84 : 480;
  // The size needs no monitor (a page in a browser follows it too); the place does.
  if (auto sized = shell.set_size("chat", width, height); !sized) return answer(sized);
  // When no work area is known the new size stands and the window stays where it is; that still
  // counts as success.
  auto corner = work_area_corner(shell);
  if (!corner) return JsonValue::null();
  // The notice takes the same corner, so the chat's lower edge is raised to sit above it.
  if (shell.has_window("notice")) corner->bottom -= kAboveNotice;
  // The position is the window's top left corner, while the work area gives the bottom right one,
  // so size and margin are both subtracted. With a corner at 1920, 1040 and the compact size, the
  // result is 1640 by 956, less kAuxMargin on each axis.
  return answer(shell.set_position(
      "chat", {corner->right - width - kAuxMargin, corner->bottom - height - kAuxMargin}));
}

// The main window is shown before the request is opened. Neither step's outcome is looked at, so
// the answer is null in any case.
CommandResult request_from_toast(const AppHandle& app, const CommandArgs&) {
  show_main_window(app.shell());
  open_request_from_toast(app.shell());
  return JsonValue::null();
}

// The notice's Disconnect while transfers are open: the notice has no room to name them,
// so the main window comes forward and its page asks.
CommandResult disconnect_question(const AppHandle& app, const CommandArgs&) {
  // Shown before the event is emitted, so that the page's question comes up in a window already in
  // front. A failed emit is dropped and the call still answers null.
  show_main_window(app.shell());
  (void)app.events().emit("disconnect-asked", JsonValue::null());
  return JsonValue::null();
}

// ---- the screen stream ----

CommandResult capture_settings(const AppHandle& app, const CommandArgs& args) {
  auto resolution = args.text("resolution");
  if (!resolution) return refuse(resolution.error());
  auto fps = args.text("fps");
  if (!fps) return refuse(fps.error());
  auto monitor = args.optional_text("monitor");
  if (!monitor) return refuse(monitor.error());
  // An absent monitor stays nullopt and does not become an empty text. In `**monitor` the first
  // star opens the expected and the second the optional, which is why the test on `*monitor` has
  // to come first.
  std::optional<std::string> chosen_monitor;
  if (*monitor) chosen_monitor = std::string(**monitor);
  return answer(set_capture_settings(app, {*resolution, *fps, chosen_monitor}));
}

CommandResult screen_channel(const AppHandle& app, const CommandArgs& args) {
  auto channel = args.channel("channel");
  if (!channel) return refuse(channel.error());
  // The channel is handed over by move; this body has no hold on it afterwards and answers at
  // once.
  attach_screen_channel(app, std::move(*channel));
  return JsonValue::null();
}

// ---- files ----

template <class T>
CommandResult answer_value(const std::expected<T, std::string>& outcome) {
  if (!outcome) return refuse(outcome.error());
  // The one difference from `answer`: the value is converted by core::json_value and not by a
  // to_json overload.
  return core::json_value(*outcome);
}

CommandResult transfers_list(const AppHandle& app, const CommandArgs&) {
  return answer_value(list_file_transfers(app));
}

CommandResult file_send(const AppHandle& app, const CommandArgs&) {
  return answer(start_file_send(app));
}

// This body and the next two only check that `transferId` can be read; whether such a transfer
// exists is left to the function they call, whose error text becomes the refusal.
CommandResult transfer_accept(const AppHandle& app, const CommandArgs& args) {
  auto id = args.text("transferId");
  if (!id) return refuse(id.error());
  return answer(accept_file_transfer(app, *id));
}

CommandResult transfer_reject(const AppHandle& app, const CommandArgs& args) {
  auto id = args.text("transferId");
  if (!id) return refuse(id.error());
  return answer(reject_file_transfer(app, *id));
}

CommandResult transfer_cancel(const AppHandle& app, const CommandArgs& args) {
  auto id = args.text("transferId");
  if (!id) return refuse(id.error());
  return answer(cancel_file_transfer(app, *id));
}

// One call has a single target directory for all its paths. If either argument cannot be read, no
// upload is started, not even for part of the list.
CommandResult files_upload(const AppHandle& app, const CommandArgs& args) {
  auto paths = args.text_list("paths");
  if (!paths) return refuse(paths.error());
  auto remote_dir = args.text("remoteDir");
  if (!remote_dir) return refuse(remote_dir.error());
  return answer_value(upload_files(app, *paths, *remote_dir));
}

// The mirror of files_upload: a list of remote sources and one local directory, both read before
// the first download is asked for.
CommandResult files_download(const AppHandle& app, const CommandArgs& args) {
  auto remote_paths = args.text_list("remotePaths");
  if (!remote_paths) return refuse(remote_paths.error());
  auto local_dir = args.text("localDir");
  if (!local_dir) return refuse(local_dir.error());
  return answer_value(download_files(app, *remote_paths, *local_dir));
}

CommandResult local_dir(const AppHandle&, const CommandArgs& args) {
  auto path = args.text("path");
  if (!path) return refuse(path.error());
  // There is no error branch here: once `path` is read this command cannot refuse, unlike
  // list_remote_dir, whose error text is passed on as a refusal.
  return to_json(list_local_dir(*path));
}

CommandResult remote_dir(const AppHandle& app, const CommandArgs& args) {
  auto path = args.text("path");
  if (!path) return refuse(path.error());
  return answer_value(list_remote_dir(app, *path));
}

// ---- clipboard and chat ----

CommandResult clipboard_push(const AppHandle& app, const CommandArgs&) {
  return answer(push_clipboard_text(app));
}

CommandResult clipboard_request(const AppHandle& app, const CommandArgs&) {
  return answer(request_remote_clipboard(app));
}

CommandResult chat_list(const AppHandle& app, const CommandArgs&) {
  return core::json_value(list_chat_messages(app.state()));
}

CommandResult chat_send(const AppHandle& app, const CommandArgs& args) {
  auto text = args.text("text");
  if (!text) return refuse(text.error());
  return answer(send_chat_message(app, *text));
}

// The kind travels as plain text; send_chat_signal knows the accepted ones and refuses the rest.
CommandResult chat_signal(const AppHandle& app, const CommandArgs& args) {
  auto kind = args.text("kind");
  if (!kind) return refuse(kind.error());
  return answer(send_chat_signal(app, *kind));
}

CommandResult chat_role(const AppHandle& app, const CommandArgs&) {
  return to_json(get_chat_role(app.state()));
}

// ---- the server's directory ----

CommandResult presence(const AppHandle& app, const CommandArgs& args) {
  auto ids = args.text_list("targetIds");
  if (!ids) return refuse(ids.error());
  // This command runs on the pool, so the client belongs to the call and is not shared between
  // threads.
  const DirectoryClient directory(app.state().config.network.api_url);
  // The answer maps id to status. An id for which the lookup returns no pair is missing from the
  // object, not null, so the page must expect gaps.
  auto answer_object = JsonValue::object();
  for (auto& [id, status] : directory.recent_presence(*ids)) {
    answer_object.set(id, JsonValue::string(status));
  }
  return answer_object;
}

// ---- the account server ----

CommandResult feedback(const AppHandle& app, const CommandArgs& args) {
  auto kind = args.text("kind");
  if (!kind) return refuse(kind.error());
  auto message = args.text("message");
  if (!message) return refuse(message.error());
  // Read as a required text, like the other two; compare the optional password in profile_save. A
  // call whose `email` cannot be read sends nothing.
  auto email = args.text("email");
  if (!email) return refuse(email.error());
  return answer(send_feedback(app, *kind, *message, *email));
}

// ---- the operator's input ----

CommandResult mouse_event(const AppHandle& app, const CommandArgs& args) {
  // The parser passed to `record` turns the argument into a typed event, so one it rejects is
  // refused here and never reaches send_mouse_event. keyboard_event works the same way with its
  // own parser.
  auto event = args.record("event", &input_control::mouse_event_from_value);
  if (!event) return refuse(event.error());
  return answer(send_mouse_event(app, std::move(*event)));
}

CommandResult keyboard_event(const AppHandle& app, const CommandArgs& args) {
  auto event = args.record("event", &input_control::keyboard_event_from_value);
  if (!event) return refuse(event.error());
  return answer(send_keyboard_event(app, std::move(*event)));
}

// ---- the address book, the profile and the session thumbnails ----

CommandResult viewer_state(const AppHandle& app, const CommandArgs&) {
  return answer(get_viewer_state(app.state()));
}

CommandResult profile_save(const AppHandle& app, const CommandArgs& args) {
  auto username = args.text("username");
  if (!username) return refuse(username.error());
  auto device_name = args.text("deviceName");
  if (!device_name) return refuse(device_name.error());
  // Two levels: the expected fails when the argument cannot be read, while the optional inside it
  // is empty when no password was given. That optional is passed on as it is, so
  // save_operator_profile can tell an absent password from a given one.
  auto password = args.optional_text("password");
  if (!password) return refuse(password.error());
  return answer(save_operator_profile(app, *username, *device_name, *password));
}

CommandResult favorite_save(const AppHandle& app, const CommandArgs& args) {
  auto target = args.text("targetId");
  if (!target) return refuse(target.error());
  auto name = args.text("name");
  if (!name) return refuse(name.error());
  return answer(save_favorite(app, *target, *name));
}

CommandResult favorite_toggle(const AppHandle& app, const CommandArgs& args) {
  auto target = args.text("targetId");
  if (!target) return refuse(target.error());
  return answer(toggle_favorite(app, *target));
}

CommandResult entry_remove(const AppHandle& app, const CommandArgs& args) {
  auto target = args.text("targetId");
  if (!target) return refuse(target.error());
  return answer(remove_viewer_entry(app, *target));
}

// The picture comes as a list of bytes in the call's arguments; if it cannot be read as one,
// nothing is saved for the target.
CommandResult thumb_save(const AppHandle& app, const CommandArgs& args) {
  auto target = args.text("targetId");
  if (!target) return refuse(target.error());
  auto jpeg = args.byte_list("jpeg");
  if (!jpeg) return refuse(jpeg.error());
  return answer(save_book_thumb(app.state(), *target, *jpeg));
}

CommandResult thumbs_get(const AppHandle& app, const CommandArgs& args) {
  auto targets = args.text_list("targetIds");
  if (!targets) return refuse(targets.error());
  // Maps id to the picture's URL. As with recent_presence, an id without a pair in the result is
  // left out of the object.
  auto thumbs = JsonValue::object();
  for (auto& [id, url] : get_session_thumbs(app.state().paths.data_dir, *targets)) {
    thumbs.set(id, JsonValue::string(url));
  }
  return thumbs;
}

// ---- the program's own update ----

UpdaterHost updater_host(const AppHandle& app) {
  // Made anew for every update command. The closure owns an AppHandle copy, so the updater can
  // still ask the program to quit after the body that made the host has returned.
  return running_updater_host([app] { quit_app(app); });
}

CommandResult update_status(const AppHandle& app, const CommandArgs&) {
  return answer(read_update_status(app, updater_host(app)));
}

CommandResult update_install(const AppHandle& app, const CommandArgs&) {
  return answer(download_and_install_update(app, updater_host(app)));
}

CommandResult update_check(const AppHandle& app, const CommandArgs&) {
  return answer(check_for_updates(app, updater_host(app)));
}

CommandResult update_download(const AppHandle& app, const CommandArgs&) {
  auto outcome = download_and_verify_update(app, updater_host(app));
  if (!outcome) return refuse(outcome.error());
  // The outcome already has the form of an answer, so it is moved out without a to_json step.
  return std::move(*outcome);
}

CommandResult update_apply(const AppHandle& app, const CommandArgs& args) {
  auto path = args.text("packagePath");
  if (!path) return refuse(path.error());
  return answer(apply_verified_update(app, updater_host(app), *path));
}

// Short names to keep the table readable. W and D are registered in the same way, as serial
// commands; the difference between them is visible only in command_table. A alone changes where a
// body runs.
constexpr auto W = Execution::Wrapper;
constexpr auto D = Execution::Dispatcher;
constexpr auto A = Execution::Async;

// The size must match the number of rows. One row too many does not compile, but a size left too
// large would add rows with an empty name and a null body, listed by command_table though never
// registered. Names must be unique, since find_command stops at the first match. Changing W or D
// to A gives up call order: mouse and keyboard events are serial so that a press is handled before
// its release.
constexpr std::array<CommandRow, 65> kCommands{{
    {"ping_backend", W, ping},
    {"get_app_info", D, app_info},
    {"get_runtime_status", D, runtime_status},
    {"get_branding", W, branding},
    {"get_directory_status", W, directory_status},
    {"copy_connection_code", W, copy_code},
    {"open_link", D, link},
    {"get_ui_settings", W, ui_settings_get},
    {"set_ui_setting", W, ui_setting_set},
    {"get_autostart", W, autostart_get},
    {"set_autostart", W, autostart_set},
    {"restart_as_admin", D, restart_admin},
    {"get_elevation_status", D, elevation_status},
    {"show_chat_window", A, chat_show},
    {"hide_chat_window", W, chat_hide},
    {"set_chat_compact", A, chat_compact},
    {"open_request_from_toast", A, request_from_toast},
    {"ask_disconnect_in_main_window", A, disconnect_question},
    {"get_perf_snapshot", D, perf_snapshot},
    {"get_client_status", W, get_client_status_command},
    {"accept_connection", W, accept_connection_command},
    {"reject_connection", W, reject_connection_command},
    {"update_connection_permissions", D, update_connection_permissions_command},
    {"disconnect_connection", D, disconnect_connection_command},
    {"inject_test_connection_request", D, test_request},
    {"enable_unattended", W, enable_unattended_command},
    {"disable_unattended", W, disable_unattended_command},
    {"get_unattended_status", W, get_unattended_status_command},
    {"get_unattended_notice", W, get_unattended_notice_command},
    {"get_viewer_state", W, viewer_state},
    {"connect_to_device", W, connect_to_device_command},
    {"cancel_connection_request", D, cancel_connection_request_command},
    {"disconnect_viewer_session", W, disconnect_viewer_session_command},
    {"save_operator_profile", W, profile_save},
    {"toggle_favorite", D, favorite_toggle},
    {"save_favorite", D, favorite_save},
    {"remove_viewer_entry", D, entry_remove},
    {"save_session_thumb", W, thumb_save},
    {"get_session_thumbs", W, thumbs_get},
    {"recent_presence", A, presence},
    {"send_feedback", A, feedback},
    {"set_capture_settings", W, capture_settings},
    {"attach_screen_channel", W, screen_channel},
    {"send_mouse_event", W, mouse_event},
    {"send_keyboard_event", W, keyboard_event},
    {"list_file_transfers", W, transfers_list},
    {"start_file_send", W, file_send},
    {"accept_file_transfer", W, transfer_accept},
    {"reject_file_transfer", W, transfer_reject},
    {"cancel_file_transfer", W, transfer_cancel},
    {"upload_files", W, files_upload},
    {"download_files", W, files_download},
    {"list_local_dir", W, local_dir},
    {"list_remote_dir", W, remote_dir},
    {"push_clipboard_text", W, clipboard_push},
    {"request_remote_clipboard", D, clipboard_request},
    {"list_chat_messages", W, chat_list},
    {"send_chat_message", W, chat_send},
    {"send_chat_signal", W, chat_signal},
    {"get_chat_role", W, chat_role},
    // Fetching a manifest or a package (up to 512 MB) and reading a package's digest take
    // long: they run on the pool, so that the serial commands (input, chat, decisions)
    // never wait for them.
    {"check_for_updates", A, update_check},
    {"download_and_verify_update", A, update_download},
    {"apply_verified_update", A, update_apply},
    {"get_update_status", A, update_status},
    {"install_update", A, update_install},
}};

// Projects each row to its public part and keeps the body pointer private. The length comes from
// kCommands, so both tables have the same rows in the same order.
constexpr std::array<CommandInfo, kCommands.size()> info_table() {
  std::array<CommandInfo, kCommands.size()> out{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    // `wired` uses the same null test by which register_commands skips a row, so it is true
    // exactly for the rows that get registered.
    out[i] = {kCommands[i].name, kCommands[i].execution, kCommands[i].body != nullptr};
  }
  return out;
}

// Built at start-up: whether a body is wired is known only once the program is linked.
const auto kInfo = info_table();

}  // namespace

// The span views a table with static storage, so callers may keep it.
std::span<const CommandInfo> command_table() { return kInfo; }

std::optional<CommandInfo> find_command(std::string_view name) {
  // A linear search through the table. A hit is returned as a copy, whose name still views the
  // table's literal; an unknown or empty name gives nullopt.
  auto it = std::ranges::find(kInfo, name, &CommandInfo::name);
  if (it == kInfo.end()) return std::nullopt;
  return *it;
}

// The AppHandle is copied into each closure, so the registry does not depend on the caller's `app`
// staying alive.
void register_commands(shell::CommandRegistry& registry, const AppHandle& app) {
  for (const auto& row : kCommands) {
    // A name skipped here is unknown to the bridge, which answers it as such without a call into
    // this code.
    if (row.body == nullptr) continue;
    // Three kinds of execution become two modes: whatever is not Async is serial.
    const auto mode =
        row.execution == Execution::Async ? shell::CommandMode::Async : shell::CommandMode::Sync;
    registry.add(std::string(row.name), mode,
                 [app, body = row.body, name = row.name](const shell::CommandCall& call) {
                   // CommandArgs is built for this one call and given its address, so a body that
                   // leaves work running must copy or move out what that work needs before it
                   // returns.
                   return body(app, CommandArgs(name, call.args(), &call));
                 });
  }
  // Where no tray icon shows, the main window offers the tray's "quit" in its place.
  registry.add_window_operation("quit_offered", [app](const shell::CommandCall&) {
    // Asked at every call and not once at registration, so the answer follows the tray as it is at
    // that moment.
    return shell::CommandResult(JsonValue::boolean(!app.shell().has_tray()));
  });
  // Goes through the same quit_app that the updater host uses, then answers null.
  registry.add_window_operation("quit_program", [app](const shell::CommandCall&) {
    quit_app(app);
    return shell::CommandResult(JsonValue::null());
  });
}

}  // namespace hv::desktop
