#pragma once
// The one file-transfer state of the application: every transfer this side sends,
// writes, waits to be offered or asked for, the records the front end sees of them, and
// the small builders of control frames that the transfer code shares. Module
// `hv_desktop::files`.
//
// Lock rule: the manager's lock guards its maps only. Nobody holds it across a network
// send, a server call or a folder enumeration; the session code collects what must be
// sent while it holds the lock and sends after releasing it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "desktop/exchange/file_frames.hpp"
#include "desktop/exchange/private_folders.hpp"
#include "desktop/exchange/safe_files.hpp"
#include "desktop/exchange/temporary_files.hpp"

namespace hv::desktop {

class AppHandle;

inline constexpr std::uint64_t kMaxTransferSize = 4'294'967'296ULL;
// Files written at once; a further offer is refused.
inline constexpr std::size_t kMaxIncomingTransfers = 16;
// Offers waiting for the local user; a further plain offer is refused.
inline constexpr std::size_t kMaxPendingOffers = 64;

struct OutgoingTransfer {
  std::string path;
  std::string name;
  std::chrono::steady_clock::time_point last_ack_progress;
  TransferMeter meter;  // done: bytes sent
  std::uint64_t size = 0;
  std::uint64_t acked = 0;
  core::Sha256Stream digest;
  std::uint64_t hashed_to = 0;
  std::string file_digest;  // of every byte, in hex, once `hashed_to` reached `size`
  bool accepted = false;
  bool by_remote = false;
  bool clipboard = false;  // a file of a clipboard batch: it moves only while both permit
  // The receiver's count as last told, also while the transfer waits for a permission;
  // only `acked` moves the sender on.
  std::uint64_t receiver_count = 0;
  // The file as it was offered: each pass that sends opens the path again and reads only
  // when it still names this file at `size`.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct IncomingTransfer {
  std::string path;  // the final path, shown to the user
  std::string name;
  TransferMeter meter;  // done: bytes written, the next offset expected
  std::uint64_t size = 0;
  core::Sha256Stream digest;
  // Names the temporary file in the record of this run's temporary files until it goes
  // (after `file`, which goes first).
  TemporaryFiles::Entry recorded;
  // Written under a temporary name in the destination folder (held open) and renamed to
  // `final_name` or a numbered variant once the digest matched; deleted when dropped.
  PartialFile file;
  std::string final_name;
  bool by_remote = false;
  // The digest of a Complete that came while the permission governing the file was off:
  // the file is checked and finished with it once the permission is back.
  std::optional<std::string> kept_complete;
};

struct PendingOffer {
  std::string name;
  std::uint64_t size = 0;
};

struct PendingPull {
  std::string folder;
  std::string name;
};

// A clipboard batch being received: its folder, what goes on the clipboard once every
// file of it has arrived, and what it may still take. The first file it loses fails it:
// the user hears why at once, and its offers still to come or waiting are refused.
struct ClipboardBatch {
  std::filesystem::path folder;
  std::vector<std::string> roots;
  std::uint32_t expected = 1;
  std::uint32_t ok = 0;
  std::uint32_t failed = 0;
  std::string failure;        // why the first of the failed files did not arrive
  std::uint32_t offered = 0;  // offers taken for it
  std::uint64_t bytes = 0;    // their sizes added up
};

// A clipboard batch's offer waiting for a free place among the files being written.
struct QueuedBatchOffer {
  std::string transfer_id;
  std::string name;
  std::uint64_t size = 0;
  std::string batch;
  // The destination below the clipboard-files folder: the batch folder, then its
  // subfolders.
  std::vector<std::string> folders;
};

namespace file_events {
struct RemoteBrowse {
  std::string path;
};
struct RemoteDir {
  DirListing listing;
};
// A clipboard batch whose every file arrived: its files and folders go on the local
// clipboard.
struct ClipboardFilesReady {
  std::vector<std::filesystem::path> paths;
};
// A clipboard batch that lost files: nothing of it goes on the clipboard.
struct ClipboardFilesLost {
  std::vector<std::filesystem::path> roots;  // the copied names, for the preview
  std::string reason;
};
}  // namespace file_events
using FileSessionEvent =
    std::variant<file_events::RemoteBrowse, file_events::RemoteDir,
                 file_events::ClipboardFilesReady, file_events::ClipboardFilesLost>;

struct TransferManager {
  std::filesystem::path transfers_dir;
  std::vector<FileSessionEvent> session_events;
  std::filesystem::path clipboard_root;
  std::unordered_map<std::string, OutgoingTransfer> outgoing;
  std::unordered_map<std::string, IncomingTransfer> incoming;
  std::unordered_map<std::string, PendingOffer> pending_offers;
  std::unordered_map<std::string, PendingPull> pending_pulls;
  // Clipboard batches being received, by batch id, and the batch of each of their files.
  std::unordered_map<std::string, ClipboardBatch> clipboard_batches;
  std::unordered_map<std::string, std::string> batch_of_transfer;
  std::deque<QueuedBatchOffer> queued_batch_offers;
  // The "completed" records of the last sends closed by a Complete (at most 64), newest
  // last. A receiver sends no Cancel once it has the Complete: a Cancel for one of them is
  // its word that it dropped the file, a Reject that its check of the file failed, and the
  // row says so.
  std::deque<TransferRecord> completed_sends;
  bool hosting = false;
  bool clipboard_allowed = false;
  // Folders a peer may never reach, nor a clipboard batch take from or put into: where
  // the program keeps its data, configuration, keys and run-time state (see PrivateFolders).
  ProgramFolderSource private_folders;
  // The received files under their temporary names, recorded in the data folder.
  std::shared_ptr<TemporaryFiles> temporary_files;
  const core::Clock* clock = &core::system_clock();
  // Buffers of data frames already sent, reused for the next ones so that a transfer
  // does not map fresh memory for every chunk.
  std::vector<core::Bytes> spare_frames;

