#pragma once
// The file-transfer messages of the session link: control frames ("RFT1" 'C' + one
// `FileControl` as JSON) and data frames ("RFT1" 'D' + 16 id bytes + a little-endian
// 64-bit offset + at most 200000 payload bytes), transfer ids, the closing digest text,
// and the meter that a transfer's speed and remaining time are read from.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "desktop/frontend/ui_payloads.hpp"

namespace hv::desktop {

inline constexpr std::size_t kChunkHeaderSize = 29;
inline constexpr std::size_t kMaxChunkPayload = 200'000;

enum class FileFrameKind { Control, Chunk, Other };

struct ClipTag {
  std::string batch;
  std::string rel_dir;
  std::uint32_t total = 0;
  std::vector<std::string> roots;
  bool operator==(const ClipTag&) const = default;
};

core::JsonResult<void> read_json(const core::JsonValue& v, ClipTag& out);
core::JsonValue to_json(const ClipTag& tag);

namespace file_control {
struct Offer {
  std::string transfer_id;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> dest_dir;
  std::optional<ClipTag> clip;
  bool operator==(const Offer&) const = default;
};
struct ListDir {
  std::string request_id;
  std::string path;
  bool operator==(const ListDir&) const = default;
};
struct Listing {
  DirListing listing;
  bool operator==(const Listing&) const = default;
};
struct Pull {
  std::string transfer_id;
  std::string path;
  bool operator==(const Pull&) const = default;
};
struct Accept {
  std::string transfer_id;
  bool operator==(const Accept&) const = default;
};
struct Reject {
  std::string transfer_id;
  std::string reason;
  bool operator==(const Reject&) const = default;
};
struct Cancel {
  std::string transfer_id;
  bool operator==(const Cancel&) const = default;
};
struct Complete {
  std::string transfer_id;
  std::string sha256_hex;
  bool operator==(const Complete&) const = default;
};
struct Progress {
  std::string transfer_id;
  std::uint64_t bytes_done = 0;
  bool operator==(const Progress&) const = default;
};
}  // namespace file_control

// In declaration order of the wire's variants.
using FileControl =
    std::variant<file_control::Offer, file_control::ListDir, file_control::Listing,
                 file_control::Pull, file_control::Accept, file_control::Reject,
                 file_control::Cancel, file_control::Complete, file_control::Progress>;

// A decoded data frame; `payload` views the received message.
struct ChunkFrame {
  std::string transfer_id;
  std::uint64_t offset = 0;
  core::ByteView payload;
};

FileFrameKind file_frame_kind(core::ByteView message);
std::expected<core::Bytes, std::string> encode_file_control(const FileControl& control);
std::expected<FileControl, std::string> decode_file_control_frame(core::ByteView message);
// `storage`: a buffer to write the frame into (its capacity is kept), for a caller that
// reuses the buffers of frames it has sent.
std::expected<core::Bytes, std::string> encode_chunk_frame(std::string_view transfer_id,
                                                           std::uint64_t offset,
                                                           core::ByteView payload,
                                                           core::Bytes storage = {});
std::expected<ChunkFrame, std::string> decode_chunk_frame(core::ByteView message);

std::string new_transfer_id();
// 32 hex digits, the hyphenated 36-character form, that form in braces, or "urn:uuid:"
// and that form; either case.
bool is_valid_transfer_id(std::string_view text);
// The 16 bytes of an accepted id text form.
std::optional<core::Uuid> transfer_id_bytes(std::string_view text);
std::string digest_hex(core::Sha256Stream& digest);

// Bytes counted since `start`: the average speed and the time left.
struct TransferMeter {
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_shown;  // the last progress event's instant
};
TransferMeter new_transfer_meter(std::uint64_t total, std::chrono::steady_clock::time_point now);
// Whether the bytes moved deserve a progress event now; a transfer's first one always
// does. A page cannot keep up with an event per chunk (thousands a second on a fast
// link): the window would fall seconds behind, an ended transfer shown late.
bool meter_progress_due(TransferMeter& meter, std::chrono::steady_clock::time_point now);
void meter_add_bytes(TransferMeter& meter, std::uint64_t count);
void meter_set_done(TransferMeter& meter, std::uint64_t value);
std::uint64_t meter_speed_bps(const TransferMeter& meter,
                              std::chrono::steady_clock::time_point now);
std::uint64_t meter_eta_secs(const TransferMeter& meter, std::chrono::steady_clock::time_point now);

}  // namespace hv::desktop
