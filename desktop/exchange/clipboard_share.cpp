/*
 * Watches the local clipboard and sends its changes to the peer, and puts on the clipboard what
 * the peer sends. A poll compares the change number with the last one dealt with, prefers copied
 * files over text, and moves on only when the change is done; a failed send leaves the old number
 * in place so that the next poll tries again. What is written for the peer is remembered in the
 * shared clipboard memory, along with the change number after the write, which keeps it from being
 * sent back. reset_clipboard_watch sets the starting point, so contents already there are not
 * taken for a change.
 */
#include "desktop/exchange/clipboard_share.hpp"

#include "core/utf8.hpp"
#include "desktop/exchange/clipboard_batches.hpp"
#include "desktop/exchange/clipboard_frames.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/clipboard.hpp"

namespace hv::desktop {

namespace {

namespace cm = clipboard_message;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr std::size_t kPreviewChars = 120;
constexpr std::string_view kFilesNotPermitted =
    "Bu oturumda dosya aktarımı izni kapalı; kopyalanan dosyalar gönderilmedi.";

// The count is of the whole text, while the preview is cut: a text of 500 plain letters shows 120
// of them and an ellipsis but reports 500.
ClipboardShareEvent share_event(std::string direction, std::string status, std::string_view text,
                                std::optional<std::string> error = std::nullopt) {
  return {std::move(direction), std::move(status), clipboard_preview(text), core::utf8_count(text),
          std::move(error)};
}

ClipboardShareEvent failure(std::string direction, std::string error, std::string preview = {}) {
  return {std::move(direction), "failed", std::move(preview), 0, std::move(error)};
}

// The text that answers the peer's request: a clipboard that holds no text answers with
// an empty one, so that the peer learns that there is none to take.
std::expected<std::string, ClipboardError> text_for_peer(platform::Clipboard* clipboard) {
  if (clipboard == nullptr) return std::unexpected(ClipboardError::Unavailable);
  auto text = clipboard->text();
  if (text) return clean_clipboard_text(*text);
  if (text.error() == platform::kNoClipboardText) return std::string();
  return std::unexpected(ClipboardError::Unavailable);
}

bool send_to_peer(const AppHandle& app, const SessionLink& link, core::ByteView frame) {
  return link.channel &&
         channel_handle_send(*link.channel, *app.state().signaling, link.role, frame);
}

// Serves as a comparison key, not as a list to parse back: order counts, and the conversion to
// UTF-8 may be lossy.
std::string joined_paths(std::span<const fs::path> paths) {
  std::string joined;
  for (const auto& path : paths) {
    if (!joined.empty()) joined += '\n';
    joined += core::utf8_lossy(path.string());
  }
  return joined;
}

// Whether `value` differs from what `slot` holds; an unusable lock counts as no change.
bool differs(core::Guarded<std::optional<std::string>>& slot, const std::string& value) {
  auto held = slot.lock();
  return held && (!**held || ***held != value);
}

void store(core::Guarded<std::optional<std::string>>& slot, std::optional<std::string> value) {
  if (auto held = slot.lock()) **held = std::move(value);
}

void mark_shared(ClipboardWatch& watch, std::string fingerprint, steady::time_point now) {
  watch.last_fingerprint = std::move(fingerprint);
  watch.last_share_time = now;
}

// Writes to the local clipboard under the clipboard lock and keeps the change number
// that follows, so that the watcher takes the write for this program's own.
template <class Write>
auto write_own(const AppHandle& app, platform::Clipboard& clipboard, Write&& write) {
  // The lock covers both the write and the reading of the number; poll_clipboard_changes takes it
  // for its own reading, so it cannot see the new number before it is recorded here as own.
  auto own = app.state().clipboard_memory->own_write_sequence.lock_ignoring_poison();
  auto written = write();
  *own = clipboard_sequence_number(clipboard);
  return written;
}

// The outcome of one change: dealt with (sent, refused, or not to be shared), or to be
// tried again at the next poll.
enum class Outcome { Done, Later };

Outcome share_text_change(ClipboardWatch& watch, const AppHandle& app, const SessionLink& link,
                          const ClipboardChange& change, platform::Clipboard& clipboard,
                          steady::time_point now) {
  ClipboardMemory& memory = *app.state().clipboard_memory;
  auto text = read_clipboard_text(clipboard);
  // No text (an image, say) or none that may be sent: this change is dealt with, and the
  // clipboard is read again only once its change number moves.
  if (!text || text->empty()) return Outcome::Done;
  // Line endings are evened out for comparison only; the push below carries the text as read, so
  // "a\r\nb" goes out with its \r though it compares equal to "a\nb".
  std::string normalized = normalize_newlines(*text);
  const bool changed = differs(memory.last_shared_text, normalized);
  // The prefix keeps a text apart from a copied file with the same spelling, which gets "f:".
  std::string fingerprint = "t:" + normalized;
  if (should_share_change(watch, change, changed, fingerprint, now)) {
    auto frame = encode_clipboard_frame(cm::Push{*text});
    if (!frame) return Outcome::Done;
    // Leaves before anything is marked or stored, so the retry still finds the text changed;
    // share_files_change does the same.
    if (!send_to_peer(app, link, *frame)) return Outcome::Later;
    mark_shared(watch, std::move(fingerprint), now);
    emit_clipboard_share(app, share_event("send", "synced", *text));
  }
  store(memory.last_shared_text, std::move(normalized));
  return Outcome::Done;
}

struct OfferedBatch {
  Outcome outcome = Outcome::Done;
  std::optional<std::string> refusal;  // why the batch was not offered
};

// Offers every file of the batch, or none: a file that cannot be prepared withdraws the
// ones prepared before it and the batch fails with its reason, so that the peer never
// waits for files its tags count but that never come. When an offer cannot be sent,
// those already sent are cancelled and the whole batch goes again later.
OfferedBatch offer_batch(const AppHandle& app, const SessionLink& link,
                         const OutgoingBatch& batch) {
  AppState& state = app.state();
  // Every offer names the batch and the number of its files, so 3 files give 3 offers that each
  // carry this id and the count 3.
  const std::string batch_id = new_transfer_id();
  const auto count = static_cast<std::uint32_t>(batch.entries.size());
  std::vector<std::pair<core::Bytes, TransferRecord>> prepared;
  {
    // The lock is held until the whole batch is prepared and let go before sending; a missing
    // manager is treated like an unusable lock.
    auto locked = state.transfers ? state.transfers->lock() : std::unexpected(core::LockPoisoned{});
    if (!locked) return {Outcome::Later, std::nullopt};
    TransferManager& m = **locked;
    for (const auto& entry : batch.entries) {
      const std::string id = new_transfer_id();
      auto record = prepare_outgoing_file(m, id, entry.path.string(), false);
      std::optional<std::string> refusal;
      if (!record) {
        refusal = std::move(record.error());
      } else if (auto frame = offer_frame(id, record->name, record->size, std::nullopt,
                                          ClipTag{batch_id, entry.rel_dir, count, batch.roots})) {
        prepared.emplace_back(std::move(*frame), std::move(*record));
        m.outgoing.at(id).clipboard = true;
      } else {
        refusal = std::move(frame.error());
        // This file was registered but never reached `prepared`, so the loop below would miss its
        // entry.
        m.outgoing.erase(id);
      }
      if (refusal) {
        for (const auto& item : prepared) m.outgoing.erase(item.second.transfer_id);
        return {Outcome::Done, std::move(refusal)};
      }
    }
  }
  std::size_t sent = 0;
  for (const auto& [frame, record] : prepared) {
    if (!send_to_peer(app, link, frame)) break;
    ++sent;
  }
  // With 5 offers and the third one failing, sent is 2: all five are cancelled locally, but cancel
  // frames go out for the first two only, as the others were not sent. The retry builds a new
  // batch under new ids.
  if (sent < prepared.size()) {
    auto locked = state.transfers->lock();
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      const std::string& id = prepared[i].second.transfer_id;
      LocalCancel cancel;
      if (locked) cancel = cancel_local_transfer(**locked, id);
      if (i >= sent) continue;
      for (const auto& frame : cancel.frames) (void)send_to_peer(app, link, frame);
    }
    return {Outcome::Later, std::nullopt};
  }
  std::vector<TransferRecord> records;
  for (auto& [frame, record] : prepared) records.push_back(std::move(record));
  emit_file_transfer_events(app, records);
  return {};
}

// The folders no peer may have, asked for without the lock, as they are walked. Without a
// manager nothing is offered anyway.
std::shared_ptr<const PrivateFolders> private_folders_of(AppState& state) {
  ProgramFolderSource source;
  if (auto locked =
          state.transfers ? state.transfers->lock() : std::unexpected(core::LockPoisoned{})) {
    source = (*locked)->private_folders;
  }
  return source ? source() : std::make_shared<const PrivateFolders>();
}

Outcome share_files_change(ClipboardWatch& watch, const AppHandle& app, const SessionLink& link,
                           const ClipboardChange& change, std::span<const fs::path> files,
                           steady::time_point now) {
  AppState& state = app.state();
  ClipboardMemory& memory = *state.clipboard_memory;
  std::string joined = joined_paths(files);
  const bool changed = differs(memory.last_shared_files, joined);
  std::string fingerprint = "f:" + joined;
  // Moves joined away, so it may run only once and as the last step; the fingerprint has its own
  // copy.
  auto done = [&] {
    store(memory.last_shared_files, std::move(joined));
    return Outcome::Done;
  };
  if (!should_share_change(watch, change, changed, fingerprint, now)) return done();
  if (!state.session.files_enabled->load()) {
    mark_shared(watch, std::move(fingerprint), now);
    emit_clipboard_share(app, failure("send", std::string(kFilesNotPermitted)));
    return done();
  }
  // The temporary shared_ptr lives to the end of this statement, which keeps the folder list valid
  // for the whole walk.
  auto batch = build_clipboard_batch(files, *private_folders_of(state));
  if (!batch || batch->entries.empty()) {
    mark_shared(watch, std::move(fingerprint), now);
    if (!batch) emit_clipboard_share(app, failure("send", batch.error()));
    return done();
  }
  const OfferedBatch offered = offer_batch(app, link, *batch);
  if (offered.outcome == Outcome::Later) return Outcome::Later;
  mark_shared(watch, std::move(fingerprint), now);
  if (offered.refusal) {
    emit_clipboard_share(app, failure("send", *offered.refusal));
  } else {
    emit_clipboard_share(app, {"send", "filesSent", batch_files_preview(*batch), 0, std::nullopt});
  }
  return done();
}

}  // namespace

