#pragma once
// The operator worker loop: follows the connection request that `connect_to_device`
// made until the host accepts, redeems the session, agrees the key (checking that the
// host's channel key is signed by the host's pinned device key), chooses the transport,
// sends the parked unattended login once, starts the receive thread, and watches the
// session until it ends (also when the host falls silent). Every change reaches the front end as
// `viewer-status`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "desktop/book/book_records.hpp"
#include "desktop/book/viewer_book.hpp"
#include "desktop/session/worker_pacing.hpp"
#include "desktop/state/app_handle.hpp"
#include "desktop/state/app_state.hpp"

namespace hv::desktop {

struct ViewerLoop {
  WorkerLoopOptions options;
  PeerSilence host_silence{};
};

// One pass without its pause.
void run_viewer_cycle(const AppHandle& app, ViewerLoop& loop);
// Passes with their pauses until its stop is requested.
void run_viewer_loop(const AppHandle& app, ViewerLoop loop);

// Runs `operation` under the operator lock, then emits and returns the state it made
// (its capture fields filled when `with_capture`), or returns its error mapped for the
// front end.
std::expected<ViewerState, std::string> change_viewer_state(
    const AppHandle& app, const std::function<ViewerResult(ViewerRuntime&)>& operation,
    bool with_capture = false);

// Ends the operator session at the user's request: its transfers end before the bye (at
// the counts both sides then show), bye to the host, the session torn down here, then the
// server told in the background. The closed state is emitted.
std::expected<ViewerState, std::string> disconnect_viewer_session(const AppHandle& app);
// The main window closed: like `disconnect_viewer_session` when a session or request
// is under way; no result.
void end_viewer_session(const AppHandle& app);
// Tells the server that the open operator session is over (one try); used at quit.
void report_session_end(AppState& state);

// What the server needs to hear of a session's end.
struct SessionEndReport {
  std::string session_id;
  std::string relay_ticket;
};
// Tries until the server takes it (or refuses it for good), on one of the state's
// background tasks: at most `kSessionEndAttempts` tries, waiting longer after each, and
// none after the state's background work is stopped.
inline constexpr int kSessionEndAttempts = 5;
void report_session_end_in_background(AppState& state, SessionEndReport report);

}  // namespace hv::desktop
