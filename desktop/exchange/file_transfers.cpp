#include "desktop/exchange/file_transfers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "desktop/exchange/clipboard_batches.hpp"
#include "desktop/exchange/clipboard_share.hpp"
#include "desktop/exchange/file_names.hpp"
#include "desktop/exchange/folder_browsing.hpp"
#include "desktop/state/app_handle.hpp"
#include "desktop/state/app_state.hpp"

namespace hv::desktop {

namespace {

namespace fc = file_control;
using OnFailure = PeerMessage::OnFailure;

constexpr std::string_view kNoFolder = "Hedef klasör bulunamadı.";
constexpr std::string_view kIntegrity = "Dosya bütünlüğü doğrulanamadı.";
constexpr std::string_view kNotDelivered = "Uzak cihaza gönderilemedi.";
constexpr std::string_view kSessionEnded = "Oturum sona erdi.";
constexpr std::string_view kNotReceived = "Dosya alınamadı.";
constexpr std::string_view kTooMany = "Aynı anda alınan dosya sayısı sınırda.";
constexpr std::string_view kTooManyOffers = "Bekleyen teklif sayısı sınırda.";
constexpr std::string_view kNoSpace = "Hedef diskte yeterli boş alan yok.";
constexpr std::string_view kDroppedAfterComplete =
    "Dosyanın tamamı gönderildi ve alındığı onaylandı; alıcı ardından iptal edip dosyayı sildi.";
// A SHA-256 digest in hex.
constexpr std::size_t kDigestHexChars = 64;
// Completed sends kept for a Cancel that crossed their Complete on the way, or a Reject of
// a receiver whose check of the file failed.
constexpr std::size_t kCompletedSendsKept = 64;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Whether a transfer's file data (chunks and the Complete) may move now: a file's only
// while files are permitted, a clipboard batch's file only while the clipboard is too. The
// one rule for what a send pass takes, what a receiver takes, and what is written.
bool may_move(bool files_allowed, bool clipboard_allowed, bool clipboard_file) {
  return files_allowed && (!clipboard_file || clipboard_allowed);
}

bool may_move(const TransferManager& m, bool files_allowed, const OutgoingTransfer& e) {
  return may_move(files_allowed, m.clipboard_allowed, e.clipboard);
}

bool may_move(const TransferManager& m, bool files_allowed, const std::string& incoming_id) {
  return may_move(files_allowed, m.clipboard_allowed, m.batch_of_transfer.contains(incoming_id));
}

std::string join_display(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// "report (1).pdf", "archive.tar (2).gz", "README (3)".
std::string numbered_name(const std::string& name, int n) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  return stem + " (" + std::to_string(n) + ")" + ext;
}

std::vector<std::string> free_name_candidates(const std::string& name) {
  std::vector<std::string> names{name};
  for (int n = 1; n <= 999; ++n) names.push_back(numbered_name(name, n));
  return names;
}

std::optional<core::Bytes> encoded(const FileControl& control) {
  auto frame = encode_file_control(control);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

void add_message(FileStep& step, const FileControl& control,
                 OnFailure on_failure = OnFailure::Nothing, std::string id = {},
                 std::optional<std::size_t> record = std::nullopt) {
  if (auto frame = encoded(control)) {
    step.messages.push_back({std::move(*frame), on_failure, std::move(id), 0, record});
  }
}

std::size_t add_record(FileStep& step, TransferRecord record) {
  step.records.push_back(std::move(record));
  return step.records.size() - 1;
}

core::UniqueFd open_local_folder(const std::string& path) {
  return core::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// ---- outgoing

// A file the local user chose, opened for reading without waiting on a FIFO.
core::UniqueFd open_local_file(const std::string& path) {
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file) ::fcntl(file.get(), F_SETFL, O_RDONLY);
  return file;
}

// Why a transfer ends when its path no longer names the file that was offered, at the
// size it was offered with.
std::string source_changed_text() {
  return io_error_text(std::make_error_code(std::errc::io_error));
}

// The entry's file opened again for one pass; the text the transfer fails with when it
// cannot be opened or is no longer the file that was offered.
std::expected<core::UniqueFd, std::string> reopen_source(const OutgoingTransfer& e) {
  core::UniqueFd file;
  if (e.by_remote) {
    // Checked against the private folders when it was opened for the peer: the same file
    // (same device and inode, below) is the one that passed.
    auto opened = open_peer_path(e.path, PathKind::File, no_private_folders());
    if (!opened) return std::unexpected(opened.error().text);
    file = std::move(*opened);
  } else {
    file = open_local_file(e.path);
    if (!file) return std::unexpected(io_error_text(last_error()));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(io_error_text(last_error()));
  if (static_cast<std::uint64_t>(st.st_dev) != e.device ||
      static_cast<std::uint64_t>(st.st_ino) != e.inode ||
      static_cast<std::uint64_t>(st.st_size) != e.size) {
    return std::unexpected(source_changed_text());
  }
  return file;
}

// Registers a file opened for the offer; the descriptor is not kept.
std::expected<TransferRecord, std::string> register_outgoing(TransferManager& m, std::string id,
                                                             const std::string& path, int file,
                                                             bool by_remote) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return std::unexpected(io_error_text(last_error()));
  if (S_ISDIR(st.st_mode))
    return std::unexpected("Klasörler aktarılamaz; içindeki dosyaları seçin.");
  if (!S_ISREG(st.st_mode)) return std::unexpected("Seçilen yol bir dosya değil.");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return std::unexpected("Boş dosya gönderilemez.");
  if (size > kMaxTransferSize) return std::unexpected("Dosya çok büyük (üst sınır 4096 MB).");
  const std::string last = std::filesystem::path(path).filename().string();
  const auto name = core::utf8_valid(last) ? sanitize_file_name(last) : std::nullopt;
  if (!name) return std::unexpected("Dosya adı geçersiz.");
  OutgoingTransfer entry;
  entry.path = path;
  entry.name = *name;
  entry.size = size;
  entry.meter = new_transfer_meter(size, m.now());
  entry.last_ack_progress = m.now();
  entry.by_remote = by_remote;
  entry.device = static_cast<std::uint64_t>(st.st_dev);
  entry.inode = static_cast<std::uint64_t>(st.st_ino);
  auto record = outgoing_transfer_record(m, entry, id, "pending");
  m.outgoing.insert_or_assign(std::move(id), std::move(entry));
  return record;
}

void apply_accept(TransferManager& m, const std::string& id, FileStep& step) {
  auto it = m.outgoing.find(id);
  if (it == m.outgoing.end()) return;
  auto& e = it->second;
  e.accepted = true;
  e.meter = new_transfer_meter(e.size, m.now());
  e.acked = 0;
  e.receiver_count = 0;
  e.last_ack_progress = m.now();
  e.digest = core::Sha256Stream();
  e.hashed_to = 0;
  e.file_digest.clear();
  add_record(step, outgoing_transfer_record(m, e, id, "transferring"));
}

void apply_progress(TransferManager& m, const fc::Progress& p, bool files_allowed, FileStep& step) {
  auto it = m.outgoing.find(p.transfer_id);
  if (it == m.outgoing.end()) return;
  auto& e = it->second;
  // Never more than was ever sent: the receiver cannot hold bytes it was not given.
  const std::uint64_t count = std::min({p.bytes_done, e.hashed_to, e.size});
  e.receiver_count = std::max(e.receiver_count, count);
  // A count taken while the transfer waits for a permission is only noted (a cancel's row
  // shows it): it neither opens the window nor brings the Complete.
  if (!may_move(m, files_allowed, e)) return;
  if (count > e.acked) {
    e.acked = count;
    if (e.acked > e.meter.done) meter_set_done(e.meter, e.acked);
    e.last_ack_progress = m.now();
  }
  if (!meter_progress_due(e.meter, m.now())) return;
  auto r = outgoing_transfer_record(m, e, p.transfer_id, "transferring");
  r.bytes_done = e.acked;
  add_record(step, std::move(r));
}

// The transfer ends as "failed". The peer is told why (a Reject carries the reason, which
// its row shows too), then cancelled: a receiver that takes no Reject of a file it is
// writing still drops its unfinished file.
void fail_outgoing(TransferManager& m, const std::string& id, std::string error, FileStep& step) {
  auto node = m.outgoing.extract(id);
  auto r = outgoing_transfer_record(m, node.mapped(), id, "failed");
  r.error = error;
  add_record(step, std::move(r));
  add_message(step, fc::Reject{id, std::move(error)});
  add_message(step, fc::Cancel{id});
}

// Reads exactly `buffer.size()` bytes at `offset`; false at a read error or an early end.
enum class ReadResult { Ok, Short, Error };
ReadResult read_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  while (!buffer.empty()) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::Error;
    if (n == 0) return ReadResult::Short;
    buffer = buffer.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return ReadResult::Ok;
}

void send_entry_chunks(TransferManager& m, const std::string& id, bool files_allowed,
                       FileStep& step) {
  auto& e = m.outgoing.at(id);
  const auto now = m.now();
  if (!may_move(m, files_allowed, e)) {
    // Nothing of it leaves while it waits, resends and the Complete included. What was in
    // flight goes again from the confirmed count once it may move, after a full stall time.
    if (e.meter.done > e.acked) meter_set_done(e.meter, e.acked);
    e.last_ack_progress = now;
    return;
  }
  if (e.acked >= e.size && e.hashed_to >= e.size) {
    auto complete = encoded(fc::Complete{id, e.file_digest});
    if (!complete) return;
    auto r = outgoing_transfer_record(m, e, id, "completed");
    r.bytes_done = e.size;
    r.eta_secs = 0;
    if (m.completed_sends.size() >= kCompletedSendsKept) m.completed_sends.pop_front();
    m.completed_sends.push_back(r);
    const std::size_t at = add_record(step, std::move(r));
    step.messages.push_back({std::move(*complete), OnFailure::FailRecord, id, 0, at, e.clipboard});
    step.completing.emplace_back(id, std::move(m.outgoing.extract(id).mapped()));
    return;
  }
  if (e.meter.done > e.acked && now - e.last_ack_progress >= kAckStall) {
    core::log_info("network", "dosya onayı gecikti, yeniden gönderiliyor",
                   {{"module", std::string_view("hv_desktop::files")},
                    {"transfer", std::string_view(id)},
                    {"acked", e.acked}});
    meter_set_done(e.meter, e.acked);
    e.last_ack_progress = now;
  }
  if (e.meter.done >= e.size || e.meter.done - e.acked > kSendWindow) return;
  // Open only while this pass sends from it: a transfer holds no descriptor between passes.
  auto source = reopen_source(e);
  if (!source) {
    fail_outgoing(m, id, std::move(source.error()), step);
    return;
  }
  std::size_t chunks = 0;
  while (chunks < kChunksPerPass && e.meter.done < e.size &&
         e.meter.done - e.acked <= kSendWindow) {
    const std::uint64_t sent = e.meter.done;
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kMaxChunkPayload, e.size - sent));
    // The frame is made with room for the payload, which is read straight into it.
    core::Bytes storage;
    if (!m.spare_frames.empty()) {
      storage = std::move(m.spare_frames.back());
      m.spare_frames.pop_back();
    }
    auto frame = encode_chunk_frame(id, sent, {}, std::move(storage));
    if (!frame) break;
    frame->resize(kChunkHeaderSize + n);
    const auto payload = std::span(*frame).subspan(kChunkHeaderSize);
    const ReadResult read = read_at(source->get(), payload, sent);
    if (read == ReadResult::Short) {
      fail_outgoing(m, id, source_changed_text(), step);
      return;
    }
    if (read == ReadResult::Error) break;
    if (e.hashed_to >= sent && e.hashed_to < sent + n) {
      e.digest.update(payload.subspan(static_cast<std::size_t>(e.hashed_to - sent)));
      e.hashed_to = sent + n;
      if (e.hashed_to == e.size) e.file_digest = digest_hex(e.digest);
    }
    meter_add_bytes(e.meter, n);
    step.messages.push_back(
        {std::move(*frame), OnFailure::RewindOutgoing, id, sent, std::nullopt, e.clipboard});
    ++chunks;
  }
  if (chunks > 0 && meter_progress_due(e.meter, m.now())) {
    auto r = outgoing_transfer_record(m, e, id, "transferring");
    r.bytes_done = e.acked;
    add_record(step, std::move(r));
  }
}

