/*
 * Turns a StreamFeedback into JSON and back. read_json and to_json spell the same five keys, so a
 * key renamed in one must be renamed in the other. The two text functions add only the writing and
 * parsing of the text around that object.
 */
#include "screen_capture/stream_feedback.hpp"

namespace hv::screen_capture {

core::JsonResult<void> read_json(const core::JsonValue& v, StreamFeedback& out) {
  return core::read_whole(out, [&](StreamFeedback& f) {
    return core::ObjectReader(v, "struct StreamFeedback")
        .required("lastSeq", f.last_seq)
        .required("latencyMs", f.latency_ms)
        .required("viewerFps", f.viewer_fps)
        .required("backlog", f.backlog)
        .required("decodeMs", f.decode_ms)
        .finish();
  });
}

core::JsonValue to_json(const StreamFeedback& f) {
  core::JsonValue v = core::JsonValue::object();
  // Fields that are 0 are written too, because read_json requires all five keys.
  v.set("lastSeq", core::JsonValue::number(f.last_seq))
      .set("latencyMs", core::JsonValue::number(f.latency_ms))
      .set("viewerFps", core::JsonValue::number(f.viewer_fps))
      .set("backlog", core::JsonValue::number(f.backlog))
      .set("decodeMs", core::JsonValue::number(f.decode_ms));
  return v;
}

std::string stream_feedback_to_json(const StreamFeedback& f) { return core::write_json(to_json(f)); }

core::JsonResult<StreamFeedback> parse_stream_feedback(std::string_view text) {
  return core::parse_record<StreamFeedback>(text);
}

}  // namespace hv::screen_capture
