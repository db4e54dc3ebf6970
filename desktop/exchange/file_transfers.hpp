#pragma once
// Sending and receiving files over the session link, and the steps the file-transfer
// commands call. The session threads hand every file-transfer message to
// `dispatch_file_message` and call `pump_file_transfers` once per pass; both change
// the manager under its lock, then release it before anything is sent, enumerated or
// posted (`FileStep` carries that work out of the lock).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/json.hpp"
#include "desktop/exchange/transfer_manager.hpp"
#include "desktop/link/channel.hpp"
#include "relay/frames.hpp"

namespace hv::desktop {

class AppHandle;
class AppState;

inline constexpr std::size_t kChunksPerPass = 4;
// A session thread's passes while a file goes out come at least this often.
inline constexpr std::chrono::milliseconds kFilePassEvery{5};
inline constexpr std::uint64_t kSendWindow = 1'599'999;
inline constexpr auto kAckStall = std::chrono::seconds(5);

// One frame for the peer, and what to undo when it cannot be sent.
struct PeerMessage {
  enum class OnFailure {
    Nothing,
    ForgetOutgoing,  // the offer of a pull answer: the entry goes, its record is dropped
    ForgetIncoming,  // an Accept: the new file goes, its record is dropped
    RewindOutgoing,  // a chunk: the sender goes back to `offset`, later chunks wait
    FailRecord,      // Complete: the record becomes "failed"
  };
  core::Bytes frame;
  OnFailure on_failure = OnFailure::Nothing;
  std::string transfer_id;
  std::uint64_t offset = 0;
  std::optional<std::size_t> record;  // index into `FileStep::records`
  // File data (a chunk or the Complete) of a clipboard batch's file: it needs the
  // clipboard permission too.
  bool clipboard_file = false;
};

// What one locked step leaves for after the lock: frames in order, records to emit,
// events to deliver, and a folder listing the peer asked for.
struct FileStep {
  std::vector<TransferRecord> records;
  // Records of sends the server was told had completed, whose receiver then dropped the
  // file: it is told too.
  std::vector<std::size_t> corrections;
  std::vector<PeerMessage> messages;
  // Sends whose Complete is among `messages`: one held back by a permission withdrawn
  // before it was written waits again.
  std::vector<std::pair<std::string, OutgoingTransfer>> completing;
  std::vector<FileSessionEvent> events;
  std::optional<file_control::ListDir> listing_request;
  ProgramFolderSource private_folders;  // what the listing may not show
};

// ---- session threads

// The session thread's own view of its channel and the role it sends as.
struct SessionLink {
  std::shared_ptr<ChannelHandle> channel;
  relay::Role role = relay::Role::Client;
};

// Whether this side hosts the session: it answers listings, pulls and uploads only then.
void set_transfers_hosting(AppState& state, bool hosting);

void dispatch_file_message(const AppHandle& app, const SharedTransferState& transfers,
                           bool files_allowed, core::ByteView message, const SessionLink& link);
// One pass over the transfers (see run_transfer_pass): the sends' chunks and Completes go
// out, and received files whose kept Complete may now be applied are finished. True when
// something was sent, so that the caller's next pass may come sooner.
bool pump_file_transfers(const AppHandle& app, const SharedTransferState& transfers,
                         const SessionLink& link);
// The session is over: a received file whose Complete was kept (its permission was off)
// is finished as the Complete says, as its sender already reported it; every other
// transfer of the session ends ("failed", "Oturum sona erdi."), each unfinished received
// file is deleted and every file is closed. A clipboard batch still being received fails
// with the same text and goes on no clipboard. The server hears of the finished files as
// of any completed one.
void end_session_transfers(const AppHandle& app, const SharedTransferState& transfers,
                           const SessionLink& link);
// This side's user ends the session (Disconnect, quitting), the link still working: its
// transfers end as above, just before the bye, at the counts both sides then tell. No more
// chunks go out, and the receivers' acknowledgements of those on the way are waited for,
// at most `ack_wait`; a received file's count goes to its sender ahead of the bye.
inline constexpr std::chrono::milliseconds kEndAckWait{2000};
void end_session_transfers_here(const AppHandle& app, relay::Role own_role,
                                std::chrono::milliseconds ack_wait = kEndAckWait);

// ---- what the page shows of the peer's texts

// The most characters a peer's text (a name, a path, a reason) shows, "…" included.
inline constexpr std::size_t kMaxPeerTextChars = 200;

// A text the peer sent as the page may show it (core::utf8_display_text): without control
// or direction characters, at most `kMaxPeerTextChars` characters, and U+FFFD for a text
// of which nothing could be shown.
std::string shown_peer_text(std::string_view text);
// A host's listing as the operator's page gets it: its names and error as shown, and
// beside each path, kept exactly for the requests that name it again, "shownPath".
core::JsonValue remote_listing_payload(DirListing listing);

// ---- steps under the manager's lock

// A Complete that comes while the permission governing its file is off is kept on the
// file, which is finished by the first pass once the permission is back.
FileStep handle_file_frame(TransferManager& m, core::ByteView message, bool files_allowed);
// One pass: the chunks and Completes of the sends, and the received files whose Complete
// was kept. Moves nothing of a transfer while the permission that governs it is off:
// `files_allowed`, and for a clipboard batch's file the manager's `clipboard_allowed` too.
FileStep run_transfer_pass(TransferManager& m, bool files_allowed);
// Whether a pass has work: a send under way, or a received file with a kept Complete.
bool transfer_pass_due(const TransferManager& m);

// Opens an incoming transfer of an offer into `folder`: its record and the Accept, or a
// Reject and a "failed" record with the error text, which is also the result.
std::expected<void, std::string> accept_offer_into(TransferManager& m, const std::string& id,
                                                   const std::string& name, std::uint64_t size,
                                                   core::UniqueFd folder,
                                                   const std::string& folder_text, bool by_remote,
                                                   FileStep& step);

// Registers a "pending" outgoing transfer of a file the local user chose.
std::expected<TransferRecord, std::string> prepare_outgoing_file(TransferManager& m, std::string id,
                                                                 const std::string& path,
                                                                 bool by_remote);
// (Accept frame, "transferring" record) of a waiting offer, stored in the transfers folder.
std::expected<std::pair<core::Bytes, TransferRecord>, std::string> accept_pending_offer(
    TransferManager& m, const std::string& id);
// (Pull frame, "pending" record).
std::expected<std::pair<core::Bytes, TransferRecord>, std::string> prepare_download(
    TransferManager& m, const std::string& remote_path, const std::string& local_folder);

// What a local cancel leaves to send, in order, and the transfer's "cancelled" record,
// which keeps the bytes done at the cancel. A file being written also tells the sender
// how much of it was written, so that both sides show the same count. A transfer that
// had already ended (completed a moment before the press, say) has no record: it stays
// as it ended.
struct LocalCancel {
  std::vector<core::Bytes> frames;
  std::optional<TransferRecord> record;
};
LocalCancel cancel_local_transfer(TransferManager& m, const std::string& id);

// Sends the step's frames (undoing what a failed one asks, under the lock again) and
// lets go of `send_order`, answers its listing request, posts the completed transfers'
// audit events, then emits its records and events. Called with no lock held.
void finish_file_step(const AppHandle& app, const SharedTransferState& transfers, FileStep step,
                      const SessionLink& link, std::unique_lock<std::mutex> send_order = {});

}  // namespace hv::desktop
