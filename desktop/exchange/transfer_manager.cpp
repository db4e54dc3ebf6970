/*
 * Builds the shared transfer state at start-up and turns its entries into the records, audit text
 * and control frames that the rest of the transfer code passes on. An entry and its map key become
 * a TransferRecord, which then goes out as a front-end event or as the detail of a session event.
 * Functions that take a TransferManager read its maps or clock without locking, so the caller
 * holds the lock around them. The emitting and posting functions need only finished records, so
 * they can run after the lock is released.
 */
#include "desktop/exchange/transfer_manager.hpp"

#include <unistd.h>

#include "desktop/exchange/file_names.hpp"
#include "desktop/state/app_handle.hpp"
#include "desktop/state/app_state.hpp"

namespace hv::desktop {

namespace {

namespace fc = file_control;
using core::JsonValue;

// Serves both directions because OutgoingTransfer and IncomingTransfer name these members alike;
// the id is passed separately since an entry does not hold its own map key.
template <class Entry>
TransferRecord entry_record(const TransferManager& m, const Entry& entry, const std::string& id,
                            std::string direction, std::string status) {
  TransferRecord r =
      new_transfer_record(id, entry.name, entry.size, std::move(direction), std::move(status));
  r.bytes_done = entry.meter.done;
  r.speed_bps = meter_speed_bps(entry.meter, m.now());
  r.eta_secs = meter_eta_secs(entry.meter, m.now());
  r.path = entry.path;
  r.by_remote = entry.by_remote;
  return r;
}

}  // namespace

SharedTransferState init_transfer_state(const std::filesystem::path& data_dir, bool hosting,
                                        ProgramFolderSource private_folders,
                                        const core::Clock& clock) {
  TransferManager m;
  m.transfers_dir = data_dir / "transfers";
  (void)core::create_private_folders(m.transfers_dir);
  // For effective user id 1000 the folder name ends in "-1000".
  std::error_code ec;
  // One folder per user: the temporary folder is shared by every user of the machine.
  m.clipboard_root =
      std::filesystem::temp_directory_path(ec) / ("Velmarot-Pano-" + std::to_string(::geteuid()));
  m.temporary_files = TemporaryFiles::start(data_dir);
  m.hosting = hosting;
  m.private_folders = private_folders ? std::move(private_folders) : no_private_folders();
  // Only the address is kept, so the clock must outlive the returned state.
  m.clock = &clock;
  // The state holds mutexes and cannot be moved, so it is built in place around the finished
  // manager and shared by pointer.
  return std::make_shared<TransferState>(std::move(m));
}

// Progress, path and flags keep their defaults here; callers that know them set them afterwards.
TransferRecord new_transfer_record(std::string id, std::string name, std::uint64_t size,
                                   std::string direction, std::string status) {
  TransferRecord r;
  r.transfer_id = std::move(id);
  r.name = std::move(name);
  r.size = size;
  r.direction = std::move(direction);
  r.status = std::move(status);
  return r;
}

TransferRecord outgoing_transfer_record(const TransferManager& m, const OutgoingTransfer& entry,
                                        const std::string& id, std::string status) {
  auto r = entry_record(m, entry, id, "send", std::move(status));
  r.clipboard = entry.clipboard;
  return r;
}

TransferRecord incoming_transfer_record(const TransferManager& m, const IncomingTransfer& entry,
                                        const std::string& id, std::string status) {
  auto r = entry_record(m, entry, id, "receive", std::move(status));
  // An incoming entry has no clipboard flag of its own, so build the record before the id leaves
  // `batch_of_transfer`, or a clipboard file is reported as a plain one.
  r.clipboard = m.batch_of_transfer.contains(id);
  return r;
}

// Order within each group is unspecified, as the maps are unordered.
std::vector<TransferRecord> list_transfers(const TransferManager& m) {
  std::vector<TransferRecord> out;
  for (const auto& [id, offer] : m.pending_offers) {
    out.push_back(new_transfer_record(id, offer.name, offer.size, "receive", "offered"));
  }
  for (const auto& [id, pull] : m.pending_pulls) {
    // A pull knows no size yet, hence 0, and its path is the destination folder rather than a
    // file.
    auto r = new_transfer_record(id, pull.name, 0, "receive", "pending");
    r.path = pull.folder;
    out.push_back(std::move(r));
  }
  for (const auto& [id, entry] : m.outgoing) {
    out.push_back(
        outgoing_transfer_record(m, entry, id, entry.accepted ? "transferring" : "pending"));
  }
  for (const auto& [id, entry] : m.incoming) {
    out.push_back(incoming_transfer_record(m, entry, id, "transferring"));
  }
  return out;
}

void emit_file_transfer_events(const AppHandle& app, const std::vector<TransferRecord>& records) {
  for (const auto& r : records) (void)app.events().emit("file-transfer", to_json(r));
}

std::string transfer_audit_detail(const TransferRecord& r, bool dropped_by_receiver) {
  const std::string name = sanitize_file_name(r.name).value_or("file");
  // "0123456789" becomes "01234567". When the 9th byte is a UTF-8 continuation byte, the id stays
  // whole instead of being cut earlier.
  std::string_view id = r.transfer_id;
  // Cut to 8 bytes unless the 9th byte continues a character.
  if (id.size() > 8 && (static_cast<unsigned char>(id[8]) & 0xC0) != 0x80) id = id.substr(0, 8);
  // Both counts in the tail come from `bytes_done`: 500 gives
  // ";sent=500;acknowledged=500;receiver=dropped".
  return "name=" + name + ";size=" + std::to_string(r.size) + ";direction=" + r.direction +
         ";status=" + r.status + ";transfer=" + std::string(id) +
         ";by_remote=" + (r.by_remote ? "true" : "false") +
         (dropped_by_receiver ? ";sent=" + std::to_string(r.bytes_done) + ";acknowledged=" +
                                    std::to_string(r.bytes_done) + ";receiver=dropped"
                              : "");
}

void post_transfer_audit_event(const AppHandle& app, std::string_view session_id,
                               const TransferRecord& record, bool dropped_by_receiver) {
  app.state().signaling->post_session_event(session_id, "file.transfer",
                                            transfer_audit_detail(record, dropped_by_receiver));
}

// Expects a real error: a success code matches neither test and gets the general read or write
// text.
std::string io_error_text(std::error_code error) {
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
    return "Bulunamadı.";
  }
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return "Erişim izni yok.";
  }
  return "Okunamadı veya yazılamadı.";
}

std::expected<core::Bytes, std::string> offer_frame(std::string id, std::string name,
                                                    std::uint64_t size,
                                                    std::optional<std::string> dest_dir,
                                                    std::optional<ClipTag> clip) {
  // The fields are filled by position, and id and name are both strings, so swapping them would
  // still compile.
  return encode_file_control(
      fc::Offer{std::move(id), std::move(name), size, std::move(dest_dir), std::move(clip)});
}

std::expected<core::Bytes, std::string> reject_frame(std::string id, std::string reason) {
  return encode_file_control(fc::Reject{std::move(id), std::move(reason)});
}

std::expected<core::Bytes, std::string> list_dir_frame(std::string request_id, std::string path) {
  return encode_file_control(fc::ListDir{std::move(request_id), std::move(path)});
}

}  // namespace hv::desktop
