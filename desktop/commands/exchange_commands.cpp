/*
 * Sends the clipboard's text, clipboard requests, chat messages and chat signals to the session's
 * peer, and tells the windows what was sent. Each command obtains channel and role from
 * ready_to_send, encodes one frame and passes it to send_on. Clipboard memory and chat history are
 * written only after send_on reports success, so a failed send leaves no trace in them. A
 * clipboard request is announced before it is sent and followed by a "failed" event if it does not
 * leave.
 */
#include "desktop/commands/exchange_commands.hpp"

#include "core/utf8.hpp"
#include "desktop/commands/command_channel.hpp"
#include "desktop/exchange/chat.hpp"
#include "desktop/exchange/clipboard_frames.hpp"
#include "desktop/exchange/clipboard_share.hpp"
#include "desktop/frontend/aux_windows.hpp"
#include "desktop/state/app_state.hpp"

namespace hv::desktop {

namespace {

namespace cm = clipboard_message;

// The channel to send on and the role to send as, or the refusal; a channel without a
// key counts as not ready. `permitted` is tested after the channel, as the texts say.
struct Sending {
  // Not null in any value ready_to_send returns, so callers dereference it untested.
  std::shared_ptr<ChannelHandle> channel;
  Role role = Role::Client;
};
std::expected<Sending, std::string> ready_to_send(AppState& state, bool permitted,
                                                  std::string_view refusal) {
  const Role role = sender_role(state);
  auto channel = ready_channel(state);
  if (!channel) return std::unexpected(channel.error());
  // A successful ready_channel may still hold a null pointer; it is refused with the same text as
  // a channel that is not ready.
  if (!*channel) return std::unexpected(std::string(kChannelNotReady));
  if (!permitted) return std::unexpected(std::string(refusal));
  return Sending{std::move(*channel), role};
}

}  // namespace

std::expected<ClipboardShareEvent, std::string> push_clipboard_text(const AppHandle& app) {
  AppState& state = app.state();
  // The permission is looked up before the call but judged last inside it: with neither channel
  // nor permission, the refusal names the channel.
  auto sending =
      ready_to_send(state, feature_permitted(state, Feature::Clipboard), kNoClipboardPermission);
  if (!sending) return std::unexpected(sending.error());
  platform::Clipboard* clipboard = app.services().clipboard.get();
  // A missing clipboard service is treated as a read error, so both take the same way out below.
  auto text =
      clipboard ? read_clipboard_text(*clipboard) : std::unexpected(ClipboardError::Unavailable);
  if (!text) return std::unexpected(fmt_clipboard_error(text.error()));
  auto frame = encode_clipboard_frame(cm::Push{*text});
  // The frame is tested first, so send_on never gets an empty one. Both failures share one text.
  if (!frame || !send_on(state, sending->channel, sending->role, *frame)) {
    return std::unexpected("Pano gönderilemedi.");
  }
  remember_clipboard_text(*state.clipboard_memory, *text);
  const ClipboardShareEvent event{"send", "sent", clipboard_preview(*text), core::utf8_count(*text),
                                  std::nullopt};
  emit_clipboard_share(app, event);
  return event;
}

constexpr std::string_view kRequestNotSent = "Pano isteği gönderilemedi.";

std::expected<ClipboardShareEvent, std::string> request_remote_clipboard(const AppHandle& app) {
  AppState& state = app.state();
  auto sending =
      ready_to_send(state, feature_permitted(state, Feature::Clipboard), kNoClipboardPermission);
  if (!sending) return std::unexpected(sending.error());
  auto frame = encode_clipboard_frame(cm::Request{});
  // Encoded before the windows are told, so a failure here leaves no "requested" state behind.
  if (!frame) return std::unexpected(std::string(kRequestNotSent));
  // Told before the request leaves: the answer, shown from the receiving thread, may come
  // back before this thread goes on, and must not be covered by the request's own state.
  const ClipboardShareEvent event{"receive", "requested", "", 0, std::nullopt};
  emit_clipboard_share(app, event);
  if (!send_on(state, sending->channel, sending->role, *frame)) {
    // Replaces the "requested" state the windows already show; the caller gets the same text as
    // its error.
    emit_clipboard_share(app, {"receive", "failed", "", 0, std::string(kRequestNotSent)});
    return std::unexpected(std::string(kRequestNotSent));
  }
  return event;
}

std::expected<ChatEntry, std::string> send_chat_message(const AppHandle& app,
                                                        const std::string& text) {
  AppState& state = app.state();
  auto sending = ready_to_send(state, feature_permitted(state, Feature::Chat), kNoChatPermission);
  if (!sending) return std::unexpected(sending.error());
  // The session id comes from the very channel the message goes out on. A text that
  // new_chat_message rejects is refused before anything is sent.
  auto message =
      new_chat_message(sending->channel->session_id, sending->role, text, state.clock.unix_ms());
  if (!message) return std::unexpected(std::string(kInvalidChatMessage));
  auto frame = encode_chat_frame(*message);
  if (!frame) return std::unexpected(frame.error());
  if (!send_on(state, sending->channel, sending->role, *frame)) {
    return std::unexpected("Sohbet mesajı gönderilemedi.");
  }
  // Copied out before the message is moved into the history.
  ChatEntry entry = chat_entry_from_message(*message, "sent");
  // If the history cannot be locked the message is not recorded, but it has been sent, so it is
  // still emitted and returned.
  if (auto history = state.chat->history.lock()) {
    (void)record_chat_message(**history, std::move(*message));
  }
  emit_chat_message(app, entry);
  return entry;
}

std::expected<void, std::string> send_chat_signal(const AppHandle& app, const std::string& kind) {
  AppState& state = app.state();
  // Here the permission comes first, then the kind, and the channel last, the reverse of the other
  // commands.
  if (!feature_permitted(state, Feature::Chat)) {
    return std::unexpected(std::string(kNoChatPermission));
  }
  ChatSignal signal;
  if (kind == "typing") {
    signal = ChatSignal::Typing;
  } else if (kind == "idle") {
    signal = ChatSignal::Idle;
  } else if (kind == "open") {
    signal = ChatSignal::Open;
  } else {
    return std::unexpected(std::string(kNotDone));
  }
  // The permission was tested above, so `true` is passed and the empty refusal text is never used.
  auto sending = ready_to_send(state, true, {});
  if (!sending) return std::unexpected(sending.error());
  (void)send_on(state, sending->channel, sending->role, encode_chat_signal(signal));
  return {};
}

core::JsonValue to_json(const ChatRole& role) {
  return core::JsonValue::object()
      .set("role", core::JsonValue::string(role.role))
      .set("compact", core::JsonValue::boolean(role.compact));
}

// The role is worked out at each call by the same sender_role the sends use; the flag is the one
// set_chat_compact stores.
ChatRole get_chat_role(AppState& state) {
  return {std::string(session_role_text(sender_role(state))), chat_compact_flag().load()};
}

}  // namespace hv::desktop
