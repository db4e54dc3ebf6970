#pragma once
// Session thumbnails: one small JPEG of the remote screen per nine-digit code, kept in
// the data folder's "thumbs" folder as "<nine digits>.jpg" and handed back as data URLs.
// Nothing here logs or takes the operator lock.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hv::desktop {

inline constexpr std::size_t kMinThumbBytes = 4;
inline constexpr std::size_t kMaxThumbBytes = 512 * 1024;
// Codes looked at by one `get_session_thumbs` call; the rest are ignored.
inline constexpr std::size_t kMaxThumbsPerRequest = 32;

inline constexpr std::string_view kThumbInvalidId = "Geçersiz cihaz kodu.";
inline constexpr std::string_view kThumbInvalidImage = "Geçersiz ekran görüntüsü.";
inline constexpr std::string_view kThumbSaveFailed = "Ekran görüntüsü kaydedilemedi.";

// The thumbnail folder inside a data folder.
std::filesystem::path thumbs_folder(const std::filesystem::path& data_dir);

// The code's thumbnail file: only the ASCII digits of `target_id` count and must be
// exactly nine (a first 0 is accepted); nullopt otherwise. No other character of the
// text can reach the path.
std::optional<std::filesystem::path> thumb_path(const std::filesystem::path& data_dir,
                                                std::string_view target_id);

// Stores a JPEG of 4 to 512 KiB bytes that begins FF D8 FF, through a temporary file
// renamed into place (an earlier thumbnail changes only by that rename). Errors are the
// three fixed texts above.
std::expected<void, std::string> save_session_thumb(const std::filesystem::path& data_dir,
                                                    std::string_view target_id,
                                                    std::span<const std::uint8_t> jpeg);

// For each of the first 32 codes with a usable thumbnail: its nine digits mapped to
// "data:image/jpeg;base64,…". Missing, unreadable or malformed files (and links) are
// left out.
std::map<std::string, std::string> get_session_thumbs(const std::filesystem::path& data_dir,
                                                      std::span<const std::string> target_ids);

// Deletes the code's thumbnail when there is one; never fails.
void remove_session_thumb(const std::filesystem::path& data_dir, std::string_view target_id);

// Deletes the thumbnails (and temporary files of failed saves) of every code that
// `keep` does not answer true for; files of other names are left alone. Never fails.
void prune_session_thumbs(const std::filesystem::path& data_dir,
                          const std::function<bool(std::string_view code)>& keep);

}  // namespace hv::desktop