// ---- incoming

std::expected<std::pair<core::Bytes, TransferRecord>, std::string> open_incoming_transfer(
    TransferManager& m, const std::string& id, const std::string& name, std::uint64_t size,
    core::UniqueFd folder, const std::string& folder_text, bool by_remote) {
  if (m.incoming.size() >= kMaxIncomingTransfers) return std::unexpected(std::string(kTooMany));
  if (!folder) return std::unexpected(io_error_text(last_error()));
  if (!join_confined(folder_text, name)) return std::unexpected("geçersiz hedef");
  std::optional<std::string> final_name;
  for (const auto& candidate : free_name_candidates(name)) {
    if (!name_taken(folder.get(), candidate)) {
      final_name = candidate;
      break;
    }
  }
  if (!final_name) return std::unexpected("Hedef dosya adı üretilemedi.");
  auto space = free_space(folder.get());
  if (!space) return std::unexpected(io_error_text(space.error()));
  if (*space < size) return std::unexpected(std::string(kNoSpace));
  const std::string temporary_name = new_temporary_file_name();
  // Recorded before it is made, so that a run killed at any moment leaves it named.
  auto recorded = m.temporary_files ? m.temporary_files->note(folder.get(), temporary_name)
                                    : TemporaryFiles::Entry{};
  const core::UniqueFd folder_again(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  auto file = PartialFile::create(std::move(folder), temporary_name, size);
  if (!file) return std::unexpected(io_error_text(file.error()));
  if (folder_again) recorded.made(folder_again.get());
  IncomingTransfer entry;
  entry.path = join_display(folder_text, *final_name);
  entry.name = name;
  entry.meter = new_transfer_meter(size, m.now());
  entry.size = size;
  entry.recorded = std::move(recorded);
  entry.file = std::move(*file);
  entry.final_name = *final_name;
  entry.by_remote = by_remote;
  auto record = incoming_transfer_record(m, entry, id, "transferring");
  m.incoming.insert_or_assign(id, std::move(entry));
  auto accept = encode_file_control(fc::Accept{id});
  if (!accept) return std::unexpected(accept.error());
  return std::pair{std::move(*accept), std::move(record)};
}

}  // namespace

