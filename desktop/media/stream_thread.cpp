#include "desktop/media/stream_thread.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/message_tags.hpp"
#include "core/threads.hpp"
#include "desktop/media/lasting_fault.hpp"
#include "desktop/media/sound_share.hpp"
#include "desktop/media/viewer_inbox.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/shared_state.hpp"
#include "screen_capture/controller.hpp"
#include "screen_capture/diff.hpp"
#include "screen_capture/grabber.hpp"
#include "screen_capture/monitors.hpp"
#include "screen_capture/stream_messages.hpp"
#include "screen_capture/stream_pacing.hpp"

namespace hv::desktop {

namespace {

namespace sc = screen_capture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

constexpr std::string_view kTarget = "hv_desktop::stream";
constexpr auto kIdleWait = 50ms;
constexpr auto kHeldBackWait = 3ms;
constexpr auto kListingInterval = 3s;
constexpr auto kUnchangedListResend = 30s;
constexpr auto kSummaryWindow = 10s;
constexpr auto kScreenReopen = 3s;
constexpr std::uint32_t kTilesBeforeFull = 150;

std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

std::string_view resolution_debug_name(sc::CaptureResolution r) {
  switch (r) {
    case sc::CaptureResolution::P720:
      return "P720";
    case sc::CaptureResolution::P1080:
      return "P1080";
    case sc::CaptureResolution::Automatic:
      return "Automatic";
  }
  return "Automatic";
}

// Figures of the frame rounds of one summary window.
struct StreamSummary {
  TimePoint window_start;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  Clock::duration capture{};
  Clock::duration encode{};
  Clock::duration send{};

  void restart(TimePoint now) { *this = StreamSummary{.window_start = now}; }
};

class HostStream {
 public:
  HostStream(StreamThreadStart& start, std::shared_ptr<MessageQueue> inbox)
      : start_(start),
        session_(start.app.state().session),
        inbox_(std::move(inbox)),
        in_flight_(Clock::now()),
        rounds_(Clock::now()) {
    const auto now = Clock::now();
    last_listing_at_ = now - 1h;
    summary_.restart(now);
  }

  void run() {
    while (!start_.stop->load()) round();
  }

 private:
  void round() {
    const sc::CaptureSettings settings = read_settings();
    // The settings may change without an HVS1 (a reset, a command of this program).
    controller_.fps_auto = settings.fps == sc::CaptureFps::Automatic;
    while (auto message = inbox_->pop()) handle_operator_message(*message);
    exchange_due_ = start_.after_messages ? start_.after_messages() : Clock::duration::max();
    // No picture while sharing is off, nor while an unattended session waits for its
    // credentials.
    if (!session_.screen_enabled->load() || !session_.unattended_verified->load()) {
      wait(kIdleWait);
      return;
    }
    const std::uint32_t fps = controller_.effective_fps(settings);
    const auto interval =
        fps < 2 ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(1000 / fps);
    auto now = Clock::now();
    in_flight_.expire(now);
    if (const auto pressure = in_flight_.back_pressure(); pressure != sc::BackPressure::None) {
      if (pressure == sc::BackPressure::TooManyBytes && !congested_since_) congested_since_ = now;
      wait(kHeldBackWait);
      return;
    }
    const auto pause = rounds_.next_round(
        now, interval, [&] { return grabber_ && grabber_->change_pending(); }, rest());
    if (pause > Clock::duration::zero()) {
      wait(pause, rounds_.still() && grabber_ ? grabber_->change_descriptor() : -1);
      return;
    }
    frame_round(settings, fps, interval);
  }

  // Waits up to `duration`, and no longer than the exchange's next pass, for an operator
  // message or for `screen` (a descriptor; -1 for none) to become readable. The next
  // round handles what came.
  void wait(Clock::duration duration, int screen = -1) {
    inbox_->wait(std::min(duration, exchange_due_), screen);
  }

