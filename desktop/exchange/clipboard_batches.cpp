/*
 * Gathers local files into a clipboard batch to send, and follows batches of files that the peer
 * offers. An incoming offer is counted in its batch, then taken at once or queued while too many
 * transfers run; queued ones are taken when accept_queued_batch_offers finds room. Each file ends
 * as arrived or lost, and note_batch_result counts it and settles the batch once all expected
 * files are in. The transfer manager holds the shared state: batches by the peer's batch id, the
 * batch of each running transfer, and the waiting offers.
 */
#include "desktop/exchange/clipboard_batches.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/utf8.hpp"
#include "desktop/exchange/file_names.hpp"
#include "desktop/exchange/private_folders.hpp"
#include "desktop/exchange/safe_files.hpp"

namespace hv::desktop {

namespace {

namespace fc = file_control;
namespace fs = std::filesystem;

// Bytes that are not valid UTF-8 are replaced in this text only; entries keep the original path
// for opening the file.
std::string name_text(const fs::path& path) { return core::utf8_lossy(path.filename().string()); }

// The first three names joined by ", ", then ", …" when there are `count` > 3 items.
std::string first_three(const std::vector<std::string>& names, std::size_t count) {
  // The count is passed separately because a caller may hand over only the first names: three
  // names with a count of 5 give "a, b, c, …".
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (count > 3) out += ", …";
  return out;
}

std::expected<void, std::string> add_clipboard_file(OutgoingBatch& batch, fs::path path,
                                                    std::string rel_dir, std::uint64_t size) {
  // The new total is tested before anything is changed, so a refused file leaves the batch as it
  // was. A total of exactly kMaxBatchBytes still fits.
  const std::uint64_t total = batch.total_bytes + size;
  if (batch.entries.size() >= kMaxBatchFiles || total > kMaxBatchBytes) {
    return std::unexpected(std::string(kBatchTooBig));
  }
  batch.total_bytes = total;
  batch.entries.push_back({std::move(path), std::move(rel_dir), size});
  return {};
}

// Whether the local folder at `path` is one of the program's private folders or inside one.
bool private_folder_at(const PrivateFolders& own, const fs::path& path) {
  // O_PATH needs no read permission on the folder itself. The check works on the opened folder and
  // not on the path's text, so another spelling of the path makes no difference.
  core::UniqueFd folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return folder && own.hold(folder.get());
}

// Whether the local file at `path` is one that a link directly inside a private folder
// names: a peer's pull of it is refused, and so is its copy on the clipboard.
bool private_file_at(const PrivateFolders& own, const fs::path& path) {
  // With O_PATH, O_NOFOLLOW opens a link itself and not its target. A file that cannot be opened
  // counts as private and is left out.
  core::UniqueFd file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return !file || own.hold_file(file.get());
}

std::expected<void, std::string> walk_clipboard_folder(const fs::path& folder,
                                                       const std::string& rel_dir,
                                                       const PrivateFolders& own,
                                                       OutgoingBatch& batch) {
  // Adds the files below one folder, depth first. The relative folder grows with each level: root
  // "docs" with subfolder "a" gives "docs/a", without the file's own name. Links are skipped, so a
  // link back to a parent cannot make the recursion endless.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(std::string(kFolderUnreadable));
  std::vector<fs::directory_entry> entries;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  // A failed increment ends the loop early, so the error is tested again here; otherwise a partial
  // listing would pass for the whole folder.
  if (ec) return std::unexpected(std::string(kFolderUnreadable));
  // Directory order is unspecified; sorting by name makes the order of the entries repeatable.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const auto& entry : entries) {
    const auto status = entry.symlink_status(ec);
    if (ec || fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (private_folder_at(own, entry.path())) continue;
      if (auto walked = walk_clipboard_folder(entry.path(), rel_dir + "/" + name_text(entry.path()),
                                              own, batch);
          !walked) {
        return walked;
      }
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    const auto size = entry.file_size(ec);
    // Empty files, and those whose size cannot be read, are left out without failing the batch;
    // only an unreadable folder or a limit ends the walk.
    if (ec || size == 0 || private_file_at(own, entry.path())) continue;
    if (auto added = add_clipboard_file(batch, entry.path(), rel_dir, size); !added) return added;
  }
  return {};
}

// The destination folder of a batch's file below the clipboard-files folder, made where
// missing; none when any step is refused.
struct Destination {
  core::UniqueFd folder;
  std::string text;
};
std::optional<Destination> open_destination(const TransferManager& m,
                                            const std::vector<std::string>& folders) {
  // Walks down by descriptor: each folder is made or opened relative to the one just opened, so
  // renaming a parent meanwhile does not divert the later steps. The path text is built alongside.
  auto at = open_private_folder(m.clipboard_root);
  if (!at) return std::nullopt;
  core::UniqueFd folder = std::move(*at);
  fs::path text = m.clipboard_root;
  for (const auto& name : folders) {
    auto next = make_folder_at(folder.get(), name);
    if (!next) return std::nullopt;
    folder = std::move(*next);
    text /= name;
  }
  // Tested on the folder finally reached, whatever names led to it.
  if (m.private_folders()->hold(folder.get())) return std::nullopt;
  return Destination{std::move(folder), text.string()};
}

// The batch folder, then each cleaned segment of `rel_dir`; none for a refused segment.
std::optional<std::vector<std::string>> destination_folders(const std::string& batch_folder,
                                                            const std::string& rel_dir) {
  // The batch folder acts as the root of a made-up absolute path. Batch "b1" with "docs/a"
  // resolves to "/b1/docs/a" and yields "b1", "docs", "a".
  const std::string base = "/" + batch_folder;
  auto resolved = resolve_confined_relative(base, rel_dir);
  if (!resolved) return std::nullopt;
  std::vector<std::string> folders;
  for (const auto& part : fs::path(*resolved).relative_path()) folders.push_back(part.string());
  // The first part must still be the batch folder, or the files would land outside their batch.
  if (folders.empty() || folders.front() != batch_folder) return std::nullopt;
  return folders;
}

void reject(FileStep& step, const std::string& id, std::string_view reason) {
  if (auto frame = reject_frame(id, std::string(reason))) {
    step.messages.push_back({std::move(*frame), PeerMessage::OnFailure::Nothing, id, 0, {}});
  }
}

// The batch failed: the user hears why, and nothing of it goes on the clipboard.
void report_lost(TransferManager& m, const ClipboardBatch& batch, std::string_view reason) {
  file_events::ClipboardFilesLost lost;
  lost.roots.assign(batch.roots.begin(), batch.roots.end());
  lost.reason = std::string(reason);
  m.session_events.push_back(std::move(lost));
}

// Counts one file of `batch_id`, lost for `lost` or else arrived whole. The first lost
// file fails the batch, and the user hears why at once. Once all are counted the batch
// goes, and its roots that exist go on the clipboard when every file arrived.
void note_batch_result(TransferManager& m, const std::string& batch_id,
                       std::optional<std::string_view> lost) {
  auto it = m.clipboard_batches.find(batch_id);
  // A result for a batch that is already settled or dropped has no effect.
  if (it == m.clipboard_batches.end()) return;
  ClipboardBatch& batch = it->second;
  if (lost) {
    // The old value is compared, so only the first loss stores its reason and is reported. Later
    // offers of the batch are refused with that same text.
    if (batch.failed++ == 0) {
      batch.failure = std::string(*lost);
      report_lost(m, batch, batch.failure);
    }
  } else {
    ++batch.ok;
  }
  // With 3 files expected, 2 arrived and none lost, the batch stays; the third result of either
  // kind settles it.
  if (batch.ok + batch.failed < batch.expected) return;
  // Moved out first, because the reference points into the map entry that is erased next, while
  // the roots and folder are still needed.
  ClipboardBatch done = std::move(batch);
  m.clipboard_batches.erase(it);
  // The user heard of the failure at the first loss, so nothing more is reported.
  if (done.failed > 0) return;
  file_events::ClipboardFilesReady ready;
  for (const auto& root : done.roots) {
    // Root names come from the peer's tag, so each is joined in a way that keeps it below the
    // batch folder. A root may never have been created: the sending side lists a folder even when
    // it held only empty files.
    auto joined = join_confined(done.folder.string(), root);
    std::error_code ec;
    if (joined && fs::exists(fs::symlink_status(*joined, ec))) ready.paths.emplace_back(*joined);
  }
  if (!ready.paths.empty()) m.session_events.push_back(std::move(ready));
}

// Batches none of whose files is still moving or waiting: the peer never offered the
// rest of them. A new batch makes room by dropping them as failed.
void drop_dead_batches(TransferManager& m) {
  // A batch is live while one of its files is moving or waiting in the queue, so both places are
  // gathered before any batch is dropped.
  std::set<std::string> live;
  for (const auto& [id, batch] : m.batch_of_transfer) live.insert(batch);
  for (const auto& queued : m.queued_batch_offers) live.insert(queued.batch);
  for (auto it = m.clipboard_batches.begin(); it != m.clipboard_batches.end();) {
    if (live.contains(it->first)) {
      ++it;
      continue;
    }
    // Batches with a lost file were reported when it was lost, so only the others are reported
    // here.
    if (it->second.failed == 0) report_lost(m, it->second, kBatchFileMissing);
    it = m.clipboard_batches.erase(it);
  }
}

// Refuses the waiting offers of batches that failed: none of them can reach the clipboard.
void refuse_offers_of_failed_batches(TransferManager& m, FileStep& step) {
  const bool any_failed = std::ranges::any_of(
      m.clipboard_batches, [](const auto& batch) { return batch.second.failed > 0; });
  if (!any_failed) return;
  std::vector<std::pair<QueuedBatchOffer, std::string>> refused;  // with the batch's failure
  std::erase_if(m.queued_batch_offers, [&](QueuedBatchOffer& queued) {
    auto batch = m.clipboard_batches.find(queued.batch);
    if (batch == m.clipboard_batches.end() || batch->second.failed == 0) return false;
    refused.emplace_back(std::move(queued), batch->second.failure);
    return true;
  });
  // Each offer carries its own copy of the failure text, since the last count erases the batch
  // that holds it. With 3 expected, one lost and two waiting, both are rejected, the count reaches
  // 3 and the batch goes.
  for (const auto& [queued, failure] : refused) {
    reject(step, queued.transfer_id, failure);
    note_batch_result(m, queued.batch, failure);
  }
}

void accept_batch_file(TransferManager& m, const std::string& id, const std::string& name,
                       std::uint64_t size, const std::string& batch_id,
                       const std::vector<std::string>& folders, FileStep& step) {
  auto destination = open_destination(m, folders);
  if (!destination) {
    // The peer is told and the file is counted as lost; with the rejection alone the batch would
    // keep waiting for it.
    reject(step, id, kNoBatchFolder);
    note_batch_result(m, batch_id, kNoBatchFolder);
    return;
  }
  auto accepted = accept_offer_into(m, id, name, size, std::move(destination->folder),
                                    destination->text, false, step);
  if (accepted) {
    // From here on the transfer id leads to the batch, which is how note_batch_file_arrived and
    // note_batch_file_lost find it.
    m.batch_of_transfer.insert_or_assign(id, batch_id);
  } else {
    note_batch_result(m, batch_id, accepted.error());
  }
}

}  // namespace

std::expected<OutgoingBatch, std::string> build_clipboard_batch(std::span<const fs::path> paths,
                                                                const PrivateFolders& own) {
  OutgoingBatch batch;
  for (const auto& path : paths) {
    // A path ending in a slash has no file name and is skipped.
    if (!path.has_filename()) continue;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || fs::is_symlink(status)) continue;
    // A folder is checked itself, a file by the folder it lies in.
    if (private_folder_at(own, fs::is_directory(status) ? path : path.parent_path())) continue;
    const std::string root = name_text(path);
    if (fs::is_directory(status)) {
      // Listed before the walk, so a folder with nothing to send still appears among the roots.
      batch.roots.push_back(root);
      if (auto walked = walk_clipboard_folder(path, root, own, batch); !walked) {
        return std::unexpected(walked.error());
      }
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    const auto size = fs::file_size(path, ec);
    if (ec || size == 0 || private_file_at(own, path)) continue;
    batch.roots.push_back(root);
    // One file over the limits fails the whole batch, so a shortened one is never returned. If
    // every path was skipped, the result is a batch without entries and not an error.
    if (auto added = add_clipboard_file(batch, path, "", size); !added) {
      return std::unexpected(added.error());
    }
  }
  return batch;
}

std::string batch_files_preview(const OutgoingBatch& batch) {
  char megabytes[32];
  // Divides by 1024 * 1024, so 1572864 bytes show as 1.5 MB.
  std::snprintf(megabytes, sizeof megabytes, "%.1f",
                static_cast<double>(batch.total_bytes) / 1048576.0);
  return std::to_string(batch.entries.size()) + " dosya (" + megabytes +
         " MB): " + first_three(batch.roots, batch.roots.size());
}

std::string clipboard_items_preview(std::span<const fs::path> paths) {
  std::vector<std::string> names;
  // Names come from the first three paths only, but the number shown counts them all, including
  // paths without a file name.
  for (const auto& path : paths.first(std::min<std::size_t>(3, paths.size()))) {
    if (path.has_filename()) names.push_back(name_text(path));
  }
  return std::to_string(paths.size()) + " öğe: " + first_three(names, paths.size());
}

void take_clipboard_offer(TransferManager& m, const fc::Offer& offer, const std::string& name,
                          FileStep& step) {
  const std::string& id = offer.transfer_id;
  // The offer must carry a clipboard tag, since it is dereferenced without a test.
  const ClipTag& tag = *offer.clip;
  if (!m.clipboard_allowed || !is_valid_transfer_id(id)) {
    reject(step, id, "Pano paylaşımı izni yok.");
    return;
  }
  // The peer's batch id becomes a folder name only after cleaning, with a fixed name if nothing
  // usable is left. The map is still keyed by the id as sent.
  const std::string batch_folder = sanitize_file_name(tag.batch).value_or("pano");
  auto registered = m.clipboard_batches.find(tag.batch);
  // The sending side's limits hold here too, whatever the tags say.
  const bool too_big = registered == m.clipboard_batches.end()
                           ? tag.total > kMaxBatchFiles || offer.size > kMaxBatchBytes
                           : registered->second.offered >= registered->second.expected ||
                                 registered->second.bytes + offer.size > kMaxBatchBytes;
  if (too_big) {
    reject(step, id, kBatchTooBig);
    // Counted only while the batch still expects files. With 3 expected and 2 offered, an
    // oversized third counts as lost; a fourth offer is refused without counting, so results
    // cannot exceed the expected number. An oversized first offer registers no batch.
    if (registered != m.clipboard_batches.end() &&
        registered->second.offered < registered->second.expected) {
      ++registered->second.offered;
      note_batch_result(m, tag.batch, kBatchTooBig);
    }
    return;
  }
  // Registered before anything else can fail, so that every offer of the batch is counted.
  if (registered == m.clipboard_batches.end()) {
    // Old batch folders are cleared when a new batch begins. If the root cannot be opened, pruning
    // is skipped, and open_destination refuses the file should that still hold.
    if (auto root = open_private_folder(m.clipboard_root)) {
      prune_old_folders(root->get(), static_cast<std::int64_t>(m.clock->unix_ms() / 1000),
                        kBatchFolderMaxAgeSecs);
    }
    // Must run before the new batch is inserted: it has no running or waiting file yet and would
    // itself be dropped.
    drop_dead_batches(m);
    ClipboardBatch batch;
    batch.folder = m.clipboard_root / batch_folder;
    batch.roots = tag.roots;
    // A tag that names a total of 0 is treated as a batch of one, which this offer fills.
    batch.expected = std::max<std::uint32_t>(tag.total, 1);
    registered = m.clipboard_batches.emplace(tag.batch, std::move(batch)).first;
  }
  ++registered->second.offered;
  registered->second.bytes += offer.size;
  if (registered->second.failed > 0) {
    // Copied, because counting this file may erase the batch that owns the text.
    const std::string failure = registered->second.failure;
    reject(step, id, failure);
    note_batch_result(m, tag.batch, failure);
    return;
  }
  // Resolved before queueing, so an unfit relative folder is refused on arrival and not when its
  // turn comes.
  auto folders = destination_folders(batch_folder, tag.rel_dir);
  if (!folders) {
    reject(step, id, kNoBatchFolder);
    note_batch_result(m, tag.batch, kNoBatchFolder);
    return;
  }
  // The destination is made only when the file is taken: a queued offer holds nothing.
  if (m.incoming.size() >= kMaxIncomingTransfers) {
    // This limit covers the waiting offers of all batches together.
    if (m.queued_batch_offers.size() >= kMaxBatchFiles) {
      reject(step, id, kBatchTooBig);
      note_batch_result(m, tag.batch, kBatchTooBig);
      return;
    }
    m.queued_batch_offers.push_back({id, name, offer.size, tag.batch, std::move(*folders)});
    return;
  }
  accept_batch_file(m, id, name, offer.size, tag.batch, *folders, step);
}

void accept_queued_batch_offers(TransferManager& m, FileStep& step) {
  // Comes first, so that files of batches which have already failed do not take up free places.
  refuse_offers_of_failed_batches(m, step);
  // A file that is refused fills no place, so the loop goes on to the next one until the limit is
  // reached or the queue is empty.
  while (!m.queued_batch_offers.empty() && m.incoming.size() < kMaxIncomingTransfers) {
    QueuedBatchOffer next = std::move(m.queued_batch_offers.front());
    m.queued_batch_offers.pop_front();
    accept_batch_file(m, next.transfer_id, next.name, next.size, next.batch, next.folders, step);
  }
}

void note_batch_file_arrived(TransferManager& m, const std::string& transfer_id) {
  // Extracting removes the link as it reads it, so a second report for the same transfer counts
  // nothing. Transfers outside any batch are not found and are ignored.
  if (auto node = m.batch_of_transfer.extract(transfer_id)) {
    note_batch_result(m, node.mapped(), std::nullopt);
  }
}

void note_batch_file_lost(TransferManager& m, const std::string& transfer_id,
                          std::string_view reason) {
  if (auto node = m.batch_of_transfer.extract(transfer_id)) {
    note_batch_result(m, node.mapped(), reason);
    return;
  }
  // The file may still be waiting, in which case it has no entry in batch_of_transfer yet.
  auto queued = std::find_if(m.queued_batch_offers.begin(), m.queued_batch_offers.end(),
                             [&](const auto& q) { return q.transfer_id == transfer_id; });
  if (queued == m.queued_batch_offers.end()) return;
  // Copied before the erase, which destroys the queued offer.
  const std::string batch = queued->batch;
  m.queued_batch_offers.erase(queued);
  note_batch_result(m, batch, reason);
}

void drop_clipboard_batches(TransferManager& m, std::string_view reason) {
  for (const auto& [id, batch] : m.clipboard_batches) {
    if (batch.failed == 0) report_lost(m, batch, reason);
  }
  // All three are cleared together, so a late result for an old transfer finds no batch to count
  // in.
  m.clipboard_batches.clear();
  m.batch_of_transfer.clear();
  m.queued_batch_offers.clear();
}

}  // namespace hv::desktop
