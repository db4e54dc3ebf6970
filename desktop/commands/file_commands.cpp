/*
 * Turns the front end's file requests into changes of the transfer manager and control frames for
 * the peer. An outgoing command checks permission, registers or takes up a transfer in the
 * manager, builds a frame and sends it, and only then announces the record as an event. The
 * manager in `state.transfers` is shared, so each command reaches it through `lock_transfers` and
 * copies out what it needs before the lock goes. Uploads, downloads and folder listings go out as
 * the operator; the other commands take their role from `sender_role`.
 */
#include "desktop/commands/file_commands.hpp"

#include "core/utf8.hpp"
#include "desktop/commands/command_channel.hpp"
#include "desktop/exchange/file_transfers.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/shared_state.hpp"

namespace hv::desktop {

namespace {

constexpr std::string_view kNotInSession = "Bu izin oturumda kapalı.";
constexpr std::string_view kNoPermission = "Dosya transferi izni yok.";
constexpr std::string_view kLocked = "Transfer durumu kilitli.";

// The commands carry their errors as `std::string`, to which a string_view does not convert by
// itself.
std::string refusal(std::string_view text) { return std::string(text); }

// The manager under its lock, or "Transfer durumu kilitli.".
std::expected<TransferState::Lock, std::string> lock_transfers(AppState& state) {
  // An absent manager and a lock that cannot be taken give the same text, so callers handle one
  // failure only.
  if (!state.transfers) return std::unexpected(refusal(kLocked));
  auto locked = state.transfers->lock();
  if (!locked) return std::unexpected(refusal(kLocked));
  // The lock moves to the caller and lasts as long as the returned object, which is why callers
  // keep it in a small block of its own.
  return std::move(*locked);
}

// Sends `frame` on whatever channel there is, ignoring every failure.
void send_best_effort(AppState& state, core::ByteView frame) {
  if (auto channel = command_channel(state, false)) {
    (void)send_on(state, *channel, sender_role(state), frame);
  }
}

std::string trimmed(const std::string& text) { return std::string(core::utf8_trim(text)); }

}  // namespace

bool files_permitted(AppState& state) { return feature_permitted(state, Feature::Files); }

// The session is checked before the permission, so an operator without a session hears that rather
// than a permission refusal. The Client kind is refused outright, Velmarot needs an active
// operator session, and any other kind goes straight to the permission check.
std::expected<void, std::string> require_files_permission(AppState& state) {
  if (state.kind == core::AppKind::Client ||
      (state.kind == core::AppKind::Velmarot && !viewer_session_active(state))) {
    return std::unexpected(refusal(kNotInSession));
  }
  if (!files_permitted(state)) return std::unexpected(refusal(kNoPermission));
  return {};
}

// An error from `ready_channel` reaches the front end as it is; only a failed send gets the text
// below.
std::expected<void, std::string> send_file_control(AppState& state, core::ByteView frame) {
  auto channel = ready_channel(state);
  if (!channel) return std::unexpected(channel.error());
  if (!send_on(state, *channel, Role::Viewer, frame)) {
    return std::unexpected("Uzak cihaza gönderilemedi.");
  }
  return {};
}

namespace {

// Forgets a transfer whose first message could not be sent; its Cancel goes nowhere.
void forget(AppState& state, const std::string& id) {
  if (auto locked = lock_transfers(state)) (void)cancel_local_transfer(**locked, id);
}

}  // namespace

// Each path runs the full cycle of register, offer, send and announce before the next begins. A
// file that cannot be prepared is skipped, while a failed send ends the batch, since the files
// after it would need the same channel. Files offered before that point have already been
// announced through their events.
std::expected<std::vector<TransferRecord>, std::string> upload_files(
    const AppHandle& app, const std::vector<std::string>& paths, const std::string& remote_dir) {
  AppState& state = app.state();
  if (auto allowed = require_files_permission(state); !allowed) {
    return std::unexpected(allowed.error());
  }
  const std::string folder = trimmed(remote_dir);
  if (folder.empty()) return std::unexpected("Önce uzak cihazda bir klasör açın.");
  std::vector<TransferRecord> sent;
  std::optional<std::string> last_refusal;
  for (const auto& path : paths) {
    const std::string id = new_transfer_id();
    std::expected<TransferRecord, std::string> record;
    {
      // `forget` takes this same lock further down, so the block must end before the send is
      // tried.
      auto locked = lock_transfers(state);
      if (!locked) return std::unexpected(locked.error());
      record = prepare_outgoing_file(**locked, id, path, false);
    }
    if (!record) {
      last_refusal = record.error();
      continue;
    }
    auto offer = offer_frame(id, record->name, record->size, folder);
    if (!offer) return std::unexpected(offer.error());
    if (auto delivered = send_file_control(state, *offer); !delivered) {
      forget(state, id);
      return std::unexpected(delivered.error());
    }
    // The event gets a copy of the record, so it has to be emitted before the move below empties
    // it.
    emit_file_transfer_events(app, {*record});
    sent.push_back(std::move(*record));
  }
  // With three paths of which one is refused, two records come back and the refusal is dropped;
  // with all three refused, the last reason is returned. An empty `paths` gives an empty list and
  // no error.
  if (sent.empty() && last_refusal) return std::unexpected(*last_refusal);
  return sent;
}

// Unlike an upload, the first path that cannot be prepared ends the whole call. `prepare_download`
// yields both the request frame and the record that stands for it.
std::expected<std::vector<TransferRecord>, std::string> download_files(
    const AppHandle& app, const std::vector<std::string>& remote_paths,
    const std::string& local_dir) {
  AppState& state = app.state();
  if (auto allowed = require_files_permission(state); !allowed) {
    return std::unexpected(allowed.error());
  }
  // A blank folder is not refused here as it is for an upload; it goes on to `prepare_download` as
  // an empty string.
  const std::string folder = trimmed(local_dir);
  std::vector<TransferRecord> sent;
  for (const auto& remote : remote_paths) {
    std::expected<std::pair<core::Bytes, TransferRecord>, std::string> pull;
    {
      auto locked = lock_transfers(state);
      if (!locked) return std::unexpected(locked.error());
      pull = prepare_download(**locked, remote, folder);
    }
    if (!pull) return std::unexpected(pull.error());
    if (auto delivered = send_file_control(state, pull->first); !delivered) {
      // The id is read from the record because `prepare_download` settles it, not this loop.
      forget(state, pull->second.transfer_id);
      return std::unexpected(delivered.error());
    }
    emit_file_transfer_events(app, {pull->second});
    sent.push_back(std::move(pull->second));
  }
  return sent;
}

// Asks for the files permission alone and not for an operator session, so the offer goes out under
// whichever role `sender_role` gives. The permission comes first, so that nobody picks a file only
// to be refused.
std::expected<TransferRecord, std::string> start_file_send(const AppHandle& app) {
  AppState& state = app.state();
  if (!files_permitted(state)) return std::unexpected(refusal(kNoPermission));
  const auto& dialog = app.services().file_dialog;
  // A program without a dialog service ends like a dialog that returned no path.
  const auto path = dialog ? dialog->pick_file() : std::nullopt;
  if (!path) return std::unexpected("Dosya seçilmedi.");
  const std::string id = new_transfer_id();
  std::expected<TransferRecord, std::string> record;
  {
    auto locked = lock_transfers(state);
    if (!locked) return std::unexpected(locked.error());
    record = prepare_outgoing_file(**locked, id, path->string(), false);
  }
  if (!record) return record;
  // No target folder is named here, whereas an upload puts the operator's chosen one into its
  // offer.
  auto offer = offer_frame(id, record->name, record->size, std::nullopt);
  if (!offer) return std::unexpected(offer.error());
  auto channel = ready_channel(state);
  if (!channel) return std::unexpected(channel.error());
  if (!send_on(state, *channel, sender_role(state), *offer)) {
    return std::unexpected("Dosya teklifi gönderilemedi.");
  }
  emit_file_transfer_events(app, {*record});
  return record;
}

// The offer is taken up in the manager before the answer goes out, and the event follows only once
// the answer has been sent.
std::expected<TransferRecord, std::string> accept_file_transfer(const AppHandle& app,
                                                                const std::string& id) {
  AppState& state = app.state();
  if (!files_permitted(state)) return std::unexpected(refusal(kNoPermission));
  std::expected<std::pair<core::Bytes, TransferRecord>, std::string> accepted;
  {
    auto locked = lock_transfers(state);
    if (!locked) return std::unexpected(locked.error());
    accepted = accept_pending_offer(**locked, id);
  }
  if (!accepted) return std::unexpected(accepted.error());
  auto channel = command_channel(state, false);
  if (!channel) {
    return std::unexpected(channel.error() == SlotProblem::Locked ? "Kanal kilitli."
                                                                  : "Şifreli kanal yok.");
  }
  if (!send_on(state, *channel, sender_role(state), accepted->first)) {
    return std::unexpected("Kabul yanıtı gönderilemedi.");
  }
  emit_file_transfer_events(app, {accepted->second});
  return std::move(accepted->second);
}

// No permission is asked, so an offer can still be turned down after the files permission is gone.
// An id with no pending offer erases nothing, yet the frame and the event still go out.
std::expected<void, std::string> reject_file_transfer(const AppHandle& app, const std::string& id) {
  AppState& state = app.state();
  std::expected<core::Bytes, std::string> frame;
  {
    auto locked = lock_transfers(state);
    if (!locked) return std::unexpected(locked.error());
    (*locked)->pending_offers.erase(id);
    frame = reject_frame(id, "rejected");
  }
  if (!frame) return std::unexpected(frame.error());
  send_best_effort(state, *frame);
  // The record is built from the id alone, with an empty name and size 0; the id and the
  // "rejected" status are what it has to tell.
  emit_file_transfer_events(app, {new_transfer_record(id, "", 0, "receive", "rejected")});
  return {};
}

std::expected<void, std::string> cancel_file_transfer(const AppHandle& app, const std::string& id) {
  AppState& state = app.state();
  if (!state.transfers) return std::unexpected(refusal(kLocked));
  // Without the permission that governs a send (files, and the clipboard for a clipboard
  // batch's file) the peer writes nothing it is sent: a send it stalled ends at the count
  // it confirmed, the count its own row shows.
  const bool files = files_permitted(state);
  const bool clipboard = state.session.clipboard_enabled->load();
  LocalCancel cancel;
  {
    // After the chunks a send pass has taken, before any it takes next.
    ++state.transfers->cancels_waiting;
    // The counter goes up before this wait and down right after it, so it is above zero exactly
    // while a cancel is waiting here.
    const std::lock_guard send_order(state.transfers->send_order);
    --state.transfers->cancels_waiting;
    {
      auto locked = lock_transfers(state);
      if (!locked) return std::unexpected(locked.error());
      TransferManager& m = **locked;
      const auto sent = m.outgoing.find(id);
      // An ordinary file is stalled when files are off; a clipboard file is stalled when either
      // files or the clipboard is off. With files on and the clipboard off, an ordinary file is
      // not stalled but a clipboard file is. If the peer had confirmed 4096 bytes of it, its final
      // row shows 4096.
      const bool stalled =
          sent != m.outgoing.end() && !(files && (!sent->second.clipboard || clipboard));
      // Read before the cancel, which changes the manager and may leave `sent` pointing at
      // nothing.
      const std::uint64_t confirmed = stalled ? sent->second.receiver_count : 0;
      cancel = cancel_local_transfer(m, id);
      if (stalled && cancel.record) cancel.record->bytes_done = confirmed;
    }
    // The manager's lock is released by now but `send_order` is still held, which keeps these
    // frames behind the chunks already taken.
    for (const auto& frame : cancel.frames) send_best_effort(state, frame);
  }
  // A cancel that yields no record announces nothing and still counts as a success.
  if (cancel.record) emit_file_transfer_events(app, {*cancel.record});
  return {};
}

std::expected<std::vector<TransferRecord>, std::string> list_file_transfers(const AppHandle& app) {
  auto locked = lock_transfers(app.state());
  if (!locked) return std::unexpected(locked.error());
  return list_transfers(**locked);
}

// Success means only that the request was sent. The returned id lets the caller match the later
// answer to this call.
std::expected<std::string, std::string> list_remote_dir(const AppHandle& app,
                                                        const std::string& path) {
  AppState& state = app.state();
  if (auto allowed = require_files_permission(state); !allowed) {
    return std::unexpected(allowed.error());
  }
  std::string request = new_transfer_id();
  auto frame = list_dir_frame(request, path);
  if (!frame) return std::unexpected(frame.error());
  if (auto delivered = send_file_control(state, *frame); !delivered) {
    return std::unexpected(delivered.error());
  }
  return request;
}

}  // namespace hv::desktop
