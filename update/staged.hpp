#pragma once
// A package file that this process wrote into a private folder and checked as it was
// written. What runs or replaces the program is always this very file (its open
// descriptor), never whatever a path names later.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "update/error.hpp"
#include "update/manifest.hpp"

namespace hv::update {

class VerifiedPackage {
 public:
  // `file`: open read-only on the checked file, which lies at `path`.
  VerifiedPackage(UpdatePackage package, std::filesystem::path path, core::UniqueFd file);

  const UpdatePackage& package() const { return package_; }
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return file_.get(); }

  // Whether `path` (not followed when it is a link) still names this file.
  bool is_at(const std::filesystem::path& path) const;
  // Reads the file again through its descriptor and compares its SHA-256 with the
  // package's `sha256Hex`: `Io` or `HashMismatch`.
  std::expected<void, UpdateError> recheck() const;

  // Puts this file in place of `program` by an atomic rename of a new link to it in
  // `program`'s folder, with mode 0755; it then lies at `program`.
  std::expected<void, UpdateError> replace_program(const std::filesystem::path& program);
  // Starts this file detached (new session, working folder its own folder) with `args`;
  // the system's error text when it cannot be started.
  std::expected<void, std::string> start(const std::vector<std::string>& args) const;

 private:
  UpdatePackage package_;
  std::filesystem::path path_;
  core::UniqueFd file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Whether the 64 hex digits `expected` (trimmed, either case) are `digest`.
bool digest_matches(const std::array<std::uint8_t, 32>& digest, std::string_view expected);

// Creates `dir` (with its parents) when missing and makes sure that it is a folder of
// this user that nobody else may enter (mode 0700), not a link.
std::expected<void, UpdateError> ensure_private_folder(const std::filesystem::path& dir);

}  // namespace hv::update
