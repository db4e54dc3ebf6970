/*
 * Keeps the device's Ed25519 key and the nine-digit id derived from it, and stores them in a JSON
 * file. load_or_create_identity generates and writes a new identity when the path does not exist,
 * and otherwise hands over to load_identity. Loading parses the record, decodes both keys, checks
 * that they belong together and rewrites a version-1 file as version 2. The secret passes through
 * protect_secret on its way to disk and through unprotect_secret on its way back.
 * reveal_stored_secret uses the same unprotecting step for secrets kept as prefixed text.
 */
#include "authentication/identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "authentication/labels.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace hv::authentication {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "hv_authentication::identity";

// The file as read: keys in lower case with underscores.
struct IdentityRecord {
  std::uint32_t version = 0;
  std::string display_id;
  std::string public_key_hex;
  // Read for version 1, where the secret is plain hex; version 2 uses the protected field below
  // instead.
  std::string secret_key_hex;
  std::string secret_protected_hex;
  uint128 created_unix_ms = 0;
};

core::JsonResult<void> read_json(const core::JsonValue& v, IdentityRecord& out) {
  core::ObjectReader reader(v, "struct IdentityRecord");
  // The two secret fields may be absent because each version uses just one of them. Whether the
  // needed one is usable is settled later, when load_identity decodes it.
  reader.required("version", out.version)
      .required("display_id", out.display_id)
      .required("public_key_hex", out.public_key_hex)
      .defaulted("secret_key_hex", out.secret_key_hex)
      .defaulted("secret_protected_hex", out.secret_protected_hex)
      .required("created_unix_ms", out.created_unix_ms);
  return reader.finish();
}

std::array<std::uint8_t, 32> public_of(std::span<const std::uint8_t, 32> secret) {
  std::array<std::uint8_t, 32> pub{};
  // Only a broken crypto library fails here; nothing sensible can go on without it.
  if (!core::ed25519_public_from_seed(secret, pub)) std::abort();
  return pub;
}

// Trimmed hex of exactly 32 bytes, into `out`.
std::expected<void, AuthError> decode_key32_hex(std::string_view text,
                                                std::span<std::uint8_t, 32> out) {
  // Whitespace around the hex is tolerated. The text must hold 64 hex digits to give the 32 bytes
  // asked for below.
  auto bytes = core::hex_decode_explained(core::utf8_trim(text));
  if (!bytes) return std::unexpected(AuthError::identity_corrupt(bytes.error()));
  // This function decodes the public key and the version-1 secret alike, so the bytes are held as
  // a secret in both cases.
  SecretBytes held(std::move(*bytes));
  if (held.size() != 32)
    return std::unexpected(AuthError::identity_corrupt("anahtar 32 bayt değil"));
  // Reached after the length check, so a failure leaves `out` untouched.
  std::copy(held.bytes().begin(), held.bytes().end(), out.begin());
  return {};
}

std::expected<Secret32, AuthError> decode_protected_secret(platform::DataProtector& protector,
                                                           std::string_view text) {
  // The blob's length is not checked, as it is the protector's own format; the 32-byte rule
  // applies to what comes out of it.
  auto blob = core::hex_decode_explained(core::utf8_trim(text));
  if (!blob) return std::unexpected(AuthError::identity_corrupt(blob.error()));
  auto plain = unprotect_secret(protector, *blob);
  if (!plain) return std::unexpected(plain.error());
  if (plain->size() != 32) {
    return std::unexpected(AuthError::identity_corrupt("korumalı anahtar 32 bayt değil"));
  }
  // first<32>() requires at least 32 bytes, which the check above guarantees.
  return Secret32(plain->bytes().first<32>());
}

// Logs the id, the public key's fingerprint and the path; the secret key must stay out of these
// fields.
void log_identity(std::string_view message, const DeviceIdentity& id, const fs::path& path) {
  core::log_info(kLogTarget, message,
                 {{"display_id", format_display_id(id.display_id())},
                  {"fingerprint", key_fingerprint(id.public_key())},
                  {"path", path}});
}

