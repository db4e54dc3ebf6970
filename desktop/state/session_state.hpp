#pragma once
// What the current session owns, either role: the live permissions, the stream settings,
// the peer link and the encrypted channel, the session worker's stop flag, the session
// log record and the figures and ticket kept for after the session.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/guarded.hpp"
#include "desktop/link/channel.hpp"
#include "desktop/link/relaybridge.hpp"
#include "desktop/state/app_handle.hpp"
#include "screen_capture/capture_settings.hpp"
#include "screen_capture/link_meter.hpp"
#include "screen_capture/monitors.hpp"

namespace hv::shell {
class BinaryChannel;
}

namespace hv::desktop {

// A boolean shared with the threads that read it without a lock.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
SharedFlag make_shared_flag(bool value);

// The last message from the peer over the session link, and whether it said bye.
struct LinkActivity {
  std::atomic<std::uint64_t> last_message_unix_ms{0};
  std::atomic<bool> bye_received{false};

  // Milliseconds from the last message to `now_unix_ms` (0 when the message lies ahead).
  std::uint64_t silence_ms(std::uint64_t now_unix_ms) const {
    const std::uint64_t last = last_message_unix_ms.load();
    return last > now_unix_ms ? 0 : now_unix_ms - last;
  }
};

// The running session's record for the statistics report.
struct SessionLogRecord {
  std::chrono::steady_clock::time_point started;
  WeakAppHandle app;
  std::string role;  // "host" or "controller"
};
using SessionLogSlot = core::Guarded<std::optional<SessionLogRecord>>;

// Every mutable member has its own lock or is atomic. The members held through
// `shared_ptr` are shared with the session's threads, so they are never replaced: a
// reset changes what they hold. What a subsystem keeps for one session belongs here, and
// in `reset` when the end of a session clears it.
class SessionState {
 public:
  SessionState() = default;
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // Live permissions of the current session (host: what the user granted; operator:
  // files, clipboard and chat mirror what the host reported).
  const SharedFlag mouse_enabled = make_shared_flag(false);
  const SharedFlag keyboard_enabled = make_shared_flag(false);
  const SharedFlag files_enabled = make_shared_flag(false);
  const SharedFlag clipboard_enabled = make_shared_flag(false);
  const SharedFlag chat_enabled = make_shared_flag(false);
  // The host's screen permission: while false the stream takes no picture and no sound.
  const SharedFlag screen_enabled = make_shared_flag(false);
  // False only while an at-once accepted unattended session waits for its credentials.
  const SharedFlag unattended_verified = make_shared_flag(true);

  // What the operator asks of the stream and what the host's stream uses.
  const std::shared_ptr<core::Guarded<screen_capture::CaptureSettings>> capture_settings =
      std::make_shared<core::Guarded<screen_capture::CaptureSettings>>(
          screen_capture::default_capture_settings());

  const std::shared_ptr<LinkActivity> link_activity = std::make_shared<LinkActivity>();

  // The session's current peer link; created empty and never replaced.
  const std::shared_ptr<RelayBridge> relay_bridge = std::make_shared<RelayBridge>();
  // The encrypted channel of the current session, either role.
  core::Guarded<std::optional<SecureChannel>> secure_channel;
  // Host: the desktop area the stream captures, where the operator's pointer positions
  // land; none (the primary monitor) outside a stream. Written by the stream thread in
  // every frame round and cleared when it ends; read by the receive thread.
  const std::shared_ptr<core::Guarded<std::optional<screen_capture::CaptureRect>>>
      capture_display_rect =
          std::make_shared<core::Guarded<std::optional<screen_capture::CaptureRect>>>();

  // Stop flag of the session worker thread that runs now, if any.
  core::Guarded<SharedFlag> session_stop;
  SessionLogSlot session_log;

  // (session ID, relay ticket) of the last accepted session.
  core::Guarded<std::optional<std::pair<std::string, std::string>>> relay_ticket;
  // Latest figures of an operator session's stream.
  core::Guarded<std::optional<screen_capture::LinkStats>> stream_stats;
  // Operator: the page channel that screen and sound messages are pushed to, once a
  // window attached one.
  core::Guarded<std::shared_ptr<shell::BinaryChannel>> screen_channel;
  // Operator: the host's last monitor list and the session it came in, told again to a
  // page that attaches during that session (a list of an ended session is never told).
  struct RemoteMonitors {
    std::string session_id;
    screen_capture::MonitorListMessage list;
  };
  core::Guarded<std::optional<RemoteMonitors>> remote_monitors;

  // The channel of session `session_id`, taken out of its slot for a set-up step that
  // calls the server (handshake, transport selection), so that no command waits on the
  // slot's lock meanwhile. The slot keeps a keyless stand-in of the same session, which
  // reads as "not set up yet". Nothing when the slot holds no channel of that session.
  std::optional<SecureChannel> take_channel(std::string_view session_id);
  // Puts a taken channel back in place of its stand-in. False when the session ended
  // meanwhile (the stand-in is gone): the channel is dropped, and so is any link that the
  // step installed after the teardown had cleared the bridge.
  bool return_channel(SecureChannel channel);

  // The five live permission flags, for what treats them alike.
  std::array<const SharedFlag*, 5> live_permission_flags() const;

  // The stream settings back to their defaults (skipped while their lock is poisoned):
  // each session starts from them, not from what an earlier one asked for.
  void reset_capture_settings();

  // Takes the running session worker's stop flag out of its slot and sets it, so that
  // the worker ends.
  void stop_worker();
  // Puts `stop` in the stop flag slot (setting any flag there before) when the channel
  // slot still holds session `session_id`'s sealed channel; false, with nothing changed,
  // when the session ended meanwhile, so that no thread starts for it. The check and
  // the store happen under the slot's lock, and a teardown drops the channel before it
  // stops the worker: a worker either is refused or is stopped by that teardown.
  bool claim_worker(std::string_view session_id, const SharedFlag& stop);
  // Whether a session worker thread runs (claimed and not stopped since).
  bool worker_running();
  // Whether the peer of the session whose worker runs now said bye; true once per bye.
  // Without a running worker it is false and leaves the flag alone: a bye there was heard
  // by an ended session's thread (after its end was found another way, or while its
  // thread was stopping) and belongs to no later session; the next worker's start clears it.
  bool take_peer_bye();
  // At quit: stops the running session worker and refuses every later claim, so that no
  // session thread starts while the program ends.
  void close_workers();

  // Ends the session's hold on this state, in this order: permissions off, peer link
  // dropped, channel and its signalling client dropped, worker stopped, stream settings
  // back to their defaults (the next session starts from them, not from what the last
  // operator asked for), no verification outstanding. A member whose lock is
  // poisoned is skipped.
  //
  // What survives: the relay ticket, with which the session's end is reported after the
  // teardown, until a newer session's replaces it; the stream figures, which the
  // performance snapshot goes on showing; the link activity, which the worker loops
  // reset when the next session starts; and the session log record, which only the
  // session log takes out, because taking it out reports it.
  void reset();

  // Keeps (session ID, ticket) when a ticket is given; the newest pair replaces any other.
  void remember_relay_ticket(std::string_view session_id, const std::optional<std::string>& ticket);
  // The kept ticket when it belongs to exactly this session ID.
  std::optional<std::string> relay_ticket_for(std::string_view session_id);

 private:
  // Set once by `close_workers`, under the stop flag slot's lock.
  std::atomic<bool> workers_closed_{false};
};

}  // namespace hv::desktop
