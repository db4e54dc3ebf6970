/*
 * Turns the control and data messages of a file transfer into bytes and back, and measures how a
 * transfer is getting on. Both frame kinds open with the same tag and differ in the byte after it,
 * so a receiver asks `file_frame_kind` first and then calls the decoder that fits. Control
 * messages go through one field table per variant, used for writing and reading alike, and the
 * variant's index ties together its type name, table and reader. Failures come back as error
 * texts. The meter functions keep their state in a struct the caller owns and take the current
 * time as an argument.
 */
#include "desktop/exchange/file_frames.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/hex.hpp"
#include "core/message_tags.hpp"

namespace hv::desktop {

namespace {

namespace fc = file_control;

constexpr std::uint8_t kControlByte = 'C';
constexpr std::uint8_t kChunkByte = 'D';

// Indexed by the position of an alternative in `FileControl`, when writing and when reading.
// Adding or moving an alternative means changing this list at the same place, or messages would go
// out under another variant's name.
constexpr std::array<std::string_view, 9> kTags = {
    "offer", "listDir", "dirListing", "pull", "accept", "reject", "cancel", "complete", "progress"};

using core::field;
using core::JsonResult;
using core::JsonValue;
using core::ObjectReader;

// These keys are the wire format. Note the spelling: "relDir" here, but "transfer_id" and
// "dest_dir" in the variants below, so neither style can be unified without breaking the exchange
// with a peer.
constexpr core::JsonFields kClipTagFields{
    field("batch", &ClipTag::batch), core::defaulted_field("relDir", &ClipTag::rel_dir),
    field("total", &ClipTag::total).read_by(core::read_json_digits),
    field("roots", &ClipTag::roots)};

// The fields of each variant, in their written order.
template <class T>
constexpr auto kFields = 0;
// Each alternative of `FileControl` needs its own specialization. The primary template is a plain
// 0, so one that lacks it fails to compile where its table is used instead of being sent without
// fields.
template <>
constexpr auto kFields<fc::Offer> =
    core::JsonFields{field("transfer_id", &fc::Offer::transfer_id), field("name", &fc::Offer::name),
                     field("size", &fc::Offer::size).read_by(core::read_json_digits),
                     field("dest_dir", &fc::Offer::dest_dir), field("clip", &fc::Offer::clip)};
template <>
constexpr auto kFields<fc::ListDir> = core::JsonFields{
    field("request_id", &fc::ListDir::request_id), field("path", &fc::ListDir::path)};
template <>
constexpr auto kFields<fc::Listing> = core::JsonFields{field("listing", &fc::Listing::listing)};
template <>
constexpr auto kFields<fc::Pull> =
    core::JsonFields{field("transfer_id", &fc::Pull::transfer_id), field("path", &fc::Pull::path)};
template <>
constexpr auto kFields<fc::Accept> =
    core::JsonFields{field("transfer_id", &fc::Accept::transfer_id)};
template <>
constexpr auto kFields<fc::Reject> =
    core::JsonFields{field("transfer_id", &fc::Reject::transfer_id),
                     core::defaulted_field("reason", &fc::Reject::reason)};
template <>
constexpr auto kFields<fc::Cancel> =
    core::JsonFields{field("transfer_id", &fc::Cancel::transfer_id)};
template <>
constexpr auto kFields<fc::Complete> =
    core::JsonFields{field("transfer_id", &fc::Complete::transfer_id),
                     field("sha256_hex", &fc::Complete::sha256_hex)};
template <>
constexpr auto kFields<fc::Progress> = core::JsonFields{
    field("transfer_id", &fc::Progress::transfer_id),
    field("bytes_done", &fc::Progress::bytes_done).read_by(core::read_json_digits)};

JsonValue control_json(const FileControl& control) {
  JsonValue o = JsonValue::object().set("type", JsonValue::string(kTags[control.index()]));
  std::visit([&](const auto& m) { kFields<std::decay_t<decltype(m)>>.write_into(o, m); }, control);
  // An offer leaves out the folder and the clipboard tag it does not carry.
  auto& members = o.mutable_members();
  // Looks only at the top level of the object, so a null nested deeper would stay. "type" is a
  // string and is not affected.
  std::erase_if(members, [](const core::JsonMember& m) { return m.value.is_null(); });
  return o;
}

// Reads the fields of alternative `I` from the whole message object, then builds the variant by
// index, so the result matches the tag that chose this reader.
template <std::size_t I>
JsonResult<FileControl> read_variant(const JsonValue& v) {
  std::variant_alternative_t<I, FileControl> m;
  ObjectReader r(v, "enum FileControl");
  kFields<decltype(m)>.read_into(r, m);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return FileControl(std::in_place_index<I>, std::move(m));
}

template <std::size_t... I>
constexpr auto variant_readers(std::index_sequence<I...>) {
  return std::array<JsonResult<FileControl> (*)(const JsonValue&), sizeof...(I)>{
      &read_variant<I>...};
}

// Reads the object twice: first for "type" alone, then with the reader at the same position as
// that name in `kTags`. For example "pull" is found at 3 and runs `read_variant<3>`, which fills
// an `fc::Pull`. A name not in the list is an error.
JsonResult<FileControl> read_control(const JsonValue& v) {
  std::string tag;
  ObjectReader head(v, "enum FileControl");
  head.required("type", tag);
  if (auto r = head.finish(); !r) return std::unexpected(r.error());
  const auto at = std::find(kTags.begin(), kTags.end(), tag);
  if (at == kTags.end()) return std::unexpected(core::JsonError{"unknown variant `" + tag + "`"});
  static constexpr auto kReaders = variant_readers(std::make_index_sequence<kTags.size()>());
  return kReaders[static_cast<std::size_t>(at - kTags.begin())](v);
}

// The length test has to come first: it covers the four tag bytes and the kind byte, so
// `message[4]` is not read past the end of a short message.
bool has_kind_byte(core::ByteView message, std::uint8_t kind) {
  return message.size() >= 5 && core::starts_with_tag(message, core::tags::kFileTransfer) &&
         message[4] == kind;
}

}  // namespace

JsonResult<void> read_json(const JsonValue& v, ClipTag& out) {
  return kClipTagFields.read(v, out, "struct ClipTag");
}
JsonValue to_json(const ClipTag& tag) { return kClipTagFields.write(tag); }

FileFrameKind file_frame_kind(core::ByteView message) {
  if (has_kind_byte(message, kControlByte)) return FileFrameKind::Control;
  if (has_kind_byte(message, kChunkByte)) return FileFrameKind::Chunk;
  return FileFrameKind::Other;
}

std::expected<core::Bytes, std::string> encode_file_control(const FileControl& control) {
  const std::string json = core::write_json(control_json(control));
  core::ByteWriter w(5 + json.size());
  w.tag(core::tags::kFileTransfer).u8(kControlByte).text(json);
  return w.take();
}

// The JSON starts at byte 5, right after the kind byte. Text that is not JSON, an unknown type and
// a bad field each return the text of their own error.
std::expected<FileControl, std::string> decode_file_control_frame(core::ByteView message) {
  if (!has_kind_byte(message, kControlByte)) return std::unexpected("kontrol çerçevesi değil");
  auto doc = core::parse_json(core::as_text(message.subspan(5)));
  if (!doc) return std::unexpected(doc.error().text);
  auto control = read_control(*doc);
  if (!control) return std::unexpected(control.error().text);
  return std::move(*control);
}

// `storage` is taken by value, so a buffer moved in comes back only inside the returned frame.
// When the payload or the id is refused, it is gone with the call.
std::expected<core::Bytes, std::string> encode_chunk_frame(std::string_view transfer_id,
                                                           std::uint64_t offset,
                                                           core::ByteView payload,
                                                           core::Bytes storage) {
  if (payload.size() > kMaxChunkPayload) return std::unexpected("parça çok büyük");
  const auto id = transfer_id_bytes(transfer_id);
  if (!id) return std::unexpected("geçersiz transfer kimliği");
  storage.reserve(kChunkHeaderSize + payload.size());
  core::ByteWriter w(std::move(storage));
  w.tag(core::tags::kFileTransfer).u8(kChunkByte).bytes(*id);
  // Lowest byte first, whatever the machine's own byte order: offset 0x0102 is written as 02 01
  // followed by six zero bytes.
  for (int i = 0; i < 8; ++i) w.u8(static_cast<std::uint8_t>(offset >> (8 * i)));
  w.bytes(payload);
  return w.take();
}

std::expected<ChunkFrame, std::string> decode_chunk_frame(core::ByteView message) {
  if (!has_kind_byte(message, kChunkByte)) return std::unexpected("parça çerçevesi değil");
  if (message.size() < kChunkHeaderSize) return std::unexpected("parça başlığı eksik");
  // The largest frame is 29 + 200000 = 200029 bytes. A frame with no payload at all, exactly 29
  // bytes, is accepted.
  if (message.size() > kChunkHeaderSize + kMaxChunkPayload) {
    return std::unexpected("parça çok büyük");
  }
  core::Uuid id{};
  std::copy_n(message.begin() + 5, id.size(), id.begin());
  std::uint64_t offset = 0;
  // The offset begins at byte 21, after 5 bytes of tag and kind and 16 of id. Going from the last
  // byte down lets each shift push the higher bytes up.
  for (int i = 7; i >= 0; --i) offset = (offset << 8) | message[21 + static_cast<std::size_t>(i)];
  // The payload is not copied, so the chunk must not be used after the message buffer is freed or
  // reused. The id is formatted anew from its bytes, whichever text form the sender had used.
  return ChunkFrame{core::format_uuid(id), offset, message.subspan(kChunkHeaderSize)};
}

std::string new_transfer_id() { return core::new_uuid_text(); }

// Tells the forms apart by length: 45 is the nine-character prefix plus 36, 38 is two braces plus
// 36, and 32 is bare hex. The first two are peeled to the inner 36 characters and fall through to
// `parse_uuid`, which also decides on text of any other length.
std::optional<core::Uuid> transfer_id_bytes(std::string_view text) {
  if (text.size() == 45) {
    std::string prefix(text.substr(0, 9));
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (prefix != "urn:uuid:") return std::nullopt;
    text.remove_prefix(9);
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  } else if (text.size() == 32) {
    core::Uuid id{};
    if (!core::hex_decode_into(text, id)) return std::nullopt;
    return id;
  }
  return core::parse_uuid(text);
}

bool is_valid_transfer_id(std::string_view text) { return transfer_id_bytes(text).has_value(); }

std::string digest_hex(core::Sha256Stream& digest) { return core::hex_encode(digest.finish()); }

namespace {
constexpr std::chrono::milliseconds kProgressEventSpacing{150};
}

TransferMeter new_transfer_meter(std::uint64_t total, std::chrono::steady_clock::time_point now) {
  // Setting `last_shown` one spacing back is what makes the first `meter_progress_due` call
  // succeed, even at the very same instant.
  return {total, 0, now, now - kProgressEventSpacing};
}

bool meter_progress_due(TransferMeter& meter, std::chrono::steady_clock::time_point now) {
  // A refused call leaves `last_shown` alone, so frequent calls cannot push the next event away:
  // after one at 0 ms, a call at 100 ms is refused and one at 150 ms passes.
  if (now - meter.last_shown < kProgressEventSpacing) return false;
  meter.last_shown = now;
  return true;
}

void meter_add_bytes(TransferMeter& meter, std::uint64_t count) { meter.done += count; }
void meter_set_done(TransferMeter& meter, std::uint64_t value) { meter.done = value; }

std::uint64_t meter_speed_bps(const TransferMeter& meter,
                              std::chrono::steady_clock::time_point now) {
  // Counting at least one millisecond avoids dividing by zero right after the start: 500 bytes at
  // once read as 500000 a second.
  const double elapsed = std::max(0.001, std::chrono::duration<double>(now - meter.start).count());
  const double speed = static_cast<double>(meter.done) / elapsed;
  if (!(speed > 0)) return 0;
  // The literal rounds to 2^64 as a double, and converting a value that large to 64 bits would be
  // undefined, so it is capped first.
  if (speed >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(speed);
}

std::uint64_t meter_eta_secs(const TransferMeter& meter,
                             std::chrono::steady_clock::time_point now) {
  const std::uint64_t speed = meter_speed_bps(meter, now);
  // Besides the division by zero, this keeps the unsigned subtraction below from wrapping when
  // more bytes were counted than announced. A 0 can therefore mean finished or no measurable speed
  // yet. With 400 of 1000 bytes done in 2 s, the speed is 200 and the answer 3.
  if (speed == 0 || meter.done >= meter.total) return 0;
  return (meter.total - meter.done) / speed;
}

}  // namespace hv::desktop
