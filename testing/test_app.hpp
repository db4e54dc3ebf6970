#pragma once
// A whole application state with fake desktop services, for the tests of the command
// bodies and the shared-state helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "authentication/identity.hpp"
#include "core/random.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/shared_state.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_elevation.hpp"
#include "platform/fake/fake_process_usage.hpp"
#include "platform/fake/fake_window_shell.hpp"

namespace hv::desktop::testing {

// Records each post; answers with `refusal` when one is set.
class RecordingStatsPoster final : public SessionStatsPoster {
 public:
  struct Post {
    std::string display_id;
    std::string members;  // compact JSON
  };
  std::expected<void, std::string> post(std::string_view display_id,
                                        const core::JsonValue& members) override {
    std::lock_guard g(mutex_);
    posts_.push_back({std::string(display_id), core::write_json(members)});
    changed_.notify_all();
    if (!refusal.empty()) return std::unexpected(refusal);
    return {};
  }
  // Waits until `count` posts were made; false after ten seconds.
  bool wait_for(std::size_t count) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, std::chrono::seconds(10), [&] { return posts_.size() >= count; });
  }
  std::vector<Post> posts() {
    std::lock_guard g(mutex_);
    return posts_;
  }
  std::string refusal;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Post> posts_;
};

// The clock and random source outlive every state (the host part keeps references).
inline core::FakeClock& test_clock() {
  static core::FakeClock clock;
  return clock;
}

struct TestApp {
  std::shared_ptr<platform::FakeWindowShell> shell = std::make_shared<platform::FakeWindowShell>();
  std::shared_ptr<RecordingEventEmitter> events = std::make_shared<RecordingEventEmitter>();
  std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
  std::shared_ptr<platform::FakeElevation> elevation = std::make_shared<platform::FakeElevation>();
  std::shared_ptr<RecordingStatsPoster> poster = std::make_shared<RecordingStatsPoster>();
  std::shared_ptr<platform::FakeProcessUsage> usage =
      std::make_shared<platform::FakeProcessUsage>();
  std::shared_ptr<AppState> state;
  std::optional<AppHandle> app;

  // `data_dir`: the data folder (a test that writes data files passes a temporary one).
  // `adjust` changes what the state is built from (server addresses, clock, identity).
  explicit TestApp(core::AppKind kind = core::AppKind::Velmarot,
                   std::shared_ptr<platform::ProcessUsageSource> usage_source = nullptr,
                   std::shared_ptr<SessionStatsPoster> stats = nullptr,
                   const std::filesystem::path& data_dir = "/data/velmarot",
                   const std::function<void(AppStateInit&)>& adjust = {}) {
    static core::SeededRandom random(42);
    AppStateInit init;
    init.kind = kind;
    init.paths = {data_dir, "/config/velmarot", data_dir / "logs"};
    init.config.app.phase = 3;
    init.config.app.default_locale = "tr";
    init.config.app.default_theme = "dark";
    init.config_source = "embedded:config/app.toml";
    init.branding.app_name = "Velmarot";
    init.branding.short_name = "Velmarot";
    init.branding_source = "embedded:config/branding.json";
    if (kind != core::AppKind::Viewer) {
      init.client_part.emplace(authentication::generate_identity(test_clock(), random),
                               test_clock(), random);
    }
    if (kind != core::AppKind::Client) {
      init.viewer_part.emplace();
      init.viewer_part->book_path = data_dir / "viewer-book.json";
    }
    init.startup_clock = core::start_clock(test_clock());
    init.process_usage = usage_source ? std::move(usage_source) : usage;
    init.clock = &test_clock();
    if (adjust) adjust(init);
    state = std::make_shared<AppState>(std::move(init));
    auto services = std::make_shared<ShellServices>();
    services->shell = shell;
    services->events = events;
    services->clipboard = clipboard;
    services->elevation = elevation;
    services->session_stats = stats ? std::move(stats) : poster;
    services->package_version = "2.3.4";
    app.emplace(state, services);
  }

  // Detached threads (toast, report) may still hold a handle; let them finish first.
  ~TestApp() {
    // Reports still being retried end first: nothing of the state outlives the test.
    state->background.stop();
    app.reset();
    for (int i = 0; i < 1000 && state.use_count() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Later handles reach `replacement` as the desktop's clipboard.
  void use_clipboard(std::shared_ptr<platform::Clipboard> replacement) {
    auto services = std::make_shared<ShellServices>(app->services());
    services->clipboard = std::move(replacement);
    app.emplace(state, services);
  }

  AppState& s() { return *state; }
  const AppHandle& handle() { return *app; }
};

// Drives the host part from idle through a pending and an accepted request to an open
// secure session.
enum class HostStage { Idle, Pending, Accepted, Session };
inline void bring_host_to(AppState& state, HostStage stage) {
  auto host = lock_client_state(state);
  ASSERT_TRUE(host.has_value());
  if (stage == HostStage::Idle) return;
  ASSERT_TRUE((*host)->offer_connection_request(authentication::InboxItem{"r1", "Ofis", 5}));
  if (stage == HostStage::Pending) return;
  ASSERT_TRUE((*host)->accept_connection_request().has_value());
  if (stage == HostStage::Accepted) return;
  (*host)->record_secure_session("sid-1", 9'000'000'000'000ULL,
                                 authentication::Permissions{true, true, true});
}

}  // namespace hv::desktop::testing