  // How long a still stream may go without a frame round while the screen announces
  // every change: until the monitors are listed again, or not past the interval while
  // tiles wait for refinement or a whole picture is due. None while it announces nothing.
  std::optional<Clock::duration> rest() const {
    if (!grabber_ || grabber_->change_descriptor() < 0) return std::nullopt;
    if (differ_.has_reduced_tiles() || controller_.tiles_since_full >= kTilesBeforeFull ||
        whole_picture_wanted_) {
      return Clock::duration::zero();
    }
    return kListingInterval;
  }

  sc::CaptureSettings read_settings() {
    auto settings = session_.capture_settings->lock();
    if (!settings) return sc::default_capture_settings();
    return **settings;
  }

  bool send(std::span<const std::uint8_t> message) {
    return channel_handle_send(*start_.channel, *start_.signaling, Role::Client, message);
  }

  // ---- operator messages

  void handle_operator_message(std::span<const std::uint8_t> message) {
    if (auto acked = sc::parse_ack(message)) {
      in_flight_.acknowledge(*acked, Clock::now());
    } else if (core::starts_with_tag(message, core::tags::kUnattendedLogin)) {
      if (start_.on_unattended_login) start_.on_unattended_login(message);
    } else if (auto ping = sc::parse_ping(message)) {
      send(sc::encode_pong(*ping, sc::unix_time_ms()));
    } else if (core::starts_with_tag(message, core::tags::kCaptureSettings)) {
      auto settings = sc::decode_capture_settings_frame(message);
      if (!settings) return;
      controller_.fps_auto = settings->fps == sc::CaptureFps::Automatic;
      if (auto shared = session_.capture_settings->lock()) **shared = std::move(*settings);
      // The operator sends its settings when it applies them and when a page of its
      // attaches during the session: either way it wants the whole picture now, also of
      // a still screen.
      whole_picture_wanted_ = true;
    } else if (core::starts_with_tag(message, core::tags::kFeedback)) {
      auto feedback = sc::decode_feedback_frame(message);
      if (!feedback) return;
      in_flight_.acknowledge(feedback->last_seq, Clock::now());
      controller_.on_stream_feedback(*feedback);
    } else if (start_.on_other_message) {
      start_.on_other_message(message);
    }
  }

  // ---- frame rounds

  void frame_round(const sc::CaptureSettings& settings, std::uint32_t fps,
                   std::chrono::milliseconds interval) {
    if (!screen_ready(settings)) {
      const sc::CaptureError no_screen{sc::CaptureError::Kind::NoScreenSize, screen_error_};
      capture_failed(no_screen);
    }
    if (screen_ && grabber_) list_monitors_if_due(settings);
    const auto stall = congested_since_ ? Clock::now() - *congested_since_ : Clock::duration{};

    sc::CaptureSettings request = settings;
    request.quality = controller_.quality;
    request.scale_percent = controller_.scale_pct;
    const auto frame_start = Clock::now();
    const bool force_full =
        controller_.tiles_since_full >= kTilesBeforeFull || link_changed() || whole_picture_wanted_;
    std::optional<core::Bytes> message;
    bool reached_send = false;
    TimePoint grab_end{};
    if (grabber_) {
      auto grabbed = grabber_->grab_frame(request);
      if (grabbed) {
        publish_capture_area(grabbed->area);
        if (capture_trouble_.ends()) core::log_info(kTarget, "screen capture resumed");
      }
      if (!grabbed) {
        capture_failed(grabbed.error());
      } else if (grabbed->kind == sc::Grab::Kind::Frame || force_full ||
                 (differ_.has_reduced_tiles() && controller_.refinements_wanted())) {
        const std::uint64_t capture_time = sc::unix_time_ms();
        grab_end = Clock::now();
        message = encode(*grabbed, request.quality, force_full, capture_time);
        if (message) whole_picture_wanted_ = false;
        reached_send = true;
      }
    }
    std::uint64_t frame_ms = 0, send_ms = 0;
    if (reached_send) {
      const auto encode_end = Clock::now();
      if (message) {
        if (auto seq = channel_handle_send_numbered(*start_.channel, *start_.signaling,
                                                    Role::Client, *message)) {
          in_flight_.on_sent(*seq, message->size(), Clock::now());
        }
        rounds_.message_made();
      }
      const auto now = Clock::now();
      frame_ms = whole_ms(encode_end - frame_start);
      const auto send_time = (now - encode_end) + stall;
      send_ms = whole_ms(send_time);
      ++summary_.frames;
      summary_.bytes += message ? message->size() : 0;
      summary_.capture += grab_end - frame_start;
      summary_.encode += encode_end - grab_end;
      summary_.send += send_time;
    }
    controller_.on_encode_timing(frame_ms, send_ms, static_cast<std::uint64_t>(interval.count()));
    write_summary_if_due(settings, fps);
    if (auto shared = session_.capture_settings->lock()) {
      (*shared)->quality = controller_.quality;
      (*shared)->scale_percent = controller_.scale_pct;
    }
    congested_since_.reset();
  }

