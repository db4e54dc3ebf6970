/*
 * Loads update manifests and packages from the web or from local files and hands out a package
 * only after its digest matches. A manifest's bytes go through verification before a package is
 * chosen from them, and that package's expected SHA-256 then decides whether the fetched file is
 * kept. Downloads and local copies run through the same writer, which creates the file, enforces
 * the size limit, hashes each piece and removes the file unless the final step succeeds. Failures
 * travel back as UpdateError values.
 */
#include "update/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "core/crypto.hpp"
#include "core/utf8.hpp"
#include "update/verify.hpp"

namespace hv::update {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kCopyPiece = 256 * 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Must be called straight after the failing system call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

networking::HttpAgentSettings agent_settings(std::shared_ptr<const networking::TlsConfig> tls,
                                             std::chrono::milliseconds read_timeout,
                                             std::chrono::milliseconds deadline, std::size_t cap) {
  networking::HttpAgentSettings s;
  s.connect_timeout = 15s;
  s.read_timeout = read_timeout;
  s.request_deadline = deadline;
  s.max_body_bytes = cap;
  s.tls = std::move(tls);
  return s;
}

UpdateError too_large(std::string_view what, std::uint64_t limit) {
  return UpdateError::io(std::errc::file_too_large,
                         std::string(what) + " " + std::to_string(limit) + " bayttan büyük");
}

// Opens a local file for reading; it must be a regular file.
std::expected<core::UniqueFd, UpdateError> open_regular(const std::string& path, struct stat& st) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(UpdateError::io(last_error()));
  // The type is checked on the open descriptor, not on the path, so the check and the later reads
  // concern the same file even if the path changes.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(UpdateError::io(last_error()));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(UpdateError::io(std::make_error_code(std::errc::invalid_argument)));
  return fd;
}

std::expected<std::string, UpdateError> read_local_manifest(const std::string& path) {
  struct stat st {};
  auto fd = open_regular(path, st);
  if (!fd) return std::unexpected(fd.error());
  std::string bytes;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(UpdateError::io(last_error()));
    if (n == 0) break;
    // Checked before appending, so the text held never exceeds the limit. A byte-order mark still
    // counts here, as it is removed only afterwards.
    if (bytes.size() + static_cast<std::size_t>(n) > kManifestLimit)
      return std::unexpected(too_large("manifest", kManifestLimit));
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (bytes.starts_with(kByteOrderMark)) bytes.erase(0, kByteOrderMark.size());
  return bytes;
}

// Writes a package into a new file as it arrives and takes its digest on the way.
class PackageWriter final : public networking::HttpBodySink {
 public:
  PackageWriter(std::filesystem::path target, const PieceObserver& on_piece)
      : target_(std::move(target)), on_piece_(on_piece) {}
  ~PackageWriter() override {
    // Covers every early exit after creation: a broken transfer, a full disk or a wrong digest
    // leaves no partial file. While created_ is false, nothing under that name is removed.
    if (created_ && !kept_) ::unlink(target_.c_str());
  }
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;

