#include "desktop/session/viewer_receive.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include "core/bytes.hpp"
#include "core/message_tags.hpp"
#include "desktop/book/viewer_book.hpp"
#include "desktop/exchange/session_exchange.hpp"
#include "desktop/frontend/ui_payloads.hpp"
#include "desktop/session/screen_delivery.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/shared_state.hpp"
#include "screen_capture/link_meter.hpp"
#include "screen_capture/monitors.hpp"
#include "screen_capture/permissions_frame.hpp"
#include "screen_capture/stream_messages.hpp"
#include "shell/bridge.hpp"

namespace hv::desktop {

namespace {

namespace sc = screen_capture;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPingEvery = 2s;
constexpr auto kFpsWindow = 1s;
constexpr auto kStatsEvery = 250ms;
constexpr auto kFeedbackEvery = 500ms;
constexpr std::uint8_t kDefaultEncodeQuality = 70;

bool is_unattended_result(core::ByteView m) {
  return m.size() == 5 && core::starts_with_tag(m, core::tags::kUnattendedResult);
}

class ViewerReceiver {
 public:
  explicit ViewerReceiver(ViewerReceiveStart start)
      : start_(std::move(start)), state_(start_.app.state()), meter_(state_.clock) {
    const auto now = state_.clock.monotonic();
    ping_due_ = now;
    fps_window_ = now;
    stats_due_ = now;
    feedback_due_ = now + kFeedbackEvery;
  }

  void run() {
    while (!start_.stop->load()) {
      const auto pass_start = state_.clock.monotonic();
      if (pass_start >= ping_due_) {
        send(sc::encode_ping(state_.clock.unix_ms()));
        ping_due_ = pass_start + kPingEvery;
      }
      const bool files_moving = exchange_.pass();
      auto batch = channel_receive(*start_.channel, *state_.signaling, Role::Client, highest_);
      const std::size_t screen_messages = dispatch(batch);
      // Several screen messages in one pass, file chunks on the move, or pictures kept for
      // the page mean more is coming.
      sleep_after(pass_start,
                  files_moving || screen_messages >= 2 || delivery_.kept_messages() > 0);
    }
    exchange_.end();
  }

 private:
  // Hands out one batch; the number of screen messages in it.
  std::size_t dispatch(std::vector<std::pair<std::uint64_t, Bytes>>& batch) {
    std::size_t last_full = batch.size();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].second.size() > 3 &&
          core::starts_with_tag(batch[i].second, core::tags::kFullFrame))
        last_full = i;
    }
    const auto received_at = state_.clock.monotonic();
    std::shared_ptr<shell::BinaryChannel> screen;
    if (auto slot = state_.session.screen_channel.lock()) screen = **slot;