std::expected<void, std::string> accept_offer_into(TransferManager& m, const std::string& id,
                                                   const std::string& name, std::uint64_t size,
                                                   core::UniqueFd folder,
                                                   const std::string& folder_text, bool by_remote,
                                                   FileStep& step) {
  auto opened =
      open_incoming_transfer(m, id, name, size, std::move(folder), folder_text, by_remote);
  if (!opened) {
    add_message(step, fc::Reject{id, opened.error()});
    auto r = new_transfer_record(id, name, size, "receive", "failed");
    r.path = folder_text;
    r.by_remote = by_remote;
    r.error = opened.error();
    add_record(step, std::move(r));
    return std::unexpected(std::move(opened.error()));
  }
  const std::size_t at = add_record(step, std::move(opened->second));
  step.messages.push_back({std::move(opened->first), OnFailure::ForgetIncoming, id, 0, at});
  return {};
}

namespace {

void handle_offer(TransferManager& m, fc::Offer offer, FileStep& step) {
  const auto name = sanitize_file_name(offer.name);
  if (!name || offer.size == 0 || offer.size > kMaxTransferSize) return;
  const std::string& id = offer.transfer_id;
  // A second offer under the id of a transfer that is moving would orphan its file.
  if (m.incoming.contains(id) || m.outgoing.contains(id)) return;
  if (offer.clip) {
    take_clipboard_offer(m, offer, *name, step);
    return;
  }
  if (auto pull = m.pending_pulls.extract(id)) {
    const auto& folder = pull.mapped().folder;
    (void)accept_offer_into(m, id, *name, offer.size, open_local_folder(folder), folder, false,
                            step);
    return;
  }
  if (!offer.dest_dir) {
    if (m.pending_offers.size() >= kMaxPendingOffers && !m.pending_offers.contains(id)) {
      add_message(step, fc::Reject{id, std::string(kTooManyOffers)});
      return;
    }
    m.pending_offers.insert_or_assign(id, PendingOffer{*name, offer.size});
    add_record(step, new_transfer_record(id, *name, offer.size, "receive", "offered"));
    return;
  }
  if (!m.hosting) return;
  auto folder = open_peer_path(*offer.dest_dir, PathKind::Folder, m.private_folders);
  if (!folder) {
    const bool missing = folder.error().text == "Bulunamadı.";
    add_message(step, fc::Reject{id, missing ? std::string(kNoFolder) : folder.error().text});
    return;
  }
  (void)accept_offer_into(m, id, *name, offer.size, std::move(*folder),
                          peer_path_text(*offer.dest_dir), true, step);
}

void handle_pull(TransferManager& m, const fc::Pull& pull, FileStep& step) {
  if (!m.hosting || !is_valid_transfer_id(pull.transfer_id) ||
      m.outgoing.contains(pull.transfer_id)) {
    return;
  }
  // As many files go to the peer at once as come from it.
  const auto pulled = std::count_if(m.outgoing.begin(), m.outgoing.end(),
                                    [](const auto& entry) { return entry.second.by_remote; });
  if (static_cast<std::size_t>(pulled) >= kMaxIncomingTransfers) {
    add_message(step, fc::Reject{pull.transfer_id, std::string(kTooMany)});
    return;
  }
  auto file = open_peer_path(pull.path, PathKind::File, m.private_folders);
  auto record =
      file ? register_outgoing(m, pull.transfer_id, peer_path_text(pull.path), file->get(), true)
           : std::unexpected(file.error().text);
  if (!record) {
    add_message(step, fc::Reject{pull.transfer_id, record.error()});
    return;
  }
  auto offer = offer_frame(pull.transfer_id, record->name, record->size, std::nullopt);
  if (!offer) {
    m.outgoing.erase(pull.transfer_id);
    return;
  }
  const std::size_t at = add_record(step, std::move(*record));
  step.messages.push_back({std::move(*offer), OnFailure::ForgetOutgoing, pull.transfer_id, 0, at});
}

// The record of a send closed by its Complete, taken out of those kept; none when it is not
// among them.
std::optional<TransferRecord> take_completed_send(TransferManager& m, const std::string& id) {
  auto sent = std::ranges::find(m.completed_sends, id, &TransferRecord::transfer_id);
  if (sent == m.completed_sends.end()) return std::nullopt;
  TransferRecord r = std::move(*sent);
  m.completed_sends.erase(sent);
  return r;
}

// The peer refused an offer of this side's, could not keep a file this side sent whole
// (its check failed), could not send a file asked of it, or could not go on sending a file
// being written here. Its reason is the one the row shows.
void handle_reject(TransferManager& m, const fc::Reject& reject, FileStep& step) {
  const std::string& id = reject.transfer_id;
  const std::string reason = shown_peer_text(reject.reason);
  const bool given = !reason.empty() && reason != "rejected";
  if (auto node = m.outgoing.extract(id)) {
    auto r = outgoing_transfer_record(m, node.mapped(), id, "rejected");
    if (given) r.error = reason;
    add_record(step, std::move(r));
  } else if (auto sent = take_completed_send(m, id)) {
    // The row, and the server told of a completed send, say that every byte was sent and
    // acknowledged and that the receiver then dropped the file.
    sent->status = "failed";
    sent->error = given ? reason : std::string(kNotReceived);
    step.corrections.push_back(add_record(step, std::move(*sent)));
  } else if (auto pull = m.pending_pulls.extract(id)) {
    auto r = new_transfer_record(id, pull.mapped().name, 0, "receive", "failed");
    r.path = pull.mapped().folder;
    r.error = given ? reason : std::string(kNotReceived);
    add_record(step, std::move(r));
  } else if (auto writing = m.incoming.extract(id)) {
    auto r = incoming_transfer_record(m, writing.mapped(), id, "failed");
    writing.mapped().file.discard();
    r.path.reset();
    r.error = given ? reason : std::string(kNotReceived);
    r.eta_secs = 0;
    note_batch_file_lost(m, id, *r.error);
    add_record(step, std::move(r));
  }
}

// The peer cancelled `id`. A transfer that already ended here stays as it ended, except a
// send closed by a Complete: a receiver sends no Cancel once it has the Complete, so this
// one crossed it, however late it comes, and the receiver dropped the file. The row, and
// the server told of a completed send, say that every byte was sent and acknowledged and
// that the receiver then dropped the file.
void handle_cancel(TransferManager& m, const std::string& id, FileStep& step) {
  std::optional<TransferRecord> r;
  bool corrects_completed = false;
  if (auto node = m.outgoing.extract(id)) {
    // What the receiver confirmed: a receiver that cancels tells its count just before.
    r = outgoing_transfer_record(m, node.mapped(), id, "cancelled");
    r->bytes_done = node.mapped().receiver_count;
  } else if (auto sent = take_completed_send(m, id)) {
    r = std::move(sent);
    r->status = "cancelled";
    r->error = std::string(kDroppedAfterComplete);
    corrects_completed = true;
  }
  if (auto offer = m.pending_offers.extract(id)) {
    r = new_transfer_record(id, offer.mapped().name, offer.mapped().size, "receive", "cancelled");
  }
  if (auto queued = std::ranges::find(m.queued_batch_offers, id, &QueuedBatchOffer::transfer_id);
      queued != m.queued_batch_offers.end()) {
    r = new_transfer_record(id, queued->name, queued->size, "receive", "cancelled");
  }
  if (auto pull = m.pending_pulls.extract(id)) {
    r = new_transfer_record(id, pull.mapped().name, 0, "receive", "cancelled");
    r->path = pull.mapped().folder;
  }
  if (auto node = m.incoming.extract(id)) {
    r = incoming_transfer_record(m, node.mapped(), id, "cancelled");
    node.mapped().file.discard();
  }
  if (!r) return;
  note_batch_file_lost(m, id, kBatchFileCancelled);
  r->eta_secs = 0;
  const std::size_t at = add_record(step, std::move(*r));
  if (corrects_completed) step.corrections.push_back(at);
}

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The received file's length and digest are checked against its Complete, and the file
// is published under its final name or deleted.
void finish_received_file(TransferManager& m, const fc::Complete& complete, FileStep& step) {
  auto node = m.incoming.extract(complete.transfer_id);
  if (!node) return;
  auto& e = node.mapped();
  auto r = incoming_transfer_record(m, e, complete.transfer_id, "completed");
  const std::string digest = digest_hex(e.digest);
  if (e.meter.done == e.size && same_digest(digest, complete.sha256_hex)) {
    auto published = e.file.publish(free_name_candidates(e.final_name));
    if (published) {
      r.bytes_done = e.size;
      r.eta_secs = 0;
      r.path = join_display(std::filesystem::path(e.path).parent_path().string(), *published);
      add_record(step, std::move(r));
      note_batch_file_arrived(m, complete.transfer_id);
      return;
    }
    r.error = io_error_text(published.error());
  } else {
    r.error = std::string(kIntegrity);
  }
  e.file.discard();
  r.status = "failed";
  r.path.reset();
  note_batch_file_lost(m, complete.transfer_id, *r.error);
  // The sender, which counted the file as sent, hears why it failed here.
  add_message(step, fc::Reject{complete.transfer_id, *r.error});
  add_record(step, std::move(r));
}

// The file is finished; while the permission governing it is off the Complete is only
// kept on it (see finish_kept_completes).
void handle_complete(TransferManager& m, const fc::Complete& complete, bool files_allowed,
                     FileStep& step) {
  auto it = m.incoming.find(complete.transfer_id);
  if (it == m.incoming.end()) return;
  if (!may_move(m, files_allowed, complete.transfer_id)) {
    // A digest of any other length fails the check anyway: no more than that is kept.
    const std::string& digest = complete.sha256_hex;
    it->second.kept_complete = digest.size() == kDigestHexChars ? digest : std::string();
    return;
  }
  finish_received_file(m, complete, step);
}

void handle_chunk(TransferManager& m, core::ByteView message, bool files_allowed, FileStep& step) {
  auto chunk = decode_chunk_frame(message);
  if (!chunk) return;
  auto it = m.incoming.find(chunk->transfer_id);
  if (it == m.incoming.end() || !may_move(m, files_allowed, chunk->transfer_id)) return;
  auto& e = it->second;
  const std::uint64_t written = e.meter.done;
  if (chunk->offset == written) {
    if (chunk->payload.size() > e.size - written) return;
    if (e.file.write_at(chunk->payload, written)) return;
    e.digest.update(chunk->payload);
    meter_add_bytes(e.meter, chunk->payload.size());
    add_message(step, fc::Progress{chunk->transfer_id, e.meter.done});
    if (meter_progress_due(e.meter, m.now())) {
      add_record(step, incoming_transfer_record(m, e, chunk->transfer_id, "transferring"));
    }
    return;
  }
  add_message(step, fc::Progress{chunk->transfer_id, written});
}

// Received files whose Complete was kept while their permission was off, each whose id
// `due` takes, finished with it.
template <class Due>
void finish_kept_completes(TransferManager& m, FileStep& step, const Due& due) {
  std::vector<fc::Complete> kept;
  for (const auto& [id, e] : m.incoming) {
    if (e.kept_complete && due(id)) kept.push_back({id, *e.kept_complete});
  }
  for (const auto& complete : kept) finish_received_file(m, complete, step);
}

// The frames taken while the files permission is off: those that end a transfer (Cancel,
// Reject), the count a cancelling receiver sends before its Cancel, and the Complete.
// They move no file data, and a transfer stalled by a withdrawn permission can still be
// cancelled from either side. The count is then only noted (see apply_progress), and a
// Complete kept (see handle_complete).
bool taken_while_files_off(const FileControl& control) {
  return std::holds_alternative<fc::Cancel>(control) ||
         std::holds_alternative<fc::Reject>(control) ||
         std::holds_alternative<fc::Progress>(control) ||
         std::holds_alternative<fc::Complete>(control);
}

void apply_control(TransferManager& m, FileControl control, bool files_allowed, FileStep& step) {
  std::visit(
      [&](auto&& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, fc::Offer>) {
          handle_offer(m, std::move(c), step);
        } else if constexpr (std::is_same_v<T, fc::ListDir>) {
          if (m.hosting) {
            step.listing_request = std::move(c);
            step.private_folders = m.private_folders;
          }
        } else if constexpr (std::is_same_v<T, fc::Listing>) {
          if (!m.hosting) step.events.push_back(file_events::RemoteDir{std::move(c.listing)});
        } else if constexpr (std::is_same_v<T, fc::Pull>) {
          handle_pull(m, c, step);
        } else if constexpr (std::is_same_v<T, fc::Accept>) {
          apply_accept(m, c.transfer_id, step);
        } else if constexpr (std::is_same_v<T, fc::Progress>) {
          apply_progress(m, c, files_allowed, step);
        } else if constexpr (std::is_same_v<T, fc::Reject>) {
          handle_reject(m, c, step);
        } else if constexpr (std::is_same_v<T, fc::Cancel>) {
          handle_cancel(m, c.transfer_id, step);
        } else if constexpr (std::is_same_v<T, fc::Complete>) {
          handle_complete(m, c, files_allowed, step);
        }
      },
      std::move(control));
}

