#pragma once
// Copied files and folders as clipboard batches: on the sending side the copied paths
// become one batch of ordinary outgoing files whose offers carry a clipboard tag; on the
// receiving side the offers of a batch are taken without asking the user into a folder
// of the batch's own under this user's clipboard-files folder. Once every file of the
// batch has ended, its top-level files and folders go on the local clipboard when every
// file arrived; otherwise the user is told why the batch failed and the clipboard stays.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "desktop/exchange/file_transfers.hpp"
#include "desktop/exchange/private_folders.hpp"

namespace hv::desktop {

inline constexpr std::size_t kMaxBatchFiles = 1000;
inline constexpr std::uint64_t kMaxBatchBytes = 2'147'483'648ULL;
inline constexpr std::int64_t kBatchFolderMaxAgeSecs = 86'400;
inline constexpr std::string_view kBatchTooBig =
    "Kopyalanan dosyalar çok büyük (en fazla 1000 dosya ve 2 GB). Dosya aktarımını kullanın.";
inline constexpr std::string_view kFolderUnreadable = "Klasör okunamadı.";
inline constexpr std::string_view kNoBatchFolder = "Pano klasörü oluşturulamadı.";
inline constexpr std::string_view kBatchFileCancelled = "Kopyalanan dosyalardan biri iptal edildi.";
inline constexpr std::string_view kBatchFileMissing = "Dosya alınamadı.";

// ---- sending

struct BatchEntry {
  std::filesystem::path path;
  std::string rel_dir;  // "" for a copied file; "Docs/Old" for a file in Docs/Old
  std::uint64_t size = 0;
};

struct OutgoingBatch {
  std::vector<BatchEntry> entries;
  // Last components of the copied folders and non-empty files, in clipboard order.
  std::vector<std::string> roots;
  std::uint64_t total_bytes = 0;
};

// The copied paths as one batch: links, empty files and the program's private folders
// (with what they hold) left out, folders walked in name order; the first failure's text
// ("Klasör okunamadı." or the limit's).
std::expected<OutgoingBatch, std::string> build_clipboard_batch(
    std::span<const std::filesystem::path> paths, const PrivateFolders& private_folders);

// "3 dosya (1.5 MB): a, b, c, …"
std::string batch_files_preview(const OutgoingBatch& batch);
// "2 öğe: a, b"
std::string clipboard_items_preview(std::span<const std::filesystem::path> paths);

// ---- receiving (under the manager's lock)

// An offer with a clipboard tag, its name already cleaned: refused, taken, or queued
// until fewer files are being written.
void take_clipboard_offer(TransferManager& m, const file_control::Offer& offer,
                          const std::string& name, FileStep& step);
// Refuses the queued offers of batches that failed, then takes queued batch offers while
// there is room among the files being written.
void accept_queued_batch_offers(TransferManager& m, FileStep& step);
// A received file of a batch (or a queued offer of one) has ended, whole or lost for
// `reason`; counts it. The batch's first lost file queues its failure at once; once every
// file of a batch that lost none has ended, its paths are queued for the clipboard.
// Nothing for other files.
void note_batch_file_arrived(TransferManager& m, const std::string& transfer_id);
void note_batch_file_lost(TransferManager& m, const std::string& transfer_id,
                          std::string_view reason);
// The session is over: batches still being received are dropped with their queue, and
// the failure of each that had not failed yet is queued with `reason`.
void drop_clipboard_batches(TransferManager& m, std::string_view reason);

}  // namespace hv::desktop
