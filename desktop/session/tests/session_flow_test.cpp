// Two program states in one process, a host and an operator, through the test server
// on loopback: from the typed code to a running sealed session and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include "authentication/channel_crypto.hpp"
#include "authentication/identity.hpp"
#include "authentication/signed_text.hpp"
#include "authentication/unattended.hpp"
#include "desktop/book/viewer_book.hpp"
#include "desktop/commands/lifecycle.hpp"
#include "desktop/session/host_decisions.hpp"
#include "desktop/session/host_worker.hpp"
#include "desktop/session/operator_requests.hpp"
#include "desktop/session/operator_worker.hpp"
#include "desktop/session/unattended_access.hpp"
#include "desktop/signaling/directory.hpp"
#include "desktop/state/session_notice.hpp"
#include "desktop/state/shared_state.hpp"
#include "testing/log_capture.hpp"
#include "testing/signal_test_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_app.hpp"
#include "testing/transport_ways.hpp"
#include "tools/signal-server/relay_server.hpp"

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;
namespace auth = authentication;
using steady = std::chrono::steady_clock;

// The real time, moved on by the test; safe to read from any thread.
class ShiftedClock final : public core::Clock {
 public:
  std::uint64_t unix_ms() const override {
    return core::system_clock().unix_ms() +
           static_cast<std::uint64_t>((shift_.load() + wall_shift_.load()).count());
  }
  steady::time_point monotonic() const override { return steady::now() + shift_.load(); }
  // Both clocks: as if this process had stood still for `d`.
  void advance(std::chrono::milliseconds d) { shift_ = shift_.load() + d; }
  // The wall clock alone: as if `d` had passed while both sides kept hearing each other.
  void advance_wall(std::chrono::milliseconds d) { wall_shift_ = wall_shift_.load() + d; }

 private:
  std::atomic<std::chrono::milliseconds> shift_{0ms};
  std::atomic<std::chrono::milliseconds> wall_shift_{0ms};
};