  std::chrono::steady_clock::time_point now() const { return clock->monotonic(); }
};

// The manager behind its lock, and the order of what a sender puts on the link: a send
// pass holds `send_order` from taking its chunks until they went out, and a cancel from
// removing a transfer until its Cancel went out. The peer thus gets every chunk that the
// cancelled record counts before the Cancel, and none after it. Taken before the lock.
// A send pass waits while a cancel waits for it, so that its next pass cannot take the
// order again first, pass after pass; a session's end holds the passes back that way too.
struct TransferState : core::Guarded<TransferManager> {
  using core::Guarded<TransferManager>::Guarded;
  // Holds the send passes back while it lives, from the end of the one under way: no chunk
  // goes out meanwhile.
  class PassesHeld {
   public:
    explicit PassesHeld(TransferState& t) : t_(t) {
      ++t_.cancels_waiting;
      const std::lock_guard pass_over(t_.send_order);
    }
    ~PassesHeld() { --t_.cancels_waiting; }
    PassesHeld(const PassesHeld&) = delete;
    PassesHeld& operator=(const PassesHeld&) = delete;

   private:
    TransferState& t_;
  };
  // Raised after a session thread handled a file message: a session's end waits on it for
  // the acknowledgements of what went out (see end_session_transfers_here).
  void note_message_handled() {
    { const std::lock_guard held(handled_mutex); }
    handled.notify_all();
  }
  std::mutex send_order;
  std::atomic<int> cancels_waiting{0};
  std::mutex handled_mutex;
  std::condition_variable handled;
};
using SharedTransferState = std::shared_ptr<TransferState>;

// Makes `<data>/transfers` (a failure is ignored: accepting into it fails later) and the
// empty manager, with the data folder's record of temporary files (see TemporaryFiles);
// without `private_folders` no folder is private.
SharedTransferState init_transfer_state(const std::filesystem::path& data_dir, bool hosting,
                                        ProgramFolderSource private_folders,
                                        const core::Clock& clock = core::system_clock());

TransferRecord new_transfer_record(std::string id, std::string name, std::uint64_t size,
                                   std::string direction, std::string status);
TransferRecord outgoing_transfer_record(const TransferManager& m, const OutgoingTransfer& entry,
                                        const std::string& id, std::string status);
TransferRecord incoming_transfer_record(const TransferManager& m, const IncomingTransfer& entry,
                                        const std::string& id, std::string status);

// Offers, pulls, outgoing, then incoming.
std::vector<TransferRecord> list_transfers(const TransferManager& m);
// One `file-transfer` event per record; failures are ignored.
void emit_file_transfer_events(const AppHandle& app, const std::vector<TransferRecord>& records);
// The session event "file.transfer" of a completed transfer; of a completed send whose
// receiver then cancelled and dropped the file (`dropped_by_receiver`), it adds the bytes
// sent and acknowledged and that the receiver dropped them.
std::string transfer_audit_detail(const TransferRecord& record, bool dropped_by_receiver = false);
void post_transfer_audit_event(const AppHandle& app, std::string_view session_id,
                               const TransferRecord& record, bool dropped_by_receiver = false);

// "Bulunamadı.", "Erişim izni yok." or "Okunamadı veya yazılamadı.".
std::string io_error_text(std::error_code error);

std::expected<core::Bytes, std::string> offer_frame(std::string id, std::string name,
                                                    std::uint64_t size,
                                                    std::optional<std::string> dest_dir,
                                                    std::optional<ClipTag> clip = std::nullopt);
std::expected<core::Bytes, std::string> reject_frame(std::string id, std::string reason);
std::expected<core::Bytes, std::string> list_dir_frame(std::string request_id, std::string path);

}  // namespace hv::desktop
