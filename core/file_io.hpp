#pragma once
// Whole-file reading and crash-safe replacement of small data files.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace hv::core {

// The whole file as bytes.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

// Writes `content` to a new temporary file beside `path` (mode `mode`), flushes it to
// disk and renames it over `path`, so that readers see either the old or the new
// content. The temporary file is removed when any step fails. The parent folder must
// exist.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view content,
                                                       unsigned mode = 0644);

}  // namespace hv::core