// Waits up to 20 s for `done`.
bool eventually(const std::function<bool()>& done) {
  const auto end = steady::now() + 20s;
  while (steady::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::size_t count_events(testing::TestApp& app, std::string_view name, std::string_view part) {
  std::size_t n = 0;
  for (const auto& e : app.events->events()) {
    if (e.name == name && e.payload.find(part) != std::string::npos) ++n;
  }
  return n;
}

using testing::Way;

class SessionWorld {
 public:
  // `permission_ceiling`: the most the server grants (screen … admin).
  explicit SessionWorld(Way way = Way::Envelopes, std::array<bool, 7> permission_ceiling = {
                                                      true, true, true, true, true, true, true}) {
    signal_server::ServerOptions o;
    o.service.permission_ceiling = permission_ceiling;
    o.tls_cert_pem = testing::TrustedPki::pki().server_cert_pem;
    o.tls_key_pem = testing::TrustedPki::pki().server_key_pem;
    o.test_hooks = true;
    o.threads = 4;
    o.service.max_pending_per_source = 50;
    auto server = signal_server::SignalServer::start(std::move(o));
    EXPECT_TRUE(server) << server.error();
    server_ = std::move(*server);
    auto tcp = signal_server::TcpRelayServer::start(server_->relay_hub());
    EXPECT_TRUE(tcp) << tcp.error();
    tcp_relay_ = std::move(*tcp);

    options_.pause_unit = 20ms;
    options_.transport.probe = [] { return std::optional<relay::SocketAddress>(); };
    options_.transport.path.try_direct = way == Way::Direct;
    options_.transport.path.try_relay = way == Way::WsRelay || way == Way::TcpRelay;
    relay_url_ = way == Way::TcpRelay ? tcp_relay_->address() : "";

    host_.emplace(core::AppKind::Velmarot, nullptr, nullptr, host_dir_.path(),
                  [this](AppStateInit& init) { adjust(init); });
    viewer_.emplace(core::AppKind::Velmarot, nullptr, nullptr, viewer_dir_.path(),
                    [this](AppStateInit& init) { adjust(init, kViewerIdentitySeed); });
    auto runtime = host().s().unattended.lock();
    (*runtime)->store.path = host_dir_.path() / "unattended.json";
    (*runtime)->store.params = {.memory_kib = 8, .passes = 1, .lanes = 1};
  }

  ~SessionWorld() {
    stop_loops();
    for (auto* app : {&*host_, &*viewer_}) app->s().session.stop_worker();
    if (restarted_viewer_) restarted_viewer_->s().session.stop_worker();
    server_->stop();
  }

  testing::TestApp& host() { return *host_; }
  testing::TestApp& viewer() { return *viewer_; }
  // Another operator's program, made at the first call; no loop runs for it.
  testing::TestApp& second_viewer() {
    if (!second_viewer_) {
      second_viewer_.emplace(core::AppKind::Velmarot, nullptr, nullptr, second_viewer_dir_.path(),
                             [this](AppStateInit& init) { adjust(init); });
    }
    return *second_viewer_;
  }
  // The operator's program started again after it died: the same device (its identity),
  // nothing else of the old program; no loop runs for it until `start_restarted_loop`.
  testing::TestApp& restarted_viewer() {
    if (!restarted_viewer_) {
      restarted_viewer_.emplace(core::AppKind::Velmarot, nullptr, nullptr,
                                restarted_viewer_dir_.path(),
                                [this](AppStateInit& init) { adjust(init, kViewerIdentitySeed); });
    }
    return *restarted_viewer_;
  }
  // The operator's program dies: its loop and session thread stop, and its link closes as
  // the system closes a dead process's sockets. No bye, and the server hears nothing.
  void kill_viewer() {
    viewer_loop_.request_stop();
    viewer_loop_.join();
    viewer().s().session.stop_worker();
    if (auto link = viewer().s().session.relay_bridge->current_relay_link()) link->close();
  }
  void start_restarted_loop() {
    WorkerLoopOptions options = options_;
    threads_.emplace_back([this, options](std::stop_token stop) mutable {
      options.stop = stop;
      run_viewer_loop(restarted_viewer().handle(), ViewerLoop{options});
    });
  }
  std::string viewer_session_id() {
    auto v = lock_viewer_state(viewer().s());
    return v && (*v)->session_id ? *(*v)->session_id : std::string();
  }
  // Before `start_loops`.
  void set_peer_silence_limits(std::chrono::milliseconds host, std::chrono::milliseconds viewer) {
    host_silence_limit_ = host;
    viewer_silence_limit_ = viewer;
  }
  // The options the loops run with, for loops that a test runs by hand.
  WorkerLoopOptions loop_options() const { return options_; }
  // Before `start_loops`.
  void set_busy_grace(std::chrono::milliseconds grace) { busy_grace_ = grace; }
  // Before `start_loops`.
  void set_leave_directory_limit(std::chrono::milliseconds limit) {
    options_.leave_directory_limit = limit;
  }
  std::string code() { return *connection_code(host().s()); }

  // Each hook runs in its side's loop just before that side's session thread starts.
  void start_loops(
      std::function<void()> host_hook = [] {}, std::function<void()> viewer_hook = [] {}) {
    WorkerLoopOptions host_options = options_, viewer_options = options_;
    host_options.before_session_thread = std::move(host_hook);
    viewer_options.before_session_thread = std::move(viewer_hook);
    host_options.peer_silence_limit = host_silence_limit_;
    viewer_options.peer_silence_limit = viewer_silence_limit_;
    threads_.emplace_back([this, host_options](std::stop_token stop) mutable {
      host_options.stop = stop;
      run_client_loop(host().handle(),
                      HostLoop{.options = host_options, .busy_grace = busy_grace_});
    });
    viewer_loop_ = std::jthread([this, viewer_options](std::stop_token stop) mutable {
      viewer_options.stop = stop;
      run_viewer_loop(viewer().handle(), ViewerLoop{viewer_options});
    });
  }
  // Each loop ends after the cycle under way.
  void stop_loops() {
    viewer_loop_ = {};
    threads_.clear();
  }

  // The host is in the directory and the operator has asked it for a session.
  void request_session(const ConnectRequest& request) {
    ASSERT_TRUE(eventually([&] { return count_events(host(), "directory-status", "online"); }));
    auto state = connect_to_device(viewer().handle(), request);
    ASSERT_TRUE(state) << state.error();
    ASSERT_EQ(state->status, ViewerStatus::RequestPending);
    ASSERT_TRUE(eventually([&] {
      auto status = get_client_status(host().s());
      return status && status->pending_request.has_value();
    }));
  }
  void request_session() { request_session({code(), std::nullopt, std::nullopt}); }

  // Without the loops: the host's cycles see the operator's request, and the host accepts.
  void request_and_accept_by_hand(HostLoop& host_loop) {
    run_client_cycle(host().handle(), host_loop);
    ASSERT_TRUE(connect_to_device(viewer().handle(), {code(), std::nullopt, std::nullopt}));
    run_client_cycle(host().handle(), host_loop);
    ASSERT_NO_FATAL_FAILURE(accept());
  }

  void accept(const std::optional<Permissions>& permissions = std::nullopt) {
    auto accepted = accept_connection(host().handle(), permissions);
    ASSERT_TRUE(accepted) << accepted.error();
  }

  // The operator's channel is sealed and the host's permissions message has arrived:
  // the redemption, the channel set-up and the message each report the open session.
  bool running_on_both_sides_now() {
    return count_events(viewer(), "viewer-status", "\"channelEncrypted\":true") > 0 &&
           count_events(viewer(), "viewer-status", "\"status\":\"sessionOpen\"") >= 3 &&
           count_events(host(), "client-status", "\"channelEncrypted\":true") > 0;
  }
  bool running_on_both_sides() {
    return eventually([&] { return running_on_both_sides_now(); });
  }

  bool host_ended(std::string_view reason) {
    return eventually([&] {
      return count_events(host(), "session-ended", reason) > 0 && !has_hosted_session(host().s());
    });
  }
  // The operator's `viewer-status` that closed the session (waits for it), or empty.
  std::string viewer_closing_status() {
    std::string closed;
    (void)eventually([&] {
      for (const auto& e : viewer().events->events()) {
        if (e.name == "viewer-status" &&
            e.payload.find("\"status\":\"requestClosed\"") != std::string::npos) {
          closed = e.payload;
        }
      }
      return !closed.empty();
    });
    return closed;
  }
  bool viewer_closed() {
    return eventually([&] {
      auto v = lock_viewer_state(viewer().s());
      return v && !(*v)->session_id;
    });
  }

  ShiftedClock clock_;
  std::unique_ptr<signal_server::SignalServer> server_;
  std::unique_ptr<signal_server::TcpRelayServer> tcp_relay_;

 private:
  // The operator's identity comes from a fixed seed, so that its program started again is
  // the same device; every other side gets a new one.
  static constexpr std::uint64_t kViewerIdentitySeed = 0x0e5a7017;
  void adjust(AppStateInit& init, std::optional<std::uint64_t> identity_seed = std::nullopt) {
    init.config.network.api_url = server_->https_base();
    init.config.network.signaling_url = server_->https_base();
    init.config.network.relay_url = relay_url_;
    init.clock = &clock_;
    if (identity_seed) {
      core::SeededRandom seeded(*identity_seed);
      init.client_part.emplace(auth::generate_identity(clock_, seeded), clock_);
    } else {
      init.client_part.emplace(auth::generate_identity(clock_), clock_);
    }
    init.viewer_part->clock = &clock_;
  }

  core::test_support::TempDir host_dir_, viewer_dir_, second_viewer_dir_, restarted_viewer_dir_;
  std::optional<testing::TestApp> host_, viewer_, second_viewer_, restarted_viewer_;
  std::chrono::milliseconds busy_grace_ = kBusyGrace;
  std::jthread viewer_loop_;
  WorkerLoopOptions options_;
  std::chrono::milliseconds host_silence_limit_ = options_.peer_silence_limit;
  std::chrono::milliseconds viewer_silence_limit_ = options_.peer_silence_limit;
  std::string relay_url_;
  std::vector<std::jthread> threads_;
};

class SessionFlowTransport : public ::testing::TestWithParam<Way> {};

TEST_P(SessionFlowTransport, AcceptedSessionRunsAndEndsByTheOperatorsBye) {
  SessionWorld w(GetParam());
  w.start_loops();
  ASSERT_NO_FATAL_FAILURE(w.request_session());
  auto accepted = accept_connection(w.host().handle(),
                                    Permissions{.screen = true, .mouse = true, .files = true});
  ASSERT_TRUE(accepted) << accepted.error();
  ASSERT_TRUE(w.running_on_both_sides());

  const auto link = w.host().s().session.relay_bridge->current_relay_link();
  switch (GetParam()) {
    case Way::Direct:
      ASSERT_TRUE(link);
      EXPECT_EQ(link->kind(), relay::PeerLink::Kind::Direct);
      break;
    case Way::WsRelay:
      ASSERT_TRUE(link);
      EXPECT_EQ(link->kind(), relay::PeerLink::Kind::RelayWs);
      break;
    case Way::TcpRelay:
      ASSERT_TRUE(link);
      EXPECT_EQ(link->kind(), relay::PeerLink::Kind::RelayTcp);
      break;
    case Way::Envelopes:
      EXPECT_FALSE(link);
      break;
  }
  // What the host granted reached the operator; keyboard was never granted.
  EXPECT_TRUE(w.viewer().s().session.files_enabled->load());
  EXPECT_TRUE(w.host().s().session.mouse_enabled->load());
  EXPECT_FALSE(w.host().s().session.keyboard_enabled->load());

  auto closed = disconnect_viewer_session(w.viewer().handle());
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->status, ViewerStatus::RequestClosed);
  EXPECT_TRUE(w.host_ended("remote"));
  EXPECT_FALSE(w.host().s().session.mouse_enabled->load());
}

INSTANTIATE_TEST_SUITE_P(Ways, SessionFlowTransport, ::testing::ValuesIn(testing::kAllWays),
                         [](const auto& param_info) {
                           return testing::way_name(param_info.param);
                         });

// The host withdraws screen sharing and gives it back during the session: its stream
// stops and starts, and the operator's state says whether the screen is shared.
TEST(SessionFlow, WithdrawnScreenSharingIsToldToTheOperatorAndComesBack) {
  SessionWorld w;
  w.start_loops();
  ASSERT_NO_FATAL_FAILURE(w.request_session());
  ASSERT_NO_FATAL_FAILURE(w.accept(Permissions{.screen = true, .mouse = true}));
  ASSERT_TRUE(w.running_on_both_sides());
  auto operator_sees_screen = [&](bool shared) {
    return eventually([&] {
      auto v = lock_viewer_state(w.viewer().s());
      return v && viewer_state_snapshot(**v, ViewerStatus::SessionOpen).screen_sharing == shared;
    });
  };
  ASSERT_TRUE(operator_sees_screen(true));

  auto withdrawn = update_connection_permissions(w.host().handle(), Permissions{});
  ASSERT_TRUE(withdrawn) << withdrawn.error();
  EXPECT_EQ(withdrawn->permissions, Permissions{});
  EXPECT_FALSE(withdrawn->screen_sharing);
  EXPECT_FALSE(w.host().s().session.screen_enabled->load());
  EXPECT_TRUE(operator_sees_screen(false));
  // The operator's page is told with the session's channel still up: its state changes
  // first, the page's event follows.
  const auto last_status = [&] {
    std::string last;
    for (const auto& e : w.viewer().events->events()) {
      if (e.name == "viewer-status") last = e.payload;
    }
    return last;
  };
  EXPECT_TRUE(eventually([&] {
    return last_status().find(R"("channelEncrypted":true,"screenSharing":false,)") !=
           std::string::npos;
  })) << last_status();

  auto given_back = update_connection_permissions(w.host().handle(), Permissions{.screen = true});
  ASSERT_TRUE(given_back) << given_back.error();
  EXPECT_TRUE(w.host().s().session.screen_enabled->load());
  EXPECT_TRUE(operator_sees_screen(true));
}

TEST(SessionFlow, RejectedRequestReachesTheOperator) {
  SessionWorld w;
  w.start_loops();
  ASSERT_NO_FATAL_FAILURE(w.request_session());
  auto rejected = reject_connection(w.host().handle());
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ(rejected->status, "waiting");
  EXPECT_TRUE(
      eventually([&] { return count_events(w.viewer(), "viewer-status", "requestRejected") > 0; }));
}

std::string pending_request_id(testing::TestApp& host) {
  auto status = get_client_status(host.s());
  return status && status->pending_request ? status->pending_request->request_id : "";
}

// Another operator's request while the host is in a session is declined by the host at
// once: that operator hears within a few cycles that the computer is in another session
// (not after the request's minute), the host's user is shown nothing, and the running
// session goes on.
TEST(SessionFlow, ASecondOperatorToAHostInASessionIsToldItIsBusy) {
  SessionWorld w;
  w.start_loops();
  ASSERT_NO_FATAL_FAILURE(w.request_session());
  ASSERT_NO_FATAL_FAILURE(w.accept());
  ASSERT_TRUE(w.running_on_both_sides());
  const std::string accepted = pending_request_id(w.host());

  testing::TestApp& second = w.second_viewer();
  auto asked = connect_to_device(second.handle(), {w.code(), std::nullopt, std::nullopt});
  ASSERT_TRUE(asked) << asked.error();
  ASSERT_EQ(asked->status, ViewerStatus::RequestPending);
  std::string second_request;
  for (const auto& entry : (*lock_viewer_state(second.s()))->book.entries) {
    if (entry.active_request_id) second_request = *entry.active_request_id;
  }
  ASSERT_FALSE(second_request.empty());
  ViewerLoop second_loop;
  // Within the wait, well before the server would let the request expire.
  EXPECT_TRUE(eventually([&] {
    run_viewer_cycle(second.handle(), second_loop);
    return count_events(second, "viewer-status", "\"status\":\"requestBusy\"") > 0;
  }));
  EXPECT_FALSE(viewer_session_active(second.s())) << "the request is over";

  EXPECT_EQ(count_events(w.host(), "client-status", second_request), 0u)
      << "the host's user was shown the second request";
  EXPECT_EQ(pending_request_id(w.host()), accepted);
  EXPECT_TRUE(has_hosted_session(w.host().s()));
  EXPECT_TRUE(viewer_session_active(w.viewer().s()));
}

// The operator's program dies during a session (no bye, the server told nothing) and is
// started again: the same device's new request ends the old session at once and is
// offered to the host's user as any request, whatever the busy grace, long before the
// host would notice the silence of the dead program.
TEST(SessionFlow, TheSessionsOwnOperatorAskingAgainIsOfferedItsRequest) {
  SessionWorld w;
  w.set_busy_grace(0ms);
  w.start_loops();
  ASSERT_NO_FATAL_FAILURE(w.request_session());
  ASSERT_NO_FATAL_FAILURE(w.accept());
  ASSERT_TRUE(w.running_on_both_sides());
  const std::string first = pending_request_id(w.host());
  w.kill_viewer();

  testing::TestApp& again = w.restarted_viewer();
  w.start_restarted_loop();
  auto asked = connect_to_device(again.handle(), {w.code(), std::nullopt, std::nullopt});
  ASSERT_TRUE(asked) << asked.error();
  ASSERT_EQ(asked->status, ViewerStatus::RequestPending);
  EXPECT_TRUE(w.host_ended("lost"));
  ASSERT_TRUE(eventually([&] {
    const std::string shown = pending_request_id(w.host());
    return !shown.empty() && shown != first;
  })) << "the new request is shown to the host's user";
  EXPECT_EQ(count_events(again, "viewer-status", "requestBusy"), 0u);
  ASSERT_NO_FATAL_FAILURE(w.accept());
  EXPECT_TRUE(eventually([&] {
    return count_events(again, "viewer-status", "\"channelEncrypted\":true") > 0;
  })) << "the session runs with the program started again";
}

// Another device's request while a session runs here waits out the busy grace: within it
// the request is neither shown nor declined, and once the session has ended it is offered;
// a request still there after the grace is declined as busy and the session goes on. A
// request that names the session operator's key without its signature is another device's.
TEST(SessionFlow, AnotherDevicesRequestIsDeclinedAsBusyOnlyAfterTheGrace) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool claims_the_operators_key;
    bool declined;
  };
  const Case cases[] = {
      {"within the grace", std::chrono::hours(1), false, false},
      {"after the grace", 0ms, false, true},
      {"claiming the operator's key", 0ms, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWorld w;
    HostLoop host_loop{.options = {}, .busy_grace = c.grace};
    ASSERT_NO_FATAL_FAILURE(w.request_and_accept_by_hand(host_loop));
    const std::string accepted = pending_request_id(w.host());

    testing::TestApp& second = w.second_viewer();
    auth::OperatorProof proof;
    {
      auto own = lock_client_state(second.s());
      ASSERT_TRUE(own);
      proof = auth::sign_operator_request((*own)->identity(), w.code(), w.clock_.unix_ms());
    }
    if (c.claims_the_operators_key) {
      proof.public_key_hex = (*lock_client_state(w.viewer().s()))->identity_public_key_hex();
    }
    auto created = second.s().signaling->create_connection_request(w.code(), "İkinci · cihaz",
                                                                   std::nullopt, proof);
    ASSERT_TRUE(created);
    const auto status = [&] {
      auto reply = second.s().signaling->request_status(created->request_id, created->claim_secret);
      return reply ? reply->status : std::string("unreachable");
    };
    for (int i = 0; i < 3; ++i) run_client_cycle(w.host().handle(), host_loop);
    EXPECT_EQ(status(), c.declined ? "busy" : "pending");
    EXPECT_EQ(count_events(w.host(), "client-status", created->request_id), 0u)
        << "shown to the host's user while its session ran";
    EXPECT_EQ(pending_request_id(w.host()), accepted);
    EXPECT_TRUE(has_hosted_session(w.host().s()));

    ASSERT_TRUE(disconnect_connection(w.host().handle()));
    run_client_cycle(w.host().handle(), host_loop);
    EXPECT_EQ(pending_request_id(w.host()) == created->request_id, !c.declined);
  }
}