// Under the lock again after a frame could not be sent.
void undo_failed_send(const SharedTransferState& transfers, FileStep& step, const PeerMessage& m,
                      std::vector<bool>& dropped) {
  if (m.on_failure == OnFailure::Nothing) return;
  if (m.on_failure == OnFailure::FailRecord && m.record) {
    step.records[*m.record].status = "failed";
    step.records[*m.record].error = std::string(kNotDelivered);
  }
  auto locked = transfers->lock();
  if (!locked) return;
  TransferManager& manager = **locked;
  switch (m.on_failure) {
    case OnFailure::FailRecord:
      // No Complete went out: no Cancel can cross it.
      std::erase_if(manager.completed_sends,
                    [&](const auto& c) { return c.transfer_id == m.transfer_id; });
      return;
    case OnFailure::ForgetOutgoing:
      manager.outgoing.erase(m.transfer_id);
      break;
    case OnFailure::ForgetIncoming:
      manager.incoming.erase(m.transfer_id);  // the partial file goes with it
      note_batch_file_lost(manager, m.transfer_id, kNotDelivered);
      break;
    case OnFailure::RewindOutgoing:
      if (auto it = manager.outgoing.find(m.transfer_id);
          it != manager.outgoing.end() && it->second.meter.done > m.offset) {
        meter_set_done(it->second.meter, std::max(m.offset, it->second.acked));
      }
      break;
    default:
      break;
  }
  if (m.record) dropped[*m.record] = true;
}