// Drops only a \r directly before a \n; a lone one stays: "a\r\nb\rc" becomes "a\nb\rc".
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// One character beyond the limit is asked for, which shows whether anything was cut: 120 plain
// letters come back whole, 121 or more as 120 plus the ellipsis.
std::string clipboard_preview(std::string_view text) {
  // A peer's text as the page may show it (see core::utf8_display_text).
  const std::string shown = core::utf8_display_text(text, kPreviewChars + 1, true);
  const std::string_view head = core::utf8_take(shown, kPreviewChars);
  if (head.size() == shown.size()) return shown;
  return std::string(head) + "…";
}

// Normalized like the text share_text_change compares, or a text with \r\n would look new.
void remember_clipboard_text(ClipboardMemory& memory, std::string_view text) {
  store(memory.last_shared_text, normalize_newlines(text));
}

void emit_clipboard_share(const AppHandle& app, const ClipboardShareEvent& event) {
  (void)app.events().emit("clipboard-share", to_json(event));
}

// Takes what the clipboard holds now as already shared. A slot is emptied when there is nothing to
// remember or no clipboard at all, so contents noted earlier cannot hide a later copy of the same
// thing.
void reset_clipboard_watch(const AppHandle& app, ClipboardWatch& watch) {
  ClipboardMemory& memory = *app.state().clipboard_memory;
  std::optional<std::string> text;
  std::optional<std::string> files;
  std::optional<std::uint32_t> number;
  if (auto* clipboard = app.services().clipboard.get()) {
    if (auto read = read_clipboard_text(*clipboard)) text = normalize_newlines(*read);
    if (auto list = read_clipboard_files(*clipboard); !list.empty()) files = joined_paths(list);
    number = clipboard_sequence_number(*clipboard);
  }
  store(memory.last_shared_text, std::move(text));
  store(memory.last_shared_files, std::move(files));
  watch = ClipboardWatch{};
  watch.sequence = number;
  watch.next_poll = app.state().clock.monotonic() + kClipboardPollEvery;
}