  // Whether the link messages go out on is another than in the last round: what went
  // out on a link that was then dropped (a relay that fell silent) may be lost, so the
  // next picture is a whole one.
  bool link_changed() {
    const auto link = start_.channel->bridge->current_relay_link();
    const bool changed = link.get() != last_link_;
    last_link_ = link.get();
    return changed;
  }

  // The screen message for this picture: the differ's answer, replaced by a smaller whole
  // picture when it is too large.
  std::optional<core::Bytes> encode(const sc::Grab& grabbed, std::uint8_t quality, bool force_full,
                                    std::uint64_t capture_time) {
    const sc::BgraFrame& frame = *grabbed.frame;
    // Only the changed parts are hashed again (none for an unchanged picture).
    const auto diff = differ_.diff_tiles(frame, quality, force_full, grabbed.changed);
    if (diff.kind == sc::TileDiffResult::Kind::Failed) {
      if (encode_trouble_.begins(diff.error)) {
        core::log_warn(kTarget, "frame encode failed", {{"error", std::string_view(diff.error)}});
      }
      return std::nullopt;
    }
    if (encode_trouble_.ends()) core::log_info(kTarget, "frame encode resumed");
    core::Bytes message;
    if (diff.kind == sc::TileDiffResult::Kind::FullFrame) {
      controller_.tiles_since_full = 0;
      message = sc::encode_full_frame(frame.width, frame.height, diff.jpeg, quality, capture_time);
    } else {
      if (diff.tiles.empty()) return std::nullopt;
      if (controller_.tiles_since_full < std::numeric_limits<std::uint32_t>::max()) {
        ++controller_.tiles_since_full;
      }
      message =
          sc::encode_tile_frame(frame.width, frame.height, sc::kTileSize, diff.tiles, capture_time);
    }
    if (message.size() >= sc::kOversizeLimit) {
      controller_.degrade_quality();
      if (auto smaller = sc::replace_oversized_frame(differ_, frame, quality, capture_time)) {
        message = std::move(smaller->message);
      }
    }
    return message;
  }

  // Opens the screen at the first frame round, and again a while after a failure or after
  // its connection was lost.
  bool screen_ready(const sc::CaptureSettings& settings) {
    const auto now = Clock::now();
    if (screen_ && !screen_->connected()) lose_screen(settings, now);
    if (grabber_) return true;
    if (screen_retry_at_ && now < *screen_retry_at_) return false;
    if (!start_.app.services().open_screen) {
      screen_error_ = "no screen";
    } else if (auto opened = start_.app.services().open_screen(); !opened) {
      screen_error_ = opened.error();
    } else {
      screen_ = std::move(*opened);
      grabber_.emplace(*screen_);
      report_screen_missing(false);
      return true;
    }
    screen_retry_at_ = now + kScreenReopen;
    // Each failed attempt tells the operator again (a repeated list goes out at most
    // every 30 s), so a list lost on the way is made good.
    report_screen_missing(true);
    send_monitor_list({}, settings.monitor, now);
    return false;
  }