// Under the lock again after a permission went before a pass's Complete was written: the
// send waits again, its "completed" record unsaid, unless the peer cancelled or refused it
// meanwhile (that record stands).
void hold_back_complete(const SharedTransferState& transfers, FileStep& step, const PeerMessage& m,
                        std::vector<bool>& dropped) {
  if (m.record) dropped[*m.record] = true;
  auto locked = transfers->lock();
  if (!locked) return;
  TransferManager& manager = **locked;
  if (!take_completed_send(manager, m.transfer_id)) return;
  auto entry = std::ranges::find(step.completing, m.transfer_id,
                                 &std::pair<std::string, OutgoingTransfer>::first);
  if (entry != step.completing.end()) {
    manager.outgoing.insert_or_assign(m.transfer_id, std::move(entry->second));
  }
}

constexpr std::size_t kSpareFrames = 2 * kChunksPerPass;

void deliver_session_events(const AppHandle& app, std::vector<FileSessionEvent>& events) {
  for (auto& event : events) {
    if (auto* browse = std::get_if<file_events::RemoteBrowse>(&event)) {
      (void)app.events().emit("remote-browse",
                              core::JsonValue::string(shown_peer_text(browse->path)));
    } else if (auto* dir = std::get_if<file_events::RemoteDir>(&event)) {
      (void)app.events().emit("remote-dir", remote_listing_payload(std::move(dir->listing)));
    } else if (auto* ready = std::get_if<file_events::ClipboardFilesReady>(&event)) {
      apply_clipboard_files(app, ready->paths);
    } else if (auto* lost = std::get_if<file_events::ClipboardFilesLost>(&event)) {
      report_lost_clipboard_files(app, lost->roots, lost->reason);
    }
  }
}