std::expected<DeviceIdentity, AuthError> load_identity(const fs::path& path,
                                                       platform::DataProtector& protector) {
  auto read = core::read_regular_file(path);
  // Two layers: the outer error is a failed read, while an empty inner value means there was no
  // regular file to read.
  if (!read) return std::unexpected(AuthError::identity_io(path, read.error()));
  if (!*read) {
    // Present (it was examined just before) but no regular file: a folder or the like.
    const bool folder = fs::is_directory(path);
    return std::unexpected(AuthError::identity_io(
        path,
        std::make_error_code(folder ? std::errc::is_a_directory : std::errc::invalid_argument)));
  }
  // A pointer, not a copy, so that the wipe further down hits the buffer the file was read into.
  std::string* bytes = &**read;
  if (!core::utf8_valid(*bytes)) {
    return std::unexpected(AuthError::identity_io(path, "stream did not contain valid UTF-8"));
  }
  // Parsing has to come before the wipe. The record's strings own their characters and stay usable
  // after it, and a failed parse is reported once the buffer has been cleared.
  auto record = core::parse_record<IdentityRecord>(*bytes);
  // A version-1 file holds the secret in plain hex; keep no stray copy of the text.
  core::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(bytes->data()), bytes->size()));
  if (!record) return std::unexpected(AuthError::identity_corrupt(record.error().text));
  if (record->version != 1 && record->version != 2) {
    return std::unexpected(
        AuthError::identity_corrupt("desteklenmeyen sürüm " + std::to_string(record->version)));
  }
  // The stored id is checked for its form and then kept as it is; it is not derived again from the
  // key.
  if (!is_display_id(record->display_id)) {
    return std::unexpected(AuthError::identity_corrupt("geçersiz display_id"));
  }
  std::array<std::uint8_t, 32> stored_public{};
  if (auto r = decode_key32_hex(record->public_key_hex, stored_public); !r) {
    return std::unexpected(r.error());
  }
  Secret32 secret;
  if (record->version == 2) {
    auto s = decode_protected_secret(protector, record->secret_protected_hex);
    if (!s) return std::unexpected(s.error());
    secret = std::move(*s);
  } else {
    if (auto r = decode_key32_hex(record->secret_key_hex, secret.mutable_bytes()); !r) {
      return std::unexpected(r.error());
    }
  }
  // The key bytes are in `secret` by now, so the hex text is no longer needed. For version 2 the
  // field normally has nothing to clear.
  core::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(record->secret_key_hex.data()),
                              record->secret_key_hex.size()));
  // from_secret derives the public key from the secret. Without this comparison a file with
  // mismatched halves would silently give the device another key than the one it names.
  if (public_of(secret.bytes()) != stored_public) {
    return std::unexpected(AuthError::identity_corrupt("açık anahtar gizli anahtarla eşleşmiyor"));
  }
  DeviceIdentity id = DeviceIdentity::from_secret(std::move(secret), record->created_unix_ms,
                                                  record->display_id, IdentitySource::Loaded);
  log_identity("device identity loaded", id, path);
  if (record->version == 1) {
    // Writes the same key, id and creation time in the version-2 form, so the next load takes the
    // protected branch. A failed write fails the whole load, even though the identity itself was
    // decoded.
    if (auto w = write_identity_file(id, path, protector); !w) return std::unexpected(w.error());
    core::log_info(kLogTarget, "device identity upgraded to protected storage", {{"path", path}});
  }
  return id;
}

}  // namespace

std::string_view identity_source_text(IdentitySource source) {
  return source == IdentitySource::Loaded ? "loaded" : "created";
}

DeviceIdentity DeviceIdentity::from_secret(Secret32 secret, uint128 created_unix_ms,
                                           std::string display_id, IdentitySource source) {
  DeviceIdentity id;
  // Must run before the next line moves the secret away.
  id.public_key_ = public_of(secret.bytes());
  id.secret_ = std::move(secret);
  id.created_unix_ms_ = created_unix_ms;
  id.display_id_ = std::move(display_id);
  id.source_ = source;
  return id;
}