  // The host's own view learns from its status whether there is a screen to share; the
  // operator learns it from an empty monitor list.
  void report_screen_missing(bool missing) {
    if (missing == screen_missing_) return;
    screen_missing_ = missing;
    std::optional<authentication::ClientStatus> status;
    if (auto host = lock_client_state(start_.app.state())) {
      // Only for this stream's own session, never for one that followed it.
      if ((*host)->secure_session_id() != start_.channel->session_id) return;
      (*host)->set_screen_missing(missing);
      status = (*host)->client_status_snapshot();
    }
    if (status) emit_client_status(start_.app, *status);
  }

  // The display server went away: the screen is dropped and opened again later, and the
  // operator learns that the host has no monitor meanwhile.
  void lose_screen(const sc::CaptureSettings& settings, TimePoint now) {
    grabber_.reset();
    screen_.reset();
    publish_capture_area(std::nullopt);
    screen_error_ = "connection to the screen lost";
    screen_retry_at_ = now + kScreenReopen;
    report_screen_missing(true);
    send_monitor_list({}, settings.monitor, now);
  }

  // Where the operator's pointer positions land: the area the operator sees.
  void publish_capture_area(const std::optional<sc::CaptureRect>& area) {
    if (auto slot = start_.app.state().session.capture_display_rect->lock()) **slot = area;
  }

  void list_monitors_if_due(const sc::CaptureSettings& settings) {
    const auto now = Clock::now();
    const bool selector_changed = settings.monitor != remembered_selector_;
    if (now - last_listing_at_ < kListingInterval && !selector_changed) return;
    if (auto monitors = sc::list_monitors(*screen_)) {
      send_monitor_list(*monitors, sc::effective_monitor_selector(*monitors, settings.monitor),
                        now);
    }
    last_listing_at_ = now;
    if (selector_changed) {
      remembered_selector_ = settings.monitor;
      differ_.reset_tile_state();
    }
  }

  // Sent unless it repeats the last list sent less than 30 s ago.
  void send_monitor_list(std::vector<sc::MonitorInfo> monitors, std::string selected,
                         TimePoint now) {
    auto message = sc::encode_monitor_list_frame({std::move(monitors), std::move(selected)});
    const bool repeat = message == last_list_ && now - last_list_sent_at_ < kUnchangedListResend;
    if (!repeat && send(message)) {
      last_list_ = std::move(message);
      last_list_sent_at_ = now;
    }
  }

  void write_summary_if_due(const sc::CaptureSettings& settings, std::uint32_t fps) {
    const auto now = Clock::now();
    const auto window = now - summary_.window_start;
    if (window < kSummaryWindow) return;
    const std::uint64_t window_ms = std::max<std::uint64_t>(whole_ms(window), 1);
    const std::uint64_t frames = std::max<std::uint64_t>(summary_.frames, 1);
    char loop_fps[32];
    std::snprintf(loop_fps, sizeof loop_fps, "%.1f",
                  static_cast<double>(summary_.frames) * 1000.0 / static_cast<double>(window_ms));
    const bool relay = start_.channel->bridge && start_.channel->bridge->relay_link_active();
    core::log_info("network", "stream summary",
                   {{"loop_fps", std::string_view(loop_fps)},
                    {"target_fps", fps},
                    {"capture_ms", whole_ms(summary_.capture) / frames},
                    {"encode_ms", whole_ms(summary_.encode) / frames},
                    {"send_ms", whole_ms(summary_.send) / frames},
                    {"kbps", summary_.bytes * 8 / window_ms},
                    {"quality", static_cast<unsigned>(controller_.quality)},
                    {"scale_pct", static_cast<unsigned>(controller_.scale_pct)},
                    {"resolution", resolution_debug_name(settings.resolution)},
                    {"relay", relay},
                    {"capture", grabber_ ? grabber_->backend() : std::string_view()}});
    summary_.restart(now);
  }