// Hands the buffers of the data frames just sent back to the manager for the next pass.
void keep_spare_frames(const SharedTransferState& transfers, FileStep& step) {
  const bool any = std::any_of(step.messages.begin(), step.messages.end(), [](const auto& m) {
    return m.on_failure == OnFailure::RewindOutgoing;
  });
  if (!any) return;
  auto locked = transfers->lock();
  if (!locked) return;
  for (auto& m : step.messages) {
    if (m.on_failure != OnFailure::RewindOutgoing ||
        (*locked)->spare_frames.size() >= kSpareFrames) {
      continue;
    }
    (*locked)->spare_frames.push_back(std::move(m.frame));
  }
}

}  // namespace

// ---- what the page shows of the peer's texts

std::string shown_peer_text(std::string_view text) {
  std::string shown = core::utf8_display_text(text, kMaxPeerTextChars);
  if (shown.empty() && !text.empty()) shown = "\uFFFD";
  return shown;
}

core::JsonValue remote_listing_payload(DirListing listing) {
  for (auto& entry : listing.entries) entry.name = shown_peer_text(entry.name);
  if (listing.error) listing.error = shown_peer_text(*listing.error);
  core::JsonValue payload = to_json(listing);
  payload.set("shownPath", core::JsonValue::string(shown_peer_text(listing.path)));
  for (auto& member : payload.mutable_members()) {
    if (member.key != "entries") continue;
    auto& items = member.value.mutable_items();
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].set("shownPath", core::JsonValue::string(shown_peer_text(listing.entries[i].path)));
    }
  }
  return payload;
}

// ---- steps under the lock

FileStep handle_file_frame(TransferManager& m, core::ByteView message, bool files_allowed) {
  FileStep step;
  const FileFrameKind kind = file_frame_kind(message);
  if (kind == FileFrameKind::Other) return step;
  std::expected<FileControl, std::string> control = std::unexpected(std::string());
  if (kind == FileFrameKind::Control) control = decode_file_control_frame(message);
  if (!files_allowed) {
    if (control && taken_while_files_off(*control)) {
      apply_control(m, std::move(*control), false, step);
    } else {
      auto r = new_transfer_record("", "", 0, "receive", "denied");
      r.error = "Dosya transferi izni yok.";
      add_record(step, std::move(r));
    }
    return step;
  }
  if (control) {
    apply_control(m, std::move(*control), true, step);
  } else if (kind == FileFrameKind::Chunk) {
    handle_chunk(m, message, true, step);
  }
  accept_queued_batch_offers(m, step);
  return step;
}

FileStep run_transfer_pass(TransferManager& m, bool files_allowed) {
  FileStep step;
  finish_kept_completes(m, step,
                        [&](const std::string& id) { return may_move(m, files_allowed, id); });
  std::vector<std::string> ids;
  for (const auto& [id, entry] : m.outgoing) {
    if (entry.accepted) ids.push_back(id);
  }
  for (const auto& id : ids) send_entry_chunks(m, id, files_allowed, step);
  return step;
}

bool transfer_pass_due(const TransferManager& m) {
  return !m.outgoing.empty() || std::ranges::any_of(m.incoming, [](const auto& entry) {
    return entry.second.kept_complete.has_value();
  });
}