std::string DeviceIdentity::public_key_hex() const { return core::hex_encode(public_key_); }

std::array<std::uint8_t, 64> DeviceIdentity::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
  // Aborting means a caller never receives the zero-filled array as if it were a signature.
  if (!core::ed25519_sign(secret_.bytes(), message, sig)) std::abort();
  return sig;
}

std::array<std::uint8_t, 64> DeviceIdentity::sign(std::string_view message) const {
  // Signs the characters' bytes as they stand, with no terminator or length added.
  return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

std::expected<DeviceIdentity, AuthError> load_or_create_identity(const fs::path& path,
                                                                 platform::DataProtector& protector,
                                                                 const core::Clock& clock,
                                                                 core::RandomSource& random) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOENT alone leads to a new identity. Any other failure, such as a folder that may not be
    // searched, is returned, because creating one then could replace an identity that exists but
    // cannot be reached.
    if (errno != ENOENT) {
      return std::unexpected(
          AuthError::identity_io(path, std::error_code(errno, std::generic_category())));
    }
    DeviceIdentity id = generate_identity(clock, random);
    // Stored before it is returned, so the device does not run under an identity that would be
    // gone at the next start.
    if (auto w = write_identity_file(id, path, protector); !w) return std::unexpected(w.error());
    log_identity("device identity created", id, path);
    return id;
  }
  return load_identity(path, protector);
}

DeviceIdentity generate_identity(const core::Clock& clock, core::RandomSource& random) {
  Secret32 secret;
  // These 32 random bytes are the Ed25519 seed from which the public key, and through it the
  // display id, follow.
  random.fill(secret.mutable_bytes());
  // Derived while `secret` still holds the seed; the call below moves it away.
  std::string display_id = derive_display_id(public_of(secret.bytes()));
  return DeviceIdentity::from_secret(std::move(secret), clock.unix_ms(), std::move(display_id),
                                     IdentitySource::Created);
}

std::expected<void, AuthError> write_identity_file(const DeviceIdentity& identity,
                                                   const fs::path& path,
                                                   platform::DataProtector& protector) {
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent, and then there is no folder to create.
  if (!parent.empty()) {
    if (auto ec = core::create_private_folders(parent))
      return std::unexpected(AuthError::identity_io(parent, ec));
  }
  // Protection comes before any write to the file, so a failure here leaves an existing identity
  // file as it was.
  auto blob = protect_secret(protector, identity.secret_.bytes());
  if (!blob) return std::unexpected(blob.error());

  core::JsonValue record = core::JsonValue::object();
  // Version 2 keeps the key secret_key_hex but writes it empty; the secret goes into the file as
  // the protected blob.
  record.set("version", core::JsonValue::number(2))
      .set("display_id", core::JsonValue::string(identity.display_id()))
      .set("public_key_hex", core::JsonValue::string(identity.public_key_hex()))
      .set("secret_key_hex", core::JsonValue::string(""))
      .set("secret_protected_hex", core::JsonValue::string(core::hex_encode(*blob)))
      .set("created_unix_ms", core::JsonValue::number(identity.created_unix_ms()));
  const std::string text = core::write_json(record, core::JsonLayout::Pretty);
  // During an upgrade this replaces the file the key was just loaded from, so a half-written
  // result must not take its place. Mode 0600 lets the owner alone read and write it.
  if (auto w = core::write_file_atomically(path, text, core::Existing::Replace, 0600); !w) {
    return std::unexpected(AuthError::identity_io(path, w.error()));
  }
  return {};
}

