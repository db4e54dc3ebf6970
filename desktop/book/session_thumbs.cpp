/*
 * Turns a loosely written device code into one fixed file name and saves, reads back, deletes or
 * prunes the JPEG stored under it. Saving, reading and removing each get their path from
 * `thumb_path`, so a caller's text reaches the disk only as nine digits. One image check serves
 * both directions: bytes that a save would refuse are also left out on reading, whoever put the
 * file there. Nothing is kept in memory between calls.
 */
#include "desktop/book/session_thumbs.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/file_io.hpp"
#include "core/hex.hpp"

namespace hv::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDataUrlPrefix = "data:image/jpeg;base64,";

// The minimum size is tested first because `&&` stops there for short input; bytes 0 to 2 are
// indexed only once four are known to exist.
bool is_thumb_image(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kMinThumbBytes && bytes.size() <= kMaxThumbBytes && bytes[0] == 0xFF &&
         bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

std::optional<std::string> thumb_digits(std::string_view target_id) {
  std::string digits;
  for (char c : target_id) {
    if (c < '0' || c > '9') continue;
    // A tenth digit refuses the whole code instead of cutting it to its first nine.
    if (digits.size() == 9) return std::nullopt;
    digits += c;
  }
  if (digits.size() != 9) return std::nullopt;
  return digits;
}

}  // namespace

fs::path thumbs_folder(const fs::path& data_dir) { return data_dir / "thumbs"; }

std::optional<fs::path> thumb_path(const fs::path& data_dir, std::string_view target_id) {
  auto digits = thumb_digits(target_id);
  if (!digits) return std::nullopt;
  return thumbs_folder(data_dir) / (*digits + ".jpg");
}

std::expected<void, std::string> save_session_thumb(const fs::path& data_dir,
                                                    std::string_view target_id,
                                                    std::span<const std::uint8_t> jpeg) {
  auto path = thumb_path(data_dir, target_id);
  if (!path) return std::unexpected(std::string(kThumbInvalidId));
  if (!is_thumb_image(jpeg)) return std::unexpected(std::string(kThumbInvalidImage));
  // Code and picture are checked before this step, so a refused save creates no folder.
  if (core::create_private_folders(path->parent_path())) {
    return std::unexpected(std::string(kThumbSaveFailed));
  }
  const std::string_view bytes(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  if (!core::write_file_atomically(*path, bytes, core::Existing::Replace)) {
    return std::unexpected(std::string(kThumbSaveFailed));
  }
  return {};
}

std::map<std::string, std::string> get_session_thumbs(const fs::path& data_dir,
                                                      std::span<const std::string> target_ids) {
  std::map<std::string, std::string> out;
  for (const auto& target_id :
       target_ids.first(std::min(target_ids.size(), kMaxThumbsPerRequest))) {
    auto path = thumb_path(data_dir, target_id);
    if (!path) continue;
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    // A planted oversized file is not read at all.
    if (ec || size > kMaxThumbBytes) continue;
    auto content = core::read_regular_file(*path, core::Links::Refuse);
    if (!content || !*content) continue;
    const auto* data = reinterpret_cast<const std::uint8_t*>((*content)->data());
    const std::span bytes(data, (*content)->size());
    // The size is tested again on the bytes read, since the file can change after `file_size`
    // looked at it.
    if (!is_thumb_image(bytes)) continue;
    // The key comes from the file name, so "123 456 789" and "123456789" in one request share a
    // single entry.
    out[path->stem().string()] = std::string(kDataUrlPrefix) + core::base64_encode(bytes);
  }
  return out;
}

void remove_session_thumb(const fs::path& data_dir, std::string_view target_id) {
  if (auto path = thumb_path(data_dir, target_id)) ::unlink(path->c_str());
}

void prune_session_thumbs(const fs::path& data_dir,
                          const std::function<bool(std::string_view code)>& keep) {
  std::error_code ec;
  // Paths are collected first and deleted after the walk, so the folder does not change under the
  // iterator.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(thumbs_folder(data_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string stem = path.stem().string();
    // Comparing the digits with the stem demands a name of digits alone: "123-456-789.jpg" yields
    // "123456789", which differs from its stem, so that file stays.
    const bool thumb_name =
        (path.extension() == ".jpg" || path.extension() == ".tmp") && thumb_digits(stem) == stem;
    if (thumb_name && !keep(stem)) stale.push_back(path);
  }
  for (const auto& path : stale) ::unlink(path.c_str());
}

}  // namespace hv::desktop