// The operator's cancel withdraws the request: the host's inbox poll sees it go, an
// Accept of it is refused and admits nobody, and connecting again is a new request
// that the host decides anew.
TEST(SessionFlow, CancelledRequestIsWithdrawnAndItsAcceptRefused) {
  SessionWorld w;
  w.start_loops();
  ASSERT_NO_FATAL_FAILURE(w.request_session());
  const std::string shown = pending_request_id(w.host());
  ASSERT_FALSE(shown.empty());
  auto cancelled = cancel_connection_request(w.viewer().handle());
  ASSERT_TRUE(cancelled) << cancelled.error();
  ASSERT_TRUE(eventually([&] { return pending_request_id(w.host()).empty(); }))
      << "the host still offers the withdrawn request";

  auto late = accept_connection(w.host().handle(), std::nullopt, shown);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kRequestWithdrawn);
  EXPECT_FALSE(has_hosted_session(w.host().s()));

  auto again = connect_to_device(w.viewer().handle(), {w.code(), std::nullopt, std::nullopt});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, ViewerStatus::RequestPending);
  ASSERT_TRUE(eventually([&] { return !pending_request_id(w.host()).empty(); }));
  EXPECT_NE(pending_request_id(w.host()), shown) << "a new request, with its own dialog";
  EXPECT_FALSE((*lock_viewer_state(w.viewer().s()))->session_id);
}

