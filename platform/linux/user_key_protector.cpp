// Data protection on Linux: a random per-user key in its own private folder, and
// AES-256-GCM blobs "HVDP" | version 1 | 12-byte nonce | ciphertext | 16-byte tag.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/crypto.hpp"
#include "core/random.hpp"
#include "platform/data_protection.hpp"

namespace hv::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 5> kMagic = {'H', 'V', 'D', 'P', 1};
constexpr std::size_t kHeader = kMagic.size() + core::kGcmNonceSize;
constexpr const char* kKeyFile = "user.key";

ProtectError system_error(std::string_view what, int err) {
  return {std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")"};
}

struct Key {
  std::array<std::uint8_t, 32> bytes{};
  ~Key() { core::secure_zero(bytes); }
};

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool read_exact(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  std::uint8_t extra;
  return ::read(fd, &extra, 1) == 0;  // exactly the key, nothing after it
}

class UserKeyProtector final : public DataProtector {
 public:
  explicit UserKeyProtector(fs::path dir) : dir_(std::move(dir)) {}

  std::expected<std::vector<std::uint8_t>, ProtectError> protect(
      std::span<const std::uint8_t> plaintext) override {
    Key key;
    if (auto r = load_or_create_key(key, true); !r) return std::unexpected(r.error());
    std::vector<std::uint8_t> blob(kMagic.begin(), kMagic.end());
    blob.resize(kHeader);
    core::secure_random().fill(std::span(blob).subspan(kMagic.size()));
    auto sealed = core::aes256gcm_seal(key.bytes, std::span(blob).subspan(kMagic.size()),
                                       std::span(kMagic), plaintext);
    if (!sealed) return std::unexpected(ProtectError{"encryption failed"});
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    return blob;
  }

  std::expected<std::vector<std::uint8_t>, ProtectError> unprotect(
      std::span<const std::uint8_t> blob) override {
    if (blob.size() < kHeader + core::kGcmTagSize ||
        !std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
      return std::unexpected(ProtectError{"the data is not a protected blob (invalid data)"});
    }
    Key key;
    if (auto r = load_or_create_key(key, false); !r) return std::unexpected(r.error());
    auto plain = core::aes256gcm_open(key.bytes, blob.subspan(kMagic.size(), core::kGcmNonceSize),
                                      std::span(kMagic), blob.subspan(kHeader));
    if (!plain) {
      return std::unexpected(
          ProtectError{"the key cannot decrypt the data (another user or a damaged blob)"});
    }
    return std::move(*plain);
  }

 private:
  // The key file is made once, by linking a complete temporary file into place, so that
  // two processes never see a half-written key and never overwrite each other's.
  std::expected<void, ProtectError> load_or_create_key(Key& key, bool create) {
    std::lock_guard lock(mutex_);
    const fs::path file = dir_ / kKeyFile;
    if (read_key(file, key)) return {};
    if (errno != ENOENT) return std::unexpected(system_error("reading " + file.string(), errno));
    if (!create) return std::unexpected(system_error("reading " + file.string(), ENOENT));

    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return std::unexpected(system_error("creating " + dir_.string(), ec.value()));
    if (::chmod(dir_.c_str(), 0700) != 0)
      return std::unexpected(system_error("securing " + dir_.string(), errno));

    Key fresh;
    core::secure_random().fill(fresh.bytes);
    fs::path temp = dir_ / (std::string(kKeyFile) + ".new-" + std::to_string(::getpid()));
    ::unlink(temp.c_str());
    {
      FdGuard fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd.get() < 0) return std::unexpected(system_error("creating " + temp.string(), errno));
      bool ok = ::write(fd.get(), fresh.bytes.data(), fresh.bytes.size()) ==
                    static_cast<ssize_t>(fresh.bytes.size()) &&
                ::fsync(fd.get()) == 0;
      if (!ok) {
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(system_error("writing " + temp.string(), err));
      }
    }
    int linked = ::link(temp.c_str(), file.c_str());
    int err = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && err != EEXIST)
      return std::unexpected(system_error("creating " + file.string(), err));
    // Another process may have won the race: the file in place is the key either way.
    if (!read_key(file, key)) return std::unexpected(system_error("reading " + file.string(), errno));
    return {};
  }

  static bool read_key(const fs::path& file, Key& key) {
    FdGuard fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(key.bytes.size())) {
      errno = EINVAL;
      return false;
    }
    if (!read_exact(fd.get(), key.bytes)) {
      errno = EIO;
      return false;
    }
    return true;
  }

  fs::path dir_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<DataProtector> make_user_key_protector(std::filesystem::path key_dir) {
  return std::make_unique<UserKeyProtector>(std::move(key_dir));
}

std::filesystem::path default_protection_key_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "velmarot-keys";
  std::filesystem::path home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return home / ".local" / "share" / "velmarot-keys";
}

}  // namespace hv::platform