bool is_display_id(std::string_view text) {
  // Together with the digit check this admits 100000000 to 999999999, the same range
  // derive_display_id produces.
  if (text.size() != 9 || text.front() == '0') return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string derive_display_id(std::span<const std::uint8_t, 32> public_key) {
  // The label in front makes this hash differ from the one key_fingerprint takes over the bare
  // key.
  std::vector<std::uint8_t> input(kDisplayIdLabel.begin(), kDisplayIdLabel.end());
  input.insert(input.end(), public_key.begin(), public_key.end());
  const core::Digest32 digest = core::sha256(input);
  // The digest's first eight bytes as a big-endian number.
  const std::uint64_t v = core::ByteReader(digest).u64();
  // The remainder lies in 0 to 899999999, so the sum has nine digits and no leading zero: v =
  // 900000005 leaves 5 and gives 100000005. Different keys can share an id, so it does not replace
  // the public key as proof of who a device is.
  return std::to_string(v % 900000000u + 100000000u);
}

std::optional<std::string> normalize_display_id(std::string_view text) {
  std::string digits;
  // Drops spaces, dashes, letters and other bytes alike: "123 456-789" becomes "123456789". "012
  // 345 678" is refused below for its leading zero.
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (!is_display_id(digits)) return std::nullopt;
  return digits;
}

std::string format_display_id(std::string_view text) {
  // Text that is not nine digits comes back unchanged, so formatting "123 456 789" again does no
  // harm. Unlike is_display_id, a leading zero is accepted.
  if (text.size() != 9) return std::string(text);
  for (char c : text)
    if (c < '0' || c > '9') return std::string(text);
  return std::string(text.substr(0, 3)) + " " + std::string(text.substr(3, 3)) + " " +
         std::string(text.substr(6, 3));
}

std::string key_fingerprint(std::span<const std::uint8_t, 32> value) {
  const core::Digest32 digest = core::sha256(value);
  // Eight of the 32 digest bytes give 16 hex digits. The session token is shown in this form too,
  // so logs and status carry a hash instead of the token.
  return core::hex_encode(std::span(digest).first<8>());
}

std::expected<std::vector<std::uint8_t>, AuthError> protect_secret(
    platform::DataProtector& protector, std::span<const std::uint8_t> secret) {
  auto blob = protector.protect(secret);
  if (!blob)
    return std::unexpected(AuthError::identity_corrupt("DPAPI koruma: " + blob.error().text));
  // An empty blob counts as a failure; stored, it would leave a record from which the key cannot
  // be recovered.
  if (blob->empty()) return std::unexpected(AuthError::identity_corrupt("DPAPI boş çıktı"));
  return std::move(*blob);
}

std::expected<SecretBytes, AuthError> unprotect_secret(platform::DataProtector& protector,
                                                       std::span<const std::uint8_t> blob) {
  auto plain = protector.unprotect(blob);
  if (!plain)
    return std::unexpected(AuthError::identity_corrupt("DPAPI açma: " + plain.error().text));
  // The plain bytes move into SecretBytes before anything else looks at them, including the check
  // for an empty result.
  SecretBytes held(std::move(*plain));
  if (held.size() == 0) return std::unexpected(AuthError::identity_corrupt("DPAPI boş çıktı"));
  return held;
}

std::optional<std::string> reveal_stored_secret(platform::DataProtector& protector,
                                                std::string_view stored) {
  std::optional<SecretBytes> secret;
  // The stored form is a prefix followed by hex, and both prefixes are six characters long, hence
  // substr(6). For example, "plain:6869" yields "hi". Every failure gives nullopt without a
  // reason, so callers cannot tell an unknown prefix from a blob that would not open.
  if (stored.starts_with("dpapi:")) {
    auto blob = core::hex_decode(stored.substr(6));
    if (!blob) return std::nullopt;
    auto plain = unprotect_secret(protector, *blob);
    if (!plain) return std::nullopt;
    secret = std::move(*plain);
  } else if (stored.starts_with("plain:")) {
    auto bytes = core::hex_decode(stored.substr(6));
    if (!bytes) return std::nullopt;
    secret = SecretBytes(std::move(*bytes));
  } else {
    return std::nullopt;
  }
  std::string text(secret->bytes().begin(), secret->bytes().end());
  // Hex can encode any bytes, so the result is checked before it is passed on as text.
  if (!core::utf8_valid(text)) return std::nullopt;
  return text;
}

}  // namespace hv::authentication