    std::size_t screen_messages = 0;
    // What the page was given in this pass: a picture kept back earlier goes first.
    bool delivered = screen && delivery_.flush(*screen);
    if (delivered) ++frames_in_window_;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& [seq, message] = batch[i];
      meter_.count_message(seq);
      meter_.record_bytes(message.size());
      highest_ = std::max(highest_, seq);
      state_.session.link_activity->last_message_unix_ms.store(state_.clock.unix_ms());
      if (sc::is_bye(message)) {
        state_.session.link_activity->bye_received.store(true);
        state_.session.relay_bridge->expect_end();
      } else if (auto ping = sc::decode_ping_frame(message)) {
        meter_.add_rtt_sample(ping->ping_time, ping->kind, ping->host_time, state_.clock.unix_ms());
      } else if (is_unattended_result(message)) {
        (void)start_.app.events().emit(
            "unattended-result",
            core::JsonValue::object().set("ok", core::JsonValue::boolean(message[4] == 1)));
      } else if (auto permissions = sc::decode_permissions_frame(message)) {
        apply_permissions(*permissions);
      } else if (core::starts_with_tag(message, core::tags::kMonitorList)) {
        if (auto list = sc::decode_monitor_list_frame(message)) {
          (void)start_.app.events().emit("remote-monitors", sc::to_json(*list));
          if (auto kept = state_.session.remote_monitors.lock()) {
            **kept = SessionState::RemoteMonitors{start_.channel->session_id, std::move(*list)};
          }
        }
      } else if (core::starts_with_tag(message, core::tags::kSoundChunk)) {
        if (screen) (void)screen->send(message);
      } else if (auto header = sc::peek_frame_header(message);
                 header.kind != sc::FrameKind::NotScreenFrame) {
        if (header.capture_time != 0 && meter_.rtt_sample_count() > 0) {
          if (auto delay = meter_.min_rtt_sample(header.capture_time, state_.clock.unix_ms()))
            meter_.set_frame_delay(*delay);
        }
        ++screen_messages;
        last_screen_seq_ = seq;
        // A later full frame of the same batch makes this one obsolete.
        if (last_full < batch.size() && i < last_full) continue;
        width_ = header.width;
        height_ = header.height;
        if (header.kind == sc::FrameKind::FullFrame) encode_quality_ = header.quality;
        // Without a page every frame counts as shown; with one, only what it was given
        // (a picture kept back counts once, when it goes out).
        if (!screen || delivery_.offer(*screen, message)) {
          ++frames_in_window_;
          delivered = true;
        }
      } else {
        (void)exchange_.offer(message);
      }
    }
    if (screen_messages > 0) send(sc::encode_ack(last_screen_seq_));
    // Messages of the pass beyond the first, and those kept back for the page, queued up.
    const std::size_t backlog =
        (screen_messages > 0 ? screen_messages - 1 : 0) + delivery_.kept_messages();
    if (delivered) {
      report();
    } else {
      report_still();
    }
    // A page that takes nothing while pictures wait for it still tells the host, which
    // then lowers its rate.
    if (delivered || delivery_.kept_messages() > 0) send_feedback_when_due(backlog, received_at);
    return screen_messages;
  }

  void apply_permissions(const authentication::Permissions& p) {
    state_.session.files_enabled->store(p.files);
    state_.session.clipboard_enabled->store(p.clipboard);
    state_.session.chat_enabled->store(p.chat);
    std::optional<ViewerState> snapshot;
    if (auto viewer = lock_viewer_state(state_)) {
      (*viewer)->granted = p;
      snapshot = viewer_state_snapshot(**viewer, ViewerStatus::SessionOpen);
    }
    if (snapshot) emit_viewer_status(start_.app, *snapshot);
  }

  void report() {
    const auto now = state_.clock.monotonic();
    last_delivery_ = now;
    if (now - fps_window_ >= kFpsWindow) {
      fps_ = frames_in_window_;
      frames_in_window_ = 0;
      fps_window_ = now;
    }
    publish_stats(now);
  }

  // Whether feedback is due is judged at the time the pass received its messages, so that
  // a clock read later in the pass cannot move the pass's feedback past its own frames.
  void send_feedback_when_due(std::size_t backlog, steady::time_point received) {
    if (received < feedback_due_) return;
    feedback_due_ = received + kFeedbackEvery;
    const auto decode_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(state_.clock.monotonic() - received)
            .count();
    send(sc::encode_feedback_frame({
        .last_seq = last_screen_seq_,
        .latency_ms = meter_.frame_delay_ms(),
        .viewer_fps = fps_,
        .backlog = static_cast<std::uint32_t>(std::min<std::size_t>(backlog, UINT32_MAX)),
        .decode_ms = static_cast<std::uint32_t>(decode_ms),
    }));
  }

  // A still screen sends no frames: once none was delivered for a whole fps window, the
  // statistics go on with a frame rate of 0 (the link's figures stay live) instead of
  // keeping the last burst's. Nothing is reported before the first frame.
  void report_still() {
    const auto now = state_.clock.monotonic();
    if (!last_delivery_ || now - *last_delivery_ < kFpsWindow) return;
    fps_ = 0;
    frames_in_window_ = 0;
    fps_window_ = now;
    publish_stats(now);
  }

  // Scores the link with the current fps into the statistics slot, and emits the
  // statistics when they are due.
  void publish_stats(steady::time_point now) {
    meter_.set_fps(fps_);
    const sc::LinkStats stats = meter_.link_quality_score();
    if (auto slot = state_.session.stream_stats.lock()) **slot = stats;
    if (now < stats_due_) return;
    stats_due_ = now + kStatsEvery;
    const StreamStats payload{width_,         height_,
                              stats.fps,      stats.rtt_ms,
                              stats.kbps,     stats.frame_delay_ms,
                              stats.loss_pct, std::string(sc::link_grade_name(stats.grade)),
                              encode_quality_};
    (void)start_.app.events().emit("screen-frame", to_json(payload));
  }

  void send(const Bytes& message) {
    (void)channel_handle_send(*start_.channel, *state_.signaling, Role::Viewer, message);
  }

  void sleep_after(steady::time_point pass_start, bool busy) {
    const auto target = busy ? 2ms : start_.channel->bridge->relay_link_active() ? 4ms : 30ms;
    const auto spent = state_.clock.monotonic() - pass_start;
    if (spent < target) std::this_thread::sleep_for(target - spent);
  }

  ViewerReceiveStart start_;
  AppState& state_;
  SessionExchange exchange_{start_.app, {start_.channel, Role::Viewer}, start_.stop};
  sc::LinkMeter meter_;
  ScreenDelivery delivery_;
  std::uint64_t highest_ = 0;
  std::uint64_t last_screen_seq_ = 0;
  steady::time_point ping_due_, fps_window_, stats_due_, feedback_due_;
  std::optional<steady::time_point> last_delivery_;
  std::uint32_t frames_in_window_ = 0;
  std::uint32_t fps_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint8_t encode_quality_ = kDefaultEncodeQuality;
};

}  // namespace

void run_viewer_receive(ViewerReceiveStart start) { ViewerReceiver(std::move(start)).run(); }

}  // namespace hv::desktop
