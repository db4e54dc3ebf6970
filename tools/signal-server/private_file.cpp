/*
 * Reads a small secret file into a string, checking type and permissions on the open descriptor,
 * not on the path, so that what is checked is what is read.
 */
#include "tools/signal-server/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_io.hpp"

namespace hv::signal_server {

std::expected<std::string, std::string> read_private_file(const std::filesystem::path& path) {
  constexpr std::size_t kLimit = 1024 * 1024;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the type check below can
  // refuse it.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected("cannot read " + path.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return std::unexpected(path.string() +
                           " must be a file readable by its owner only (chmod 600)");
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while (text.size() < kLimit && (n = ::read(fd.get(), buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  if (n < 0) return std::unexpected("cannot read " + path.string());
  return text;
}

}  // namespace hv::signal_server