// Connecting again after a cancel asks the server anew: with the server unreachable the
// operator is told so, never that a request was sent.
TEST(SessionFlow, ConnectAfterCancelWithTheServerDownSaysUnreachable) {
  SessionWorld w;
  w.start_loops();
  ASSERT_NO_FATAL_FAILURE(w.request_session());
  ASSERT_TRUE(cancel_connection_request(w.viewer().handle()));
  signal_server::Fault down;
  down.endpoint = "/v1/devices/lookup";
  down.kind = signal_server::Fault::Kind::Close;
  down.count = 100;
  ASSERT_TRUE(w.server_->inject_fault(down));
  auto again = connect_to_device(w.viewer().handle(), {w.code(), std::nullopt, std::nullopt});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, ViewerStatus::Unreachable);
}

// The stale Accept that reached the server before the withdrawal: the session it opened
// ends on the host, and the operator's next connection asks the host again.
TEST(SessionFlow, AcceptOvertakenByTheWithdrawalEndsOnTheHost) {
  SessionWorld w;
  HostLoop host_loop;
  ViewerLoop viewer_loop;
  ASSERT_NO_FATAL_FAILURE(w.request_and_accept_by_hand(host_loop));
  const std::string shown = pending_request_id(w.host());  // the accepted request
  ASSERT_TRUE(cancel_connection_request(w.viewer().handle()));
  ASSERT_TRUE(eventually([&] {
    run_client_cycle(w.host().handle(), host_loop);
    return !has_hosted_session(w.host().s());
  }));

  ASSERT_TRUE(connect_to_device(w.viewer().handle(), {w.code(), std::nullopt, std::nullopt}));
  run_viewer_cycle(w.viewer().handle(), viewer_loop);
  EXPECT_FALSE((*lock_viewer_state(w.viewer().s()))->session_id)
      << "connected without the host's consent";
  run_client_cycle(w.host().handle(), host_loop);
  EXPECT_FALSE(pending_request_id(w.host()).empty());
  EXPECT_NE(pending_request_id(w.host()), shown);
}

// A book full of favourites keeps the request to another device: the host's acceptance
// is redeemed, with the host key pinned for that device, and the session runs.
TEST(SessionFlow, ABookFullOfFavouritesKeepsTheRequestToANewDevice) {
  SessionWorld w;
  {
    auto v = lock_viewer_state(w.viewer().s());
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(save_favorite_entry(**v, std::to_string(200'000'000 + i), "sık"));
    }
  }
  w.start_loops();
  ASSERT_NO_FATAL_FAILURE(w.request_session());
  ASSERT_NO_FATAL_FAILURE(w.accept());
  EXPECT_TRUE(w.running_on_both_sides());
}

// The server tells a request's status only to the holder of its claim secret. A request
// whose secret is gone (it lives in memory only) or wrong ends as expired instead of
// keeping the operator side busy for ever.
TEST(SessionFlow, ARequestWhoseStatusTheServerRefusesEndsAsExpired) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"secret lost", std::nullopt},
      {"secret wrong", std::string(64, 'x')},
  };
  for (const auto& [name, secret] : cases) {
    SCOPED_TRACE(name);
    SessionWorld w;
    w.start_loops();
    ASSERT_NO_FATAL_FAILURE(w.request_session());
    lock_viewer_state(w.viewer().s()).value()->claim_secret = secret;
    EXPECT_TRUE(eventually([&] {
      return count_events(w.viewer(), "viewer-status", "requestExpired") > 0 &&
             !viewer_session_active(w.viewer().s());
    }));
  }
}

TEST(SessionFlow, HostDisconnectEndsBothSidesWhileTheServerFails) {
  SessionWorld w;
  w.start_loops();
  ASSERT_NO_FATAL_FAILURE(w.request_session());
  ASSERT_NO_FATAL_FAILURE(w.accept());
  ASSERT_TRUE(w.running_on_both_sides());
  signal_server::Fault down;
  down.endpoint = "/v1/signaling/respond";
  down.kind = signal_server::Fault::Kind::Close;
  down.count = 100;
  ASSERT_TRUE(w.server_->inject_fault(down));

  auto ended = disconnect_connection(w.host().handle());
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->status, "waiting");
  EXPECT_FALSE(has_hosted_session(w.host().s())) << "torn down although the server is down";
  EXPECT_FALSE(w.host().s().session.screen_enabled->load());
  EXPECT_TRUE(w.viewer_closed()) << "the host's bye ends the operator's side";
}