  // A failure going on is logged when it starts (or changes), and its end when a grab
  // succeeds again.
  void capture_failed(const sc::CaptureError& failure) {
    const std::string error(failure.text());
    if (!capture_trouble_.begins(error + '\n' + failure.detail)) return;
    if (failure.detail.empty()) {
      core::log_warn(kTarget, "screen capture failed", {{"error", std::string_view(error)}});
    } else {
      core::log_warn(
          kTarget, "screen capture failed",
          {{"error", std::string_view(error)}, {"detail", std::string_view(failure.detail)}});
    }
  }

  StreamThreadStart& start_;
  SessionState& session_;
  std::shared_ptr<MessageQueue> inbox_;

  std::unique_ptr<platform::Screen> screen_;
  std::optional<sc::ScreenGrabber> grabber_;
  std::optional<TimePoint> screen_retry_at_;
  std::string screen_error_;
  bool screen_missing_ = false;

  sc::StreamController controller_;
  sc::TileDiffer differ_;
  sc::InFlightQueue in_flight_;
  sc::RoundClock rounds_;
  const relay::PeerLink* last_link_ = nullptr;  // compared only, never used
  // The operator asked for the whole picture; the next picture made is one.
  bool whole_picture_wanted_ = false;
  LastingFault capture_trouble_;
  LastingFault encode_trouble_;

  TimePoint last_listing_at_;
  std::string remembered_selector_ = sc::default_monitor_selector();
  core::Bytes last_list_;
  TimePoint last_list_sent_at_;
  std::optional<TimePoint> congested_since_;
  StreamSummary summary_;
  // How soon the exchange of files and clipboard wants its next pass.
  Clock::duration exchange_due_ = Clock::duration::max();
};

}  // namespace

void run_stream_thread(StreamThreadStart start) {
  core::name_current_thread("hv-stream");
  SessionState& session = start.app.state().session;
  // Each hosted stream starts from the default settings, whatever this program asked for
  // as an operator before; only this session's operator changes them from here on.
  session.reset_capture_settings();
  auto inbox = std::make_shared<MessageQueue>();
  std::jthread receiver;
  try {
    receiver = std::jthread([&, inbox] {
      core::name_current_thread("hv-viewer-inbox");
      run_viewer_inbox({.channel = start.channel,
                        .signaling = start.signaling,
                        .stop = start.stop,
                        .link_activity = session.link_activity,
                        .mouse_enabled = session.mouse_enabled,
                        .keyboard_enabled = session.keyboard_enabled,
                        .verified = session.unattended_verified,
                        .to_stream = inbox,
                        .open_injector = start.app.services().open_injector,
                        .capture_rect = session.capture_display_rect});
    });
  } catch (const std::system_error& e) {
    // The screen is still streamed; no operator message reaches the stream then.
    core::log_warn(kTarget, "viewer inbox thread failed", {{"error", std::string_view(e.what())}});
  }
  // Sound ends with the stream: on the same stop flag, joined when `sound` goes.
  SoundSharing sound;
  if (auto source = start.app.services().sound_source) {
    sound = start_sound_sharing({.channel = start.channel,
                                 .signaling = start.signaling,
                                 .stop = start.stop,
                                 .sharing = session.screen_enabled,
                                 .verified = session.unattended_verified,
                                 .source = std::move(source)});
  }
  HostStream(start, inbox).run();
  inbox->close();
  if (start.on_end) start.on_end();
  if (auto area = session.capture_display_rect->lock()) **area = std::nullopt;
}

}  // namespace hv::desktop