  // The file is made only once a good answer has arrived.
  bool begin(long status, std::optional<std::uint64_t> length) override {
    if (status >= 400) {
      error_ = UpdateError::network("HTTP " + std::to_string(status));
      return false;
    }
    total_ = length.value_or(0);
    // Removing the old name and then creating with O_EXCL guarantees a new file: an existing file
    // or link is not written through, and if the name reappears in between, the open fails. Mode
    // 0700 lets the owner run the result.
    if (::unlink(target_.c_str()) != 0 && errno != ENOENT) return fail(last_error());
    file_.reset(::open(target_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!file_) return fail(last_error());
    created_ = true;
    return true;
  }

  bool write(std::span<const char> piece) override {
    // Counts bytes that really arrive, so the limit holds even when the announced length is
    // missing or too small.
    if (done_ + piece.size() > kPackageLimit) {
      error_ = too_large("paket", kPackageLimit);
      return false;
    }
    if (auto ec = core::write_all(file_.get(), {piece.data(), piece.size()})) return fail(ec);
    // Hashing each piece right after writing it means the digest is ready at the end without
    // reading the file again.
    digest_.update({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
    done_ += piece.size();
    if (on_piece_ && report_pieces_) on_piece_(done_, total_);
    return true;
  }

  // Copies a local file through the same steps; one report at the end.
  std::expected<void, UpdateError> copy_from(const std::string& source) {
    struct stat st {};
    // The source is opened before begin unlinks the target, so its content stays readable through
    // the descriptor even if both paths name the same file.
    auto in = open_regular(source, st);
    if (!in) return std::unexpected(in.error());
    report_pieces_ = false;
    // A made-up status of 200 takes the local copy through the same file creation as a download.
    // When begin or write returns false, error_ has been set, which is why it can be dereferenced
    // here.
    if (!begin(200, static_cast<std::uint64_t>(st.st_size))) return std::unexpected(*error_);
    std::vector<char> buffer(kCopyPiece);
    for (;;) {
      const ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(UpdateError::io(last_error()));
      if (n == 0) break;
      if (!write({buffer.data(), static_cast<std::size_t>(n)})) return std::unexpected(*error_);
    }
    // Both numbers are the bytes actually copied, not the size seen at opening, so the report
    // always reads as complete, even for an empty file.
    if (on_piece_) on_piece_(done_, done_);
    return {};
  }

  const std::optional<UpdateError>& error() const { return error_; }

  // The written file, open read-only, once its digest is the expected one.
  std::expected<VerifiedPackage, UpdateError> finish(const UpdatePackage& package) {
    // There is no open file if begin never ran, for example when a reply ended without reaching
    // the sink.
    if (!file_) return std::unexpected(UpdateError::io(std::make_error_code(std::errc::io_error)));
    if (!digest_matches(digest_.finish(), package.sha256_hex))
      return std::unexpected(UpdateError::of(UpdateErrorKind::HashMismatch));
    // A second, read-only opening of this very file; the writable one closes, so that
    // the file can be run.
    const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
    core::UniqueFd reader(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (!reader) return std::unexpected(UpdateError::io(last_error()));
    // Linux refuses to execute a file that is still open for writing, so the writable descriptor
    // has to close before the package is handed on.
    file_.reset();
    // Set after the last step that returns an error, so each failure above still leaves the
    // destructor to delete the file.
    kept_ = true;
    return VerifiedPackage(package, target_, std::move(reader));
  }

 private:
  // The sink's methods can only answer true or false, so the reason is stored for fetch_package or
  // copy_from to pick up.
  bool fail(const std::error_code& ec) {
    error_ = UpdateError::io(ec);
    return false;
  }

  std::filesystem::path target_;
  // A reference, not a copy: the observer must outlive the writer. In fetch_package it does, as
  // the writer is local to that call.
  const PieceObserver& on_piece_;
  core::UniqueFd file_;
  core::Sha256Stream digest_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  bool report_pieces_ = true;
  bool created_ = false;
  bool kept_ = false;
  std::optional<UpdateError> error_;
};

}  // namespace

bool is_web_address(std::string_view text) {
  return text.starts_with("https://") || text.starts_with("http://");
}

std::filesystem::path staging_dir(const std::filesystem::path& base) {
  return base / "updates" / "staging";
}

std::string safe_file_name(std::string_view text) {
  constexpr std::size_t kMaxName = 100;
  std::string out;
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    // Works byte by byte, so a letter of two UTF-8 bytes becomes two underscores.
    out.push_back(keep ? c : '_');
    if (out.size() == kMaxName) break;
  }
  // Leading dots go after the replacement and the cut to 100 bytes: "../a.exe" becomes ".._a.exe"
  // and then "_a.exe". A name of dots alone becomes empty, for which staged_file_name substitutes
  // its default.
  const auto first = out.find_first_not_of('.');
  return first == std::string::npos ? std::string() : out.substr(first);
}

std::string staged_file_name(std::string_view url) {
  // The query is cut before the last slash is sought, since it may contain slashes itself:
  // "a/app.exe?from=x/y" gives "app.exe", while the other order would give "y".
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.find_last_of("/\\");
  if (slash != std::string_view::npos) url.remove_prefix(slash + 1);
  std::string name = safe_file_name(url);
  return name.empty() ? std::string("update.bin") : name;
}

UpdateClient::UpdateClient(std::shared_ptr<const networking::TlsConfig> tls)
    : manifest_agent_(agent_settings(tls, 30s, 120s, kManifestLimit)),
      // A package may take long; only a stall of its reply ends it.
      package_agent_(agent_settings(tls, 60s, 0ms, static_cast<std::size_t>(kPackageLimit))) {}

std::expected<std::string, UpdateError> UpdateClient::load_manifest_text(
    std::string_view source) const {
  const std::string trimmed(core::utf8_trim(source));
  if (trimmed.empty()) return std::unexpected(UpdateError::config("manifest kaynağı boş"));
  // Any source that does not start with one of the two web prefixes is taken as a local path.
  if (!is_web_address(trimmed)) return read_local_manifest(trimmed);
  auto reply = manifest_agent_.get(trimmed);
  if (!reply) return std::unexpected(UpdateError::network(reply.error().text));
  if (reply->status >= 400)
    return std::unexpected(UpdateError::network("HTTP " + std::to_string(reply->status)));
  return std::move(reply->body);
}

std::expected<UpdateManifest, UpdateError> UpdateClient::fetch_verified_manifest(
    std::string_view source, std::string_view public_key_hex) const {
  auto bytes = load_manifest_text(source);
  if (!bytes) return std::unexpected(bytes.error());
  return verify_manifest(*bytes, public_key_hex);
}

std::expected<UpdateStatus, UpdateError> UpdateClient::check_update(
    std::string_view source, std::string_view public_key_hex, std::string_view app,
    std::string_view installed_version, UpdateChannel channel) const {
  auto manifest = fetch_verified_manifest(source, public_key_hex);
  if (!manifest) return std::unexpected(manifest.error());
  auto package = find_package(*manifest, app, channel, kUpdatePlatform);
  if (!package) return std::unexpected(UpdateError::of(UpdateErrorKind::NoPackage));
  return make_update_status(*package, installed_version, channel);
}

std::expected<VerifiedPackage, UpdateError> UpdateClient::fetch_package(
    const UpdatePackage& package, const std::filesystem::path& folder, const std::string& file_name,
    const PieceObserver& on_piece) const {
  if (auto ready = ensure_private_folder(folder); !ready) return std::unexpected(ready.error());
  PackageWriter writer(folder / file_name, on_piece);
  if (is_web_address(package.url)) {
    networking::HttpRequest request;
    request.url = package.url;
    auto reply = package_agent_.stream(request, writer);
    // The writer's own error is looked at first: when the sink stops the transfer, it holds the
    // precise cause, such as the HTTP status or the exceeded limit, while the reply may tell only
    // that the transfer ended.
    if (writer.error()) return std::unexpected(*writer.error());
    if (!reply) return std::unexpected(UpdateError::network(reply.error().text));
  } else if (auto copied = writer.copy_from(package.url); !copied) {
    return std::unexpected(copied.error());
  }
  return writer.finish(package);
}

std::expected<VerifiedPackage, UpdateError> UpdateClient::download_and_stage_package(
    std::string_view source, std::string_view public_key_hex, std::string_view app,
    UpdateChannel channel, const std::filesystem::path& staging) const {
  // Loads and verifies the manifest anew instead of relying on an earlier check_update. No
  // versions are compared here, so the package is fetched even if it is not newer; that decision
  // belongs to the caller.
  auto manifest = fetch_verified_manifest(source, public_key_hex);
  if (!manifest) return std::unexpected(manifest.error());
  auto package = find_package(*manifest, app, channel, kUpdatePlatform);
  if (!package) return std::unexpected(UpdateError::of(UpdateErrorKind::NoPackage));
  return fetch_package(*package, staging, staged_file_name(package->url));
}

}  // namespace hv::update