std::expected<TransferRecord, std::string> prepare_outgoing_file(TransferManager& m, std::string id,
                                                                 const std::string& path,
                                                                 bool by_remote) {
  const core::UniqueFd file = open_local_file(path);
  if (!file) return std::unexpected(io_error_text(last_error()));
  return register_outgoing(m, std::move(id), path, file.get(), by_remote);
}

std::expected<std::pair<core::Bytes, TransferRecord>, std::string> accept_pending_offer(
    TransferManager& m, const std::string& id) {
  auto node = m.pending_offers.extract(id);
  if (!node) return std::unexpected("Teklif bulunamadı.");
  const std::string folder = m.transfers_dir.string();
  return open_incoming_transfer(m, id, node.mapped().name, node.mapped().size,
                                open_local_folder(folder), folder, false);
}

std::expected<std::pair<core::Bytes, TransferRecord>, std::string> prepare_download(
    TransferManager& m, const std::string& remote_path, const std::string& local_folder) {
  struct stat st {};
  if (::stat(local_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected("Yerel hedef klasör bulunamadı.");
  }
  std::string_view last;
  std::size_t start = 0;
  while (start <= remote_path.size()) {
    std::size_t end = remote_path.find_first_of("/\\", start);
    if (end == std::string::npos) end = remote_path.size();
    if (end > start) last = std::string_view(remote_path).substr(start, end - start);
    start = end + 1;
  }
  const auto name = last.empty() ? std::nullopt : sanitize_file_name(last);
  if (!name) return std::unexpected("Dosya adı geçersiz.");
  std::string id = new_transfer_id();
  auto frame = encode_file_control(fc::Pull{id, remote_path});
  if (!frame) return std::unexpected(frame.error());
  auto record = new_transfer_record(id, *name, 0, "receive", "pending");
  record.path = local_folder;
  m.pending_pulls.insert_or_assign(std::move(id), PendingPull{local_folder, *name});
  return std::pair{std::move(*frame), std::move(record)};
}

LocalCancel cancel_local_transfer(TransferManager& m, const std::string& id) {
  LocalCancel out;
  if (auto node = m.outgoing.extract(id)) {
    // Every chunk counted here goes out before the Cancel (`send_order`): the receiver
    // has written just as much when the Cancel comes.
    out.record = outgoing_transfer_record(m, node.mapped(), id, "cancelled");
  } else {
    if (auto offer = m.pending_offers.extract(id)) {
      out.record =
          new_transfer_record(id, offer.mapped().name, offer.mapped().size, "receive", "cancelled");
    }
    if (auto pull = m.pending_pulls.extract(id)) {
      out.record = new_transfer_record(id, pull.mapped().name, 0, "receive", "cancelled");
      out.record->path = pull.mapped().folder;
    }
    if (auto entry = m.incoming.extract(id)) {
      out.record = incoming_transfer_record(m, entry.mapped(), id, "cancelled");
      entry.mapped().file.discard();
      if (auto written = encoded(fc::Progress{id, entry.mapped().meter.done})) {
        out.frames.push_back(std::move(*written));
      }
    }
    if (out.record) note_batch_file_lost(m, id, kBatchFileCancelled);
  }
  if (!out.record) return out;  // ended already: nothing to cancel, here or at the peer
  if (auto cancel = encoded(fc::Cancel{id})) out.frames.push_back(std::move(*cancel));
  out.record->eta_secs = 0;
  return out;
}

// ---- after the lock

void finish_file_step(const AppHandle& app, const SharedTransferState& transfers, FileStep step,
                      const SessionLink& link, std::unique_lock<std::mutex> send_order) {
  AppState& state = app.state();
  const auto& channel = link.channel;
  if (step.listing_request) {
    DirListing listing = list_peer_dir(step.listing_request->path, step.private_folders);
    listing.request_id = step.listing_request->request_id;
    step.events.push_back(file_events::RemoteBrowse{listing.path});
    add_message(step, fc::Listing{std::move(listing)});
  }
  std::vector<bool> dropped(step.records.size(), false);
  std::vector<std::string> stalled;  // transfers whose chunk could not be sent this pass
  for (const auto& message : step.messages) {
    const bool chunk = message.on_failure == OnFailure::RewindOutgoing;
    const bool held =
        chunk && std::find(stalled.begin(), stalled.end(), message.transfer_id) != stalled.end();
    if (held) continue;
    // A permission withdrawn since the pass took its file data: none of it leaves, neither
    // chunk nor Complete.
    const bool file_data = chunk || message.on_failure == OnFailure::FailRecord;
    const bool withdrawn =
        file_data && !may_move(state.session.files_enabled->load(),
                               state.session.clipboard_enabled->load(), message.clipboard_file);
    if (!withdrawn && channel &&
        channel_handle_send(*channel, *state.signaling, link.role, message.frame))
      continue;
    if (chunk) stalled.push_back(message.transfer_id);
    if (withdrawn && !chunk) {
      hold_back_complete(transfers, step, message, dropped);
    } else {
      undo_failed_send(transfers, step, message, dropped);
    }
  }
  if (send_order.owns_lock()) send_order.unlock();
  keep_spare_frames(transfers, step);
  std::vector<TransferRecord> records;
  for (std::size_t i = 0; i < step.records.size(); ++i) {
    if (dropped[i]) continue;
    const bool corrects = std::ranges::find(step.corrections, i) != step.corrections.end();
    if ((step.records[i].status == "completed" || corrects) && channel) {
      post_transfer_audit_event(app, channel->session_id, step.records[i], corrects);
    }
    records.push_back(std::move(step.records[i]));
  }
  emit_file_transfer_events(app, records);
  deliver_session_events(app, step.events);
}

// ---- session threads

void dispatch_file_message(const AppHandle& app, const SharedTransferState& transfers,
                           bool files_allowed, core::ByteView message, const SessionLink& link) {
  if (!transfers || !link.channel) return;
  FileStep step;
  {
    auto locked = transfers->lock();
    if (!locked) return;
    (*locked)->clipboard_allowed = app.state().session.clipboard_enabled->load();
    step = handle_file_frame(**locked, message, files_allowed);
    auto queued = std::exchange((*locked)->session_events, {});
    step.events.insert(step.events.begin(), std::make_move_iterator(queued.begin()),
                       std::make_move_iterator(queued.end()));
  }
  transfers->note_message_handled();
  finish_file_step(app, transfers, std::move(step), link);
}

bool pump_file_transfers(const AppHandle& app, const SharedTransferState& transfers,
                         const SessionLink& link) {
  if (!transfers || !link.channel || transfers->cancels_waiting.load() > 0) return false;
  std::unique_lock send_order(transfers->send_order);
  FileStep step;
  {
    auto locked = transfers->lock();
    if (!locked || !transfer_pass_due(**locked)) return false;
    const SessionState& session = app.state().session;
    (*locked)->clipboard_allowed = session.clipboard_enabled->load();
    step = run_transfer_pass(**locked, session.files_enabled->load());
    // A clipboard batch whose last file was just finished goes on the clipboard.
    auto queued = std::exchange((*locked)->session_events, {});
    step.events.insert(step.events.end(), std::make_move_iterator(queued.begin()),
                       std::make_move_iterator(queued.end()));
  }
  const bool sent = !step.messages.empty();
  if (sent || !step.records.empty() || !step.events.empty()) {
    finish_file_step(app, transfers, std::move(step), link, std::move(send_order));
  }
  return sent;
}

void set_transfers_hosting(AppState& state, bool hosting) {
  if (!state.transfers) return;
  if (auto locked = state.transfers->lock()) (*locked)->hosting = hosting;
}

namespace {

// Waits, at most `limit`, until the receivers confirmed every byte that went out of the
// sends (one that its permission holds back has nothing on the way).
void wait_for_acknowledgements(TransferState& t, const SessionState& session,
                               std::chrono::milliseconds limit) {
  const bool files_allowed = session.files_enabled->load();
  const bool clipboard_allowed = session.clipboard_enabled->load();
  const auto confirmed = [&] {
    auto locked = t.lock();
    return !locked || std::ranges::all_of((*locked)->outgoing, [&](const auto& entry) {
      const OutgoingTransfer& e = entry.second;
      return e.receiver_count >= e.meter.done ||
             !may_move(files_allowed, clipboard_allowed, e.clipboard);
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock handled(t.handled_mutex);
  while (!confirmed()) {
    if (t.handled.wait_until(handled, deadline) == std::cv_status::timeout) return;
  }
}

// The session's transfers end (see end_session_transfers). With `ack_wait`, this side's
// user ended it: see end_session_transfers_here.
void end_transfers(const AppHandle& app, const SharedTransferState& transfers,
                   const SessionLink& link, std::optional<std::chrono::milliseconds> ack_wait) {
  if (!transfers) return;
  const bool here = ack_wait.has_value();
  std::optional<TransferState::PassesHeld> held;
  if (here) {
    held.emplace(*transfers);
    wait_for_acknowledgements(*transfers, app.state().session, *ack_wait);
  }
  FileStep step;
  {
    auto locked = transfers->lock();
    if (!locked) return;
    TransferManager& m = **locked;
    // First: a batch still being received fails with the session, and goes on no clipboard
    // even when its last file is finished below.
    drop_clipboard_batches(m, kSessionEnded);
    // A file whose Complete was kept has every byte, and its sender has reported it
    // completed, to the server too: it is finished as it would have been once the
    // permission was back, so that both rows and the server tell the same.
    finish_kept_completes(m, step, [](const std::string&) { return true; });
    auto ended = [&](TransferRecord r) {
      r.status = "failed";
      r.error = std::string(kSessionEnded);
      add_record(step, std::move(r));
    };
    for (auto& [id, offer] : m.pending_offers) {
      ended(new_transfer_record(id, offer.name, offer.size, "receive", ""));
    }
    for (auto& [id, pull] : m.pending_pulls)
      ended(new_transfer_record(id, pull.name, 0, "receive", ""));
    for (auto& [id, e] : m.outgoing) {
      // What the receiver confirmed, which is what its side reports as written: what is
      // still on the way may never arrive.
      auto r = outgoing_transfer_record(m, e, id, "");
      r.bytes_done = e.receiver_count;
      ended(std::move(r));
    }
    for (auto& [id, e] : m.incoming) {
      auto r = incoming_transfer_record(m, e, id, "");
      r.path.reset();
      if (here) add_message(step, fc::Progress{id, e.meter.done});
      ended(std::move(r));
    }
    m.pending_offers.clear();
    m.pending_pulls.clear();
    m.outgoing.clear();
    m.incoming.clear();  // each unfinished file is deleted with its entry
    m.completed_sends.clear();
    step.events = std::exchange(m.session_events, {});
  }
  // Sends the counts (ended here); the passes, let go after, find nothing to send. Posts
  // the finished files' events to the server, emits the records and delivers the events.
  finish_file_step(app, transfers, std::move(step), link);
}

}  // namespace

void end_session_transfers(const AppHandle& app, const SharedTransferState& transfers,
                           const SessionLink& link) {
  end_transfers(app, transfers, link, std::nullopt);
}

void end_session_transfers_here(const AppHandle& app, relay::Role own_role,
                                std::chrono::milliseconds ack_wait) {
  AppState& state = app.state();
  end_transfers(app, state.transfers, SessionLink{current_channel_handle(state), own_role},
                ack_wait);
}

}  // namespace hv::desktop