// Without a change number only the contents can tell, so content_changed decides. With one, own
// writes are dropped and a new fingerprint is shared at once; the same one, copied again, goes
// only after a pause, even though its contents did not change. The cast drops fractions: after a
// share at 10.0 s, the same text at 12.9 s gives 2 and is held back, at 13.0 s gives 3 and is
// sent.
bool should_share_change(const ClipboardWatch& watch, const ClipboardChange& change,
                         bool content_changed, const std::string& fingerprint,
                         steady::time_point now) {
  if (!change.number) return content_changed;
  if (change.own_write) return false;
  if (!watch.last_fingerprint || *watch.last_fingerprint != fingerprint) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - watch.last_share_time).count() > 2;
}

void poll_clipboard_changes(ClipboardWatch& watch, const AppHandle& app, const SessionLink& link,
                            bool clipboard_allowed) {
  if (!clipboard_allowed) return;
  const auto now = app.state().clock.monotonic();
  if (now < watch.next_poll) return;
  // Counted from now, so a late call is followed by one poll, not several to catch up.
  watch.next_poll = now + kClipboardPollEvery;
  platform::Clipboard* clipboard = app.services().clipboard.get();
  if (clipboard == nullptr) return;
  ClipboardChange change;
  {
    auto own = app.state().clipboard_memory->own_write_sequence.lock_ignoring_poison();
    // Read before the contents: a change that comes in between moves the number again and is met
    // by the next poll.
    change.number = clipboard_sequence_number(*clipboard);
    if (change.number && watch.sequence == change.number) return;
    change.own_write = change.number && *own == change.number;
  }
  const auto files = read_clipboard_files(*clipboard);
  const Outcome outcome = files.empty()
                              ? share_text_change(watch, app, link, change, *clipboard, now)
                              : share_files_change(watch, app, link, change, files, now);
  if (outcome == Outcome::Done && change.number) watch.sequence = change.number;
}

