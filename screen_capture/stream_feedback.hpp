#pragma once
// The operator's report on the stream it receives (`HVFB` body) and its JSON form.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace hv::screen_capture {

struct StreamFeedback {
  std::uint64_t last_seq = 0;
  std::uint32_t latency_ms = 0;
  std::uint32_t viewer_fps = 0;
  std::uint32_t backlog = 0;
  std::uint32_t decode_ms = 0;

  bool operator==(const StreamFeedback&) const = default;
};

// Every key is required: lastSeq, latencyMs, viewerFps, backlog, decodeMs.
core::JsonResult<void> read_json(const core::JsonValue& v, StreamFeedback& out);
core::JsonValue to_json(const StreamFeedback& f);

std::string stream_feedback_to_json(const StreamFeedback& f);
// The body of an `HVFB` message (everything after the magic).
core::JsonResult<StreamFeedback> parse_stream_feedback(std::string_view text);

}  // namespace hv::screen_capture
