// Data protection on Linux: a random per-user key in its own private folder, and
// AES-256-GCM blobs "HVDP" | version 1 | 12-byte nonce | ciphertext | 16-byte GCM tag.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/message_tags.hpp"
#include "core/random.hpp"
#include "platform/data_protection.hpp"

namespace hv::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kBlobVersion = 1;
constexpr const char* kKeyFile = "user.key";

// The tag and version at the front of a blob, which the seal also authenticates.
core::Bytes blob_head() {
  // The 5 is the four tag bytes plus the version byte.
  return core::ByteWriter(5).tag(core::tags::kProtectedBlob).u8(kBlobVersion).take();
}

ProtectError system_error(std::string_view what, int err) {
  return {std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) +
          ")"};
}

// The destructor wipes the bytes, so each early return in the methods below clears its copy of the
// key too.
struct Key {
  std::array<std::uint8_t, 32> bytes{};
  ~Key() { core::secure_zero(bytes); }
};

class UserKeyProtector final : public DataProtector {
 public:
  explicit UserKeyProtector(fs::path dir) : dir_(std::move(dir)) {}

  std::expected<std::vector<std::uint8_t>, ProtectError> protect(
      std::span<const std::uint8_t> plaintext) override {
    Key key;
    // Only sealing may create a key. The result is checked before use because a Key starts out as
    // all zeros.
    if (auto r = load_or_create_key(key, true); !r) return std::unexpected(r.error());
    const core::Bytes head = blob_head();
    std::array<std::uint8_t, core::kGcmNonceSize> nonce{};
    // Each blob needs a fresh nonce: repeating one under the same key breaks both the secrecy and
    // the authentication of GCM. It is not secret and travels in the blob.
    core::secure_random().fill(nonce);
    auto sealed = core::aes256gcm_seal(key.bytes, nonce, head, plaintext);
    if (!sealed) return std::unexpected(ProtectError{"encryption failed"});
    // The sealed part already ends with the tag, so 10 bytes of plaintext give 5 + 12 + 10 + 16 =
    // 43 bytes.
    return core::ByteWriter(head.size() + nonce.size() + sealed->size())
        .bytes(head)
        .bytes(nonce)
        .bytes(*sealed)
        .take();
  }

  std::expected<std::vector<std::uint8_t>, ProtectError> unprotect(
      std::span<const std::uint8_t> blob) override {
    core::ByteReader in(blob);
    in.tag(core::tags::kProtectedBlob);
    const std::uint8_t version = in.u8();
    const core::ByteView nonce = in.bytes(core::kGcmNonceSize);
    const core::ByteView sealed = in.rest();
    // The reads above are judged together here, before any of their results is used. An empty
    // plaintext leaves exactly the 16 tag bytes, which is still accepted.
    if (!in.ok() || version != kBlobVersion || sealed.size() < core::kGcmTagSize) {
      return std::unexpected(ProtectError{"the data is not a protected blob (invalid data)"});
    }
    Key key;
    // A missing key is an error here, since a newly made one could not open an existing blob.
    if (auto r = load_or_create_key(key, false); !r) return std::unexpected(r.error());
    // The head must match byte for byte what protect authenticated, or opening fails; changing
    // blob_head therefore makes existing blobs unreadable.
    auto plain = core::aes256gcm_open(key.bytes, nonce, blob_head(), sealed);
    if (!plain) {
      return std::unexpected(
          ProtectError{"the key cannot decrypt the data (another user or a damaged blob)"});
    }
    return std::move(*plain);
  }

 private:
  // The key file is made once, complete, and never replaced: a second process that
  // races us reads the key that won.
  std::expected<void, ProtectError> load_or_create_key(Key& key, bool create) {
    // Serialises threads that share this object; other processes are handled by the keep-existing
    // write below.
    std::lock_guard lock(mutex_);
    const fs::path file = dir_ / kKeyFile;
    // The second round serves a caller that found no file, then lost the race to create it: it
    // reads the winner's key.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto read = core::read_regular_file(file, core::Links::Refuse);
      if (!read)
        return std::unexpected(system_error("reading " + file.string(), read.error().value()));
      if (*read) {
        std::string& bytes = **read;
        // Only a file of exactly 32 bytes is a key. A 31-byte one ends in EINVAL and is left in
        // place, not replaced.
        const bool ok = bytes.size() == key.bytes.size();
        if (ok) std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
        // The string read from the file is a second copy of the key, so it is wiped before either
        // return.
        core::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
        if (!ok) return std::unexpected(system_error("reading " + file.string(), EINVAL));
        return {};
      }
      if (!create) return std::unexpected(system_error("reading " + file.string(), ENOENT));
      if (auto ec = core::create_private_folders(dir_)) {
        return std::unexpected(system_error("creating " + dir_.string(), ec.value()));
      }
      // A folder that already existed may have a wider mode, so the mode is set explicitly before
      // the key is written.
      if (::chmod(dir_.c_str(), 0700) != 0) {
        return std::unexpected(system_error("securing " + dir_.string(), errno));
      }
      Key fresh;
      core::secure_random().fill(fresh.bytes);
      // Keeping an existing file matters: overwriting it would strand blobs already sealed with
      // that key.
      auto written = core::write_file_atomically(
          file,
          std::string_view(reinterpret_cast<const char*>(fresh.bytes.data()), fresh.bytes.size()),
          core::Existing::Keep, 0600);
      if (!written)
        return std::unexpected(system_error("creating " + file.string(), written.error().value()));
      // The fresh key is handed out only if it is the one on disk; otherwise it is dropped and
      // wiped.
      if (*written == core::WriteOutcome::Written) {
        key.bytes = fresh.bytes;
        return {};
      }
      // Something appeared there meanwhile: read it on the next round.
    }
    // Reached when both rounds found no file to read and yet could not place their own.
    return std::unexpected(system_error("reading " + file.string(), EINVAL));
  }

  fs::path dir_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<DataProtector> make_user_key_protector(std::filesystem::path key_dir) {
  return std::make_unique<UserKeyProtector>(std::move(key_dir));
}

std::filesystem::path default_protection_key_dir(const EnvLookup& env) {
  constexpr const char* kKeyFolder = "velmarot-keys";
  if (auto data = XdgKnownFolders(env).user_data_home()) return *data / kKeyFolder;
  std::filesystem::path home;
  // Used when no data home is found. getpwuid returns storage that later calls may overwrite, so
  // the folder is copied into the path at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  return home / ".local" / "share" / kKeyFolder;
}

}  // namespace hv::platform