// Each way through ends in exactly one event. The frame is decoded before permission is looked at,
// so a malformed one, or a push over the text limit, is reported as invalid even where the
// clipboard is not allowed.
void handle_clipboard_frame(const AppHandle& app, const SessionLink& link, bool clipboard_allowed,
                            core::ByteView frame) {
  auto message = decode_clipboard_frame(frame);
  if (!message) {
    emit_clipboard_share(app, failure("receive", "Geçersiz pano mesajı."));
    return;
  }
  if (!clipboard_allowed) {
    ClipboardShareEvent denied = failure("receive", std::string(kNoClipboardPermission));
    denied.status = "denied";
    emit_clipboard_share(app, denied);
    return;
  }
  platform::Clipboard* clipboard = app.services().clipboard.get();
  if (std::holds_alternative<cm::Request>(*message)) {
    auto text = text_for_peer(clipboard);
    if (!text) {
      emit_clipboard_share(app, failure("send", fmt_clipboard_error(text.error())));
      return;
    }
    // An empty text is sent like any other; the peer's side reports it as "empty" and writes
    // nothing.
    auto answer = encode_clipboard_frame(cm::Push{*text});
    if (!answer || !send_to_peer(app, link, *answer)) {
      emit_clipboard_share(app, failure("send", "Pano yanıtı gönderilemedi."));
      return;
    }
    emit_clipboard_share(app, share_event("send", "sent", *text));
    return;
  }
  const std::string& text = std::get<cm::Push>(*message).text;
  // The peer's clipboard holds no text: said so, and the local clipboard keeps its own.
  if (text.empty()) {
    emit_clipboard_share(app, {"receive", "empty", "", 0, std::nullopt});
    return;
  }
  auto written =
      clipboard ? write_own(app, *clipboard, [&] { return set_clipboard_text(*clipboard, text); })
                : std::unexpected(ClipboardError::Unavailable);
  if (!written) {
    emit_clipboard_share(app, failure("receive", fmt_clipboard_error(written.error())));
    return;
  }
  // Recorded only after the write succeeded; where there is no change number, this is what keeps
  // the next poll from sending the text back.
  remember_clipboard_text(*app.state().clipboard_memory, text);
  emit_clipboard_share(app, share_event("receive", "applied", text));
}

void apply_clipboard_files(const AppHandle& app, std::span<const fs::path> paths) {
  // Same joined form and order as share_files_change compares, so without change numbers the
  // received files do not look newly copied.
  store(app.state().clipboard_memory->last_shared_files, joined_paths(paths));
  const std::string preview = clipboard_items_preview(paths);
  platform::Clipboard* clipboard = app.services().clipboard.get();
  auto written =
      clipboard ? write_own(app, *clipboard, [&] { return set_clipboard_files(*clipboard, paths); })
                : std::unexpected(ClipboardError::Unavailable);
  if (!written) {
    emit_clipboard_share(app, failure("receive", fmt_clipboard_error(written.error()), preview));
    return;
  }
  emit_clipboard_share(app, {"receive", "filesApplied", preview, 0, std::nullopt});
}

// Touches neither the clipboard nor the remembered paths; the roots serve only the preview.
void report_lost_clipboard_files(const AppHandle& app, std::span<const fs::path> roots,
                                 const std::string& reason) {
  emit_clipboard_share(app, failure("receive", reason, clipboard_items_preview(roots)));
}

}  // namespace hv::desktop