// Each side's page learns what ended the running session: the host's quit or its
// Disconnect (a bye and the server's "disconnect" both ways) is the other side's end on
// the operator and this side's on the host, and the operator's Disconnect the other way
// round.
TEST(SessionFlow, EachSideIsToldWhatEndedTheSession) {
  struct Case {
    const char* name;
    void (*end)(SessionWorld&);
    const char* operator_told;
    const char* host_told;  // nothing when the host's program ends
  };
  const Case cases[] = {
      {"host quits", [](SessionWorld& w) { notify_session_end_before_exit(w.host().handle()); },
       R"("sessionEnd":"remote")", nullptr},
      {"host disconnects",
       [](SessionWorld& w) { ASSERT_TRUE(disconnect_connection(w.host().handle())); },
       R"("sessionEnd":"remote")", R"({"reason":"local"})"},
      {"operator disconnects",
       [](SessionWorld& w) { ASSERT_TRUE(disconnect_viewer_session(w.viewer().handle())); },
       R"("sessionEnd":"local")", R"({"reason":"remote"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWorld w;
    w.start_loops();
    ASSERT_NO_FATAL_FAILURE(w.request_session());
    ASSERT_NO_FATAL_FAILURE(w.accept());
    ASSERT_TRUE(w.running_on_both_sides());
    ASSERT_NO_FATAL_FAILURE(c.end(w));
    const std::string closed = w.viewer_closing_status();
    EXPECT_NE(closed.find(c.operator_told), std::string::npos) << closed;
    if (c.host_told) {
      EXPECT_TRUE(w.host_ended(c.host_told));
      EXPECT_EQ(count_events(w.host(), "session-ended", "reason"), 1u);
    }
  }
}

// A side that ends a session, by its user's Disconnect or by quitting, says bye before
// its link ends and tells the server: the other side ends the session as one the peer
// ended, and its threads, which meet the link's end, log it as the end they expected,
// never as a warning, on every way the messages travel. With the server up it closes a
// relay as soon as it is told, whatever the relay still held: here the relay passes on
// nothing more from the end on, so that the bye is surely lost there. With the server's end
// calls failing only the bye tells the other side. The ending side's link then ends as its
// process would end it.
struct LinkEndCase {
  const char* name;
  bool host_ends;
  void (*end)(SessionWorld&);
};

struct LinkEndWorld {
  Way way;
  bool server_hears;
};

class SessionFlowLinkEnd : public ::testing::TestWithParam<LinkEndWorld> {};

TEST_P(SessionFlowLinkEnd, AnnouncedEndIsNoWarningOnTheOtherSide) {
  const LinkEndCase cases[] = {
      {"host quits", true,
       [](SessionWorld& w) { notify_session_end_before_exit(w.host().handle()); }},
      {"host disconnects", true,
       [](SessionWorld& w) { ASSERT_TRUE(disconnect_connection(w.host().handle())); }},
      {"operator quits", false,
       [](SessionWorld& w) { notify_session_end_before_exit(w.viewer().handle()); }},
      {"operator disconnects", false,
       [](SessionWorld& w) { ASSERT_TRUE(disconnect_viewer_session(w.viewer().handle())); }},
  };
  const LinkEndWorld world = GetParam();
  for (const LinkEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs;
    SessionWorld w(world.way);
    w.start_loops();
    ASSERT_NO_FATAL_FAILURE(w.request_session());
    ASSERT_NO_FATAL_FAILURE(w.accept());
    ASSERT_TRUE(w.running_on_both_sides());
    if (world.server_hears && (world.way == Way::WsRelay || world.way == Way::TcpRelay)) {
      ASSERT_EQ(
          w.server_->relay_hub()->set_mode(w.viewer_session_id(), signal_server::RelayMode::Silent),
          1u);
    }
    if (!world.server_hears) {
      for (const char* endpoint : {"/v1/signaling/respond", "/v1/sessions/{id}/end"}) {
        signal_server::Fault unheard;
        unheard.endpoint = endpoint;
        unheard.kind = signal_server::Fault::Kind::Close;
        unheard.count = 1000;
        ASSERT_TRUE(w.server_->inject_fault(unheard));
      }
    }
    testing::TestApp& ender = c.host_ends ? w.host() : w.viewer();
    testing::TestApp& other = c.host_ends ? w.viewer() : w.host();
    const auto link = ender.s().session.relay_bridge->current_relay_link();
    ASSERT_EQ(link != nullptr, world.way != Way::Envelopes);
    ASSERT_NO_FATAL_FAILURE(c.end(w));
    if (link) link->close();

    EXPECT_TRUE(c.host_ends ? w.viewer_closed() : w.host_ended("remote"));
    EXPECT_TRUE(eventually([&] { return !other.s().session.relay_bridge->relay_link_active(); }));
    for (const char* message : {"doğrudan/relay alımı koptu", "doğrudan/relay bağlantısı koptu"}) {
      for (const auto& level : logs.levels("hv_desktop::relaybridge", message)) {
        EXPECT_EQ(level, "INFO") << message;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, SessionFlowLinkEnd,
    ::testing::Values(LinkEndWorld{Way::Direct, true}, LinkEndWorld{Way::WsRelay, true},
                      LinkEndWorld{Way::TcpRelay, true}, LinkEndWorld{Way::Envelopes, true},
                      LinkEndWorld{Way::Direct, false}, LinkEndWorld{Way::WsRelay, false},
                      LinkEndWorld{Way::TcpRelay, false}, LinkEndWorld{Way::Envelopes, false}),
    [](const auto& param_info) {
      return testing::way_name(param_info.param.way) +
             (param_info.param.server_hears ? "ServerUp" : "ServerEndCallsFail");
    });

// A bye that a session's thread heard after its side had found the end another way (the
// server's "closed" answered first) is left in the flag: the next session on either side
// runs and is not ended by it.
TEST(SessionFlow, AByeLeftByAnEndedSessionEndsNoLaterOne) {
  for (const bool host_side : {true, false}) {
    SCOPED_TRACE(host_side ? "host" : "operator");
    SessionWorld w;
    w.start_loops();
    ASSERT_NO_FATAL_FAILURE(w.request_session());
    ASSERT_NO_FATAL_FAILURE(w.accept());
    ASSERT_TRUE(w.running_on_both_sides());
    ASSERT_TRUE(disconnect_viewer_session(w.viewer().handle()));
    ASSERT_TRUE(w.host_ended("remote"));
    ASSERT_TRUE(w.viewer_closed());
    testing::TestApp& side = host_side ? w.host() : w.viewer();
    side.s().session.link_activity->bye_received.store(true);

    const auto sealed = [&] {
      return std::pair{count_events(w.host(), "client-status", "\"channelEncrypted\":true"),
                       count_events(w.viewer(), "viewer-status", "\"channelEncrypted\":true")};
    };
    const auto sealed_before = sealed();
    const std::size_t ended_before = count_events(w.host(), "session-ended", "reason");
    ASSERT_NO_FATAL_FAILURE(w.request_session());
    ASSERT_NO_FATAL_FAILURE(w.accept());
    EXPECT_TRUE(eventually([&] {
      const auto now = sealed();
      return now.first > sealed_before.first && now.second > sealed_before.second;
    })) << "the second session's channel is sealed on both sides";
    EXPECT_EQ(count_events(w.host(), "session-ended", "reason"), ended_before);
    EXPECT_TRUE(has_hosted_session(w.host().s()));
    EXPECT_TRUE(viewer_session_active(w.viewer().s()));
  }
}

// A peer that falls silent (its process ended without a bye, or the link stalled) ends
// the other side's session within the silence limit though the server still holds it
// open; the server hears of the end and so the silent side, were it still there. Only the
// side under test has a short limit, so that it is the one that notices; both pages are
// told that the connection was lost, not that the other side ended the session.
struct SilentPeerCase {
  const char* name;
  bool host_falls_silent;
  const char* log_text;
};

class SessionFlowSilentPeer : public ::testing::TestWithParam<SilentPeerCase> {};

TEST_P(SessionFlowSilentPeer, EndsTheOtherSidesSessionAndTellsTheServer) {
  const SilentPeerCase& c = GetParam();
  testing_support::LogCapture logs;
  SessionWorld w;
  // Five ping intervals: on a loaded machine the first messages over envelopes can take
  // several intervals to come through while the session is set up, which must not count
  // as gone.
  constexpr auto kLimit = 10s;
  // Long enough for the other side to hear of the end first; its link was silent for
  // more than half of it by then.
  constexpr auto kLong = 15s;
  if (c.host_falls_silent) {
    w.set_peer_silence_limits(kLong, kLimit);
  } else {
    w.set_peer_silence_limits(kLimit, kLong);
  }
  w.start_loops();
  ASSERT_NO_FATAL_FAILURE(w.request_session());
  ASSERT_NO_FATAL_FAILURE(w.accept());
  ASSERT_TRUE(w.running_on_both_sides());
  const std::string session_id = w.viewer_session_id();
  // Silence counts from the last message the watching side heard, which may lie a ping
  // interval or more back on a loaded machine: the fault goes in just after it heard one.
  auto& heard =
      (c.host_falls_silent ? w.viewer() : w.host()).s().session.link_activity->last_message_unix_ms;
  const std::uint64_t heard_before = heard.load();
  ASSERT_TRUE(eventually([&] { return heard.load() != heard_before; }));
  // From now on no envelope is taken: neither side hears the other.
  signal_server::Fault lost;
  lost.endpoint = "/v1/sessions/{id}/envelopes";
  lost.status = 503;
  lost.count = 1'000'000;
  ASSERT_TRUE(w.server_->inject_fault(lost));
  const auto silent_from = steady::now();
  if (c.host_falls_silent) {
    EXPECT_TRUE(w.viewer_closed());
  } else {
    EXPECT_TRUE(w.host_ended("lost"));
  }
  // Less a margin for the moments between hearing that message and the fault going in.
  EXPECT_GE(steady::now() - silent_from, kLimit - 1s) << "ended before the limit";
  EXPECT_TRUE(logs.find("hv_desktop", c.log_text));
  EXPECT_TRUE(eventually([&] {
    auto s = w.server_->service().session_view(session_id);
    return s && !s->open;
  })) << "the server was told";
  EXPECT_TRUE(w.host_ended(R"({"reason":"lost"})"));
  const std::string closed = w.viewer_closing_status();
  EXPECT_NE(closed.find(R"("sessionEnd":"lost")"), std::string::npos) << closed;
  EXPECT_EQ(count_events(w.host(), "session-ended", "remote"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sides, SessionFlowSilentPeer,
                         ::testing::Values(SilentPeerCase{"HostFallsSilent", true,
                                                          "host silent; session ended"},
                                           SilentPeerCase{"OperatorFallsSilent", false,
                                                          "operator silent; session ended"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A side that stands still (its process stopped) past the silence limit: its peer gives
// up on it, says bye and tells the server. When the still side runs again its session
// thread reads what waited, the bye among it, before its loop looks, or between two of its
// looks; its loop then finds the end through that bye or the server, and both pages are
// told that the connection was lost, not that the other side ended the session. The test
// runs both loops by hand, stops the still side's session thread with its stop flag kept
// in place, lets the other side give up (with a short limit), moves the clock on as a stop
// of half a minute would, and does what the still side's thread does on waking: notes the
// time of the messages it read, and the bye.
struct StallCase {
  const char* name;
  bool host_stands_still;
  // The still side's first look after waking finds messages but no end (the server does
  // not answer its status call); the bye comes before its next look.
  bool bye_after_first_look;
  // It stands still as soon as its session's thread has started, before its loop has
  // looked at the peer once.
  bool at_start;
};

class SessionFlowStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(SessionFlowStall, BothSidesTellTheConnectionLost) {
  const StallCase& c = GetParam();
  testing_support::LogCapture logs;
  SessionWorld w;
  HostLoop host_loop{.options = w.loop_options()};
  ViewerLoop viewer_loop{w.loop_options()};
  const auto host_cycle = [&] { run_client_cycle(w.host().handle(), host_loop); };
  const auto viewer_cycle = [&] { run_viewer_cycle(w.viewer().handle(), viewer_loop); };
  testing::TestApp& still = c.host_stands_still ? w.host() : w.viewer();
  testing::TestApp& other = c.host_stands_still ? w.viewer() : w.host();
  const std::function<void()> still_cycle =
      c.host_stands_still ? std::function<void()>(host_cycle) : viewer_cycle;
  const std::function<void()> other_cycle =
      c.host_stands_still ? std::function<void()>(viewer_cycle) : host_cycle;
  ASSERT_NO_FATAL_FAILURE(w.request_and_accept_by_hand(host_loop));
  if (c.at_start) {
    ASSERT_TRUE(eventually([&] {
      other_cycle();
      if (!still.s().session.worker_running()) still_cycle();
      return still.s().session.worker_running() && other.s().session.worker_running();
    }));
  } else {
    ASSERT_TRUE(eventually([&] {
      host_cycle();
      viewer_cycle();
      return w.running_on_both_sides_now() && w.host().s().session.worker_running() &&
             w.viewer().s().session.worker_running();
    }));
  }
  const std::string session_id = w.viewer_session_id();
  {
    auto slot = still.s().session.session_stop.lock();
    ASSERT_TRUE(slot && **slot);
    (**slot)->store(true);
  }
  still.s().session.relay_bridge->interrupt_receivers();
  // Only the other side's loop runs, until it has given up on the still side.
  constexpr auto kShortLimit = 2s;
  if (c.host_stands_still) {
    viewer_loop.options.peer_silence_limit = kShortLimit;
    ASSERT_TRUE(eventually([&] {
      viewer_cycle();
      return !viewer_session_active(w.viewer().s());
    }));
  } else {
    host_loop.options.peer_silence_limit = kShortLimit;
    ASSERT_TRUE(eventually([&] {
      host_cycle();
      return !has_hosted_session(w.host().s());
    }));
  }
  ASSERT_TRUE(eventually([&] {
    auto s = w.server_->service().session_view(session_id);
    return s && !s->open;
  })) << "the server was told";
  w.clock_.advance(30s);

  // The still side wakes: its session thread reads the messages that waited.
  LinkActivity& activity = *still.s().session.link_activity;
  const auto read_messages = [&](bool with_bye) {
    activity.last_message_unix_ms.store(
        std::max(still.s().clock.unix_ms(), activity.last_message_unix_ms.load() + 1));
    if (with_bye) activity.bye_received.store(true);
  };
  if (c.bye_after_first_look) {
    signal_server::Fault unanswered;
    unanswered.method = "GET";
    unanswered.endpoint = "/v1/sessions/{id}";
    unanswered.status = 503;
    ASSERT_TRUE(w.server_->inject_fault(unanswered));
    read_messages(false);
    still_cycle();
    ASSERT_TRUE(c.host_stands_still ? has_hosted_session(w.host().s())
                                    : viewer_session_active(w.viewer().s()))
        << "ended before the bye was read";
  }
  read_messages(true);
  still_cycle();

  EXPECT_TRUE(w.host_ended(R"({"reason":"lost"})"));
  EXPECT_EQ(count_events(w.host(), "session-ended", "remote"), 0u);
  const std::string closed = w.viewer_closing_status();
  EXPECT_NE(closed.find(R"("sessionEnd":"lost")"), std::string::npos) << closed;
  // The side that ran on found the silence; the still side found the end it was told of.
  EXPECT_EQ(logs.find("hv_desktop", "host silent; session ended").has_value(), c.host_stands_still);
  EXPECT_EQ(logs.find("hv_desktop", "operator silent; session ended").has_value(),
            !c.host_stands_still);
}

INSTANTIATE_TEST_SUITE_P(
    Sides, SessionFlowStall,
    ::testing::Values(StallCase{"OperatorByeAtFirstLook", false, false, false},
                      StallCase{"OperatorByeAfterFirstLook", false, true, false},
                      StallCase{"OperatorAtItsSessionsStart", false, false, true},
                      StallCase{"HostByeAtFirstLook", true, false, false},
                      StallCase{"HostByeAfterFirstLook", true, true, false},
                      StallCase{"HostAtItsSessionsStart", true, false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A host whose loop ends (its program quits) leaves the directory: an operator's look-up
// finds it offline at once, not once its presence has run out. Its loop started again
// brings it back.
TEST(SessionFlow, AHostThatQuitsIsOfflineAtOnce) {
  SessionWorld w;
  // The notice's TLS connection may take longer than the program's quit allows on a busy
  // machine (a sanitizer build beside other tests): what is checked is that it is sent.
  w.set_leave_directory_limit(std::chrono::seconds(30));
  w.start_loops();
  ASSERT_TRUE(eventually([&] { return count_events(w.host(), "directory-status", "online") > 0; }));
  const DirectoryClient directory(w.server_->https_base());
  ASSERT_EQ(directory.lookup_device(w.code()), LookupOutcome::Online);
  w.stop_loops();
  EXPECT_EQ(directory.lookup_device(w.code()), LookupOutcome::Offline);
  w.start_loops();
  EXPECT_TRUE(
      eventually([&] { return directory.lookup_device(w.code()) == LookupOutcome::Online; }));
}

TEST(SessionFlow, ServerThatClosesTheSessionEndsItDespiteALiveLink) {
  SessionWorld w(Way::TcpRelay);
  w.start_loops();
  ASSERT_NO_FATAL_FAILURE(w.request_session());
  ASSERT_NO_FATAL_FAILURE(w.accept());
  ASSERT_TRUE(w.running_on_both_sides());
  // The operator's end report reaches the server; nobody else is told.
  report_session_end(w.viewer().s());
  EXPECT_TRUE(w.host_ended("remote"));
  EXPECT_TRUE(w.viewer_closed());
}

// The host's channel set-up waits on a slow server; the user's disconnect does not wait
// for it, and the channel that the set-up then brings back is dropped, not started.
TEST(SessionFlow, DisconnectDoesNotWaitForAChannelSetUpOnASlowServer) {
  SessionWorld w(Way::Direct);
  w.start_loops();
  ASSERT_NO_FATAL_FAILURE(w.request_session());
  constexpr auto kSlow = 4s;
  signal_server::Fault slow;
  slow.method = "GET";
  slow.endpoint = "/v1/sessions/{id}/handshake";
  slow.kind = signal_server::Fault::Kind::Delay;
  slow.delay = kSlow;
  ASSERT_TRUE(w.server_->inject_fault(slow));
  ASSERT_NO_FATAL_FAILURE(w.accept());
  // The set-up step is under way: its channel is out of the slot.
  ASSERT_TRUE(eventually([&] {
    auto slot = w.host().s().session.secure_channel.lock();
    return slot && **slot && (**slot)->keys.public_hex.empty();
  }));

  const auto begun = steady::now();
  auto ended = disconnect_connection(w.host().handle());
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_LT(steady::now() - begun, kSlow) << "the command waited for the server";
  EXPECT_EQ(ended->status, "waiting");

  // The set-up's channel comes back to an ended session: dropped with its link.
  EXPECT_TRUE(eventually([&] {
    auto slot = w.host().s().session.secure_channel.lock();
    return slot && !**slot;
  }));
  std::this_thread::sleep_for(kSlow);
  auto slot = w.host().s().session.secure_channel.lock();
  EXPECT_TRUE(slot && !**slot);
  EXPECT_FALSE(w.host().s().session.relay_bridge->relay_link_active());
  EXPECT_FALSE(has_hosted_session(w.host().s()));
}

// A session ended in the moment between its channel's set-up and the start of its
// thread: no thread starts for it, on either side, and nothing reports it open.
TEST(SessionFlow, SessionEndedJustBeforeItsThreadStartsGetsNoThread) {
  for (const bool host_side : {true, false}) {
    SCOPED_TRACE(host_side ? "host" : "operator");
    SessionWorld w;
    std::atomic<int> hooked{0};
    auto host_hook = [&] {
      if (host_side && hooked.exchange(1) == 0) (void)disconnect_connection(w.host().handle());
    };
    auto viewer_hook = [&] {
      if (!host_side && hooked.exchange(1) == 0) {
        (void)disconnect_viewer_session(w.viewer().handle());
      }
    };
    w.start_loops(host_hook, viewer_hook);
    ASSERT_NO_FATAL_FAILURE(w.request_session());
    ASSERT_NO_FATAL_FAILURE(w.accept());
    ASSERT_TRUE(eventually([&] { return hooked.load() == 1; }));
    ASSERT_TRUE(host_side ? eventually([&] { return !has_hosted_session(w.host().s()); })
                          : w.viewer_closed());
    w.stop_loops();
    testing::TestApp& side = host_side ? w.host() : w.viewer();
    EXPECT_FALSE(**side.s().session.session_stop.lock()) << "a session thread was started";
    if (host_side) {
      EXPECT_EQ(count_events(w.host(), "client-status", "\"screenSharing\":true"), 0u);
    } else {
      std::string last;
      for (const auto& e : w.viewer().events->events()) {
        if (e.name == "viewer-status") last = e.payload;
      }
      EXPECT_NE(last.find("\"status\":\"requestClosed\""), std::string::npos)
          << "a stale open session was reported: " << last;
    }
  }
}

TEST(SessionFlow, SessionPastItsExpiryEndsWhenTheLinkFallsSilent) {
  SessionWorld w;
  w.start_loops();
  ASSERT_NO_FATAL_FAILURE(w.request_session());
  ASSERT_NO_FATAL_FAILURE(w.accept());
  ASSERT_TRUE(w.running_on_both_sides());
  // Beyond the server's session lifetime, with only envelopes and both sides heard all
  // along: the host ends it. (Both clocks moved would be a stall, which either side may
  // find first and end as a lost connection.)
  w.clock_.advance_wall(3'601'000ms);
  EXPECT_TRUE(w.host_ended("expired"));
}

// Unattended access: the host's user is not asked.
class UnattendedFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = w_.host().s().unattended.lock();
    ASSERT_TRUE(auth::set_unattended_credentials((*runtime)->store, "destek", "gizli-parola"));
  }
  void connect(std::string_view password) {
    ASSERT_NO_FATAL_FAILURE(
        w_.request_session({w_.code(), std::string(" destek "), std::string(password)}));
  }
  SessionWorld w_;
};

TEST_F(UnattendedFlow, RightCredentialsReleaseTheSession) {
  w_.start_loops();
  ASSERT_NO_FATAL_FAILURE(connect("gizli-parola"));
  ASSERT_TRUE(eventually(
      [&] { return count_events(w_.viewer(), "unattended-result", "\"ok\":true") > 0; }));
  EXPECT_TRUE(w_.running_on_both_sides());
  EXPECT_TRUE(w_.host().s().session.unattended_verified->load());
  EXPECT_TRUE(w_.host().s().session.keyboard_enabled->load());
  auto notice = get_unattended_notice(w_.host().s());
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->label.find("[Gözetimsiz]"), std::string::npos);
  EXPECT_TRUE(eventually(
      [&] { return count_events(w_.host(), "unattended-notice", notice->session_id) == 1; }));

  // Everything the host sent, in order: before its verdict only the admission messages.
  SecureChannel sent;
  {
    auto channel = w_.host().s().session.secure_channel.lock();
    ASSERT_TRUE(channel && **channel);
    sent.session_id = (**channel)->session_id;
    sent.key = (**channel)->key;
  }
  std::vector<std::string> tags;
  for (const auto& m : fetch_envelopes(*w_.viewer().s().signaling, sent, Role::Client)) {
    tags.emplace_back(m.begin(),
                      m.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(m.size(), 4)));
  }
  const auto verdict = std::ranges::find(tags, "RUA2");
  ASSERT_NE(verdict, tags.end());
  for (auto it = tags.begin(); it != verdict; ++it) {
    SCOPED_TRACE(*it);
    EXPECT_TRUE(*it == "chan" || *it == "HVC1");
  }
  EXPECT_NE(std::find(verdict, tags.end(), "HVP1"), tags.end()) << "permissions follow the verdict";
}

TEST_F(UnattendedFlow, WrongPasswordEndsTheSessionAndCounts) {
  w_.start_loops();
  ASSERT_NO_FATAL_FAILURE(connect("yanlis-parola"));
  ASSERT_TRUE(eventually(
      [&] { return count_events(w_.viewer(), "unattended-result", "\"ok\":false") > 0; }));
  EXPECT_TRUE(eventually([&] { return !has_hosted_session(w_.host().s()); }));
  EXPECT_FALSE(w_.host().s().session.keyboard_enabled->load());
  EXPECT_EQ((*w_.host().s().unattended.lock())->failed_attempts.size(), 1u);
}

TEST_F(UnattendedFlow, NoCredentialsInTimeEndsTheSessionAsAFailure) {
  // Accepted at once, but the operator never sends its credentials (none were parked).
  w_.start_loops();
  ASSERT_NO_FATAL_FAILURE(connect("gizli-parola"));
  if (auto slot = w_.viewer().s().pending_unattended_login.lock()) (*slot)->reset();
  ASSERT_TRUE(eventually([&] { return has_hosted_session(w_.host().s()); }));
  EXPECT_FALSE(w_.host().s().session.unattended_verified->load());
  w_.clock_.advance(45'000ms);
  EXPECT_TRUE(eventually([&] { return !has_hosted_session(w_.host().s()); }));
  EXPECT_EQ((*w_.host().s().unattended.lock())->failed_attempts.size(), 1u);
}

TEST_F(UnattendedFlow, LockedOutHostLeavesTheRequestToItsUser) {
  {
    auto runtime = w_.host().s().unattended.lock();
    for (int i = 0; i < 5; ++i) (*runtime)->failed_attempts.push_back(w_.clock_.monotonic());
  }
  w_.start_loops();
  ASSERT_NO_FATAL_FAILURE(connect("gizli-parola"));
  std::this_thread::sleep_for(300ms);
  auto status = get_client_status(w_.host().s());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->pending_request) << "still waits for the local user";
  EXPECT_FALSE(status->secure_session_id);
}

// The server narrows what the host grants: the unattended session gets that, not the
// whole unattended set, once its credentials verify.
TEST(UnattendedFlowGrant, VerifiedSessionGetsWhatTheServerAllowed) {
  SessionWorld w(Way::Envelopes, {true, true, true, false, false, true, false});
  {
    auto runtime = w.host().s().unattended.lock();
    ASSERT_TRUE(auth::set_unattended_credentials((*runtime)->store, "destek", "gizli-parola"));
  }
  w.start_loops();
  ASSERT_NO_FATAL_FAILURE(
      w.request_session({w.code(), std::string("destek"), std::string("gizli-parola")}));
  ASSERT_TRUE(
      eventually([&] { return count_events(w.viewer(), "unattended-result", "\"ok\":true") > 0; }));
  const SessionState& host = w.host().s().session;
  EXPECT_TRUE(host.keyboard_enabled->load());
  EXPECT_FALSE(host.files_enabled->load()) << "the server did not allow files";
  EXPECT_FALSE(host.clipboard_enabled->load());
  auto status = get_client_status(w.host().s());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->permissions.files);
  EXPECT_TRUE(eventually([&] {
    auto v = lock_viewer_state(w.viewer().s());
    return v && (*v)->granted.keyboard && !(*v)->granted.files;
  })) << "the operator is told what the server allowed";
}

// A server that hands the operator a channel key of its own, signed by another device.
TEST(SessionFlowKeys, SwappedChannelKeyIsRefused) {
  testing_support::LogCapture logs;
  SessionWorld w;
  HostLoop host_loop;
  ViewerLoop viewer_loop;
  ASSERT_NO_FATAL_FAILURE(w.request_and_accept_by_hand(host_loop));
  run_viewer_cycle(w.viewer().handle(), viewer_loop);
  std::string session_id;
  {
    auto v = lock_viewer_state(w.viewer().s());
    ASSERT_TRUE((*v)->session_id);
    session_id = *(*v)->session_id;
  }
  const auto intruder = auth::generate_identity(w.clock_);
  const auto intruder_keys = auth::generate_ephemeral_keypair();
  auto offer = auth::build_handshake_offer(session_id, intruder_keys.public_hex, intruder,
                                           w.clock_.unix_ms());
  ASSERT_TRUE(offer);
  signal_server::Fault swap;
  swap.method = "GET";
  swap.endpoint = "/v1/sessions/{id}/handshake";
  swap.status = 200;
  swap.body = R"({"clientPublicHex":")" + intruder_keys.public_hex + R"(","clientOffer":)" +
              auth::write_handshake_offer(*offer) + "}";
  swap.count = 10;
  ASSERT_TRUE(w.server_->inject_fault(swap));

  run_viewer_cycle(w.viewer().handle(), viewer_loop);
  auto v = lock_viewer_state(w.viewer().s());
  EXPECT_FALSE((*v)->session_id) << "the operator ends the session";
  EXPECT_FALSE((*v)->channel_encrypted);
  EXPECT_FALSE(logs.events("security").empty());
  // The front end is told why, not just that the request closed.
  EXPECT_EQ(count_events(w.viewer(), "viewer-status", "\"status\":\"hostKeyRefused\""), 1u);
}

// The fingerprint the host's panel shows is the one the operator sees for the host it
// reached; the operator's first contact is marked so that the user compares them.
TEST(SessionFlowKeys, BothSidesShowTheSameHostFingerprint) {
  SessionWorld w;
  w.start_loops();
  ASSERT_NO_FATAL_FAILURE(w.request_session());
  const auto host_status = get_client_status(w.host().s());
  ASSERT_TRUE(host_status);
  ASSERT_EQ(host_status->fingerprint.size(), 16u);
  auto v = lock_viewer_state(w.viewer().s());
  ASSERT_TRUE(v);
  const auto shown = viewer_state_snapshot(**v, ViewerStatus::Idle);
  EXPECT_EQ(shown.host_fingerprint, host_status->fingerprint);
  EXPECT_TRUE(shown.host_first_contact);
}

TEST(SessionFlowKeys, ChangedDeviceKeyForAPinnedCodeIsRefused) {
  SessionWorld w;
  HostLoop host_loop;
  run_client_cycle(w.host().handle(), host_loop);
  {
    auto v = lock_viewer_state(w.viewer().s());
    ASSERT_EQ(check_host_key_pin(**v, w.code(), std::string(64, 'a')), HostKeyCheck::FirstContact);
  }
  auto refused = connect_to_device(w.viewer().handle(), {w.code(), std::nullopt, std::nullopt});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, ViewerStatus::HostKeyRefused);
  EXPECT_EQ(count_events(w.viewer(), "viewer-status", "\"status\":\"hostKeyRefused\""), 1u);
  EXPECT_EQ(w.server_->calls_to("POST", "/v1/signaling/requests"), 0);
}

}  // namespace
}  // namespace hv::desktop
