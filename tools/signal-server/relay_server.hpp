#pragma once
// The relays of the test server: a hub that admits joins by session, role and ticket and
// forwards data frames between the two roles of a session (holding frames for a peer that
// has not joined yet), and its TCP front end. The WebSocket front end is in
// ws_relay_server.hpp. Test hooks change the ack a join receives, and make a session's relay
// go silent or cut its connections.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "relay/buffer_pool.hpp"
#include "relay/frames.hpp"
#include "relay/socket.hpp"

namespace hv::signal_server {

using relay::AckStatus;
using relay::Bytes;
using relay::Role;

// The front end a relay connection came through.
enum class RelayFront { WebSocket, Tcp };

// One joined connection as the hub sees it.
class RelayPeer {
 public:
  virtual ~RelayPeer() = default;
  // Queues a whole relay frame for the peer without waiting. Answers false when the frame
  // fills the queue: `sender` (the connection it came from, if any) then reads nothing more
  // until its `resume` is called, once the queue has room again or this connection ends.
  virtual bool deliver(Bytes frame, const std::shared_ptr<RelayPeer>& sender) = 0;
  // Lets a connection paused by a full queue read again.
  virtual void resume() = 0;
  // Ends the connection once the frames queued for it are written, or once the front end's
  // finish time has passed, whichever comes first; frames delivered later are dropped.
  virtual void finish() = 0;
  // Ends the connection at once, dropping what is queued.
  virtual void close() = 0;
  // Bytes delivered and not yet written.
  virtual std::size_t queued_bytes() const = 0;
  virtual RelayFront front() const = 0;
};

// The bytes queued for one relay connection, and the connection waiting for room in it.
// Safe from any thread.
class RelayQueueBound {
 public:
  // What one connection may have queued before the sender of the next frame waits.
  static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

  // Counts a queued frame; false when it fills the queue, and `sender` (if any) is resumed
  // once there is room again.
  bool add(std::size_t bytes, const std::shared_ptr<RelayPeer>& sender);
  // Counts a frame written or dropped.
  void remove(std::size_t bytes);
  // The connection ends: the waiting sender reads on, and no later sender waits.
  void release();
  std::size_t bytes() const;

 private:
  mutable std::mutex mutex_;
  std::size_t bytes_ = 0;             // guarded by mutex_
  std::weak_ptr<RelayPeer> waiting_;  // guarded by mutex_
  bool released_ = false;             // guarded by mutex_
};

// What the relays carried for one role of a session (for the test dump).
struct RelayTraffic {
  std::optional<RelayFront> joined;  // the front end of the role's connection, while joined
  std::uint64_t joins = 0;           // joins admitted
  std::uint64_t frames = 0;          // data frames received from the role
  std::uint64_t bytes = 0;           // their bytes
  std::uint64_t paused = 0;          // frames that filled the other role's queue
};

// How the hub treats a session's data frames (test hook): forwarded, dropped while the
// connections stay open, or the connections closed at once.
enum class RelayMode { Normal, Silent, Cut };

// How a join is answered instead of by the hub's own rules.
struct AckFault {
  std::optional<AckStatus> status;  // answer with this status
  bool silent = false;              // never answer
};

class RelayHub {
 public:
  // Admits joins of `role` for the session with this ticket.
  void allow(const std::string& session_id, Role role, const std::string& ticket);
  // Where the role's ticket of sessions not named by `allow` comes from (the signalling
  // service); nothing: the session is unknown or over.
  using TicketSource =
      std::function<std::optional<std::string>(const std::string& session_id, Role role)>;
  void set_ticket_source(TicketSource source);
  // Forgets the session and finishes its connections: each passes on what was queued for
  // it within its front end's finish time, and is then closed.
  void end_session(const std::string& session_id);

  // Test hook: the next joins of this session and role get `fault`.
  void set_ack_fault(const std::string& session_id, Role role, AckFault fault);
  void clear_ack_fault(const std::string& session_id, Role role);
  // Test hook: `mode` for the session (for every session the hub holds when the id is
  // empty); Cut closes the connections and leaves the session Normal for later joins.
  // Answers how many sessions it applied to.
  std::size_t set_mode(const std::string& session_id, RelayMode mode);
  // Test hook: the session's connections are closed (as by Cut) once its data frames have
  // brought `bytes` more bytes to the hub, so that a cut lands at a known point of a
  // transfer however fast it goes. Answers how many sessions it applied to.
  std::size_t cut_after(const std::string& session_id, std::uint64_t bytes);

  struct JoinOutcome {
    std::optional<AckStatus> ack;  // nothing: stay silent
  };
  // Decides a join. On Ok the peer is registered and frames held for it are queued for it;
  // a sender paused by them waits on for room in that queue.
  JoinOutcome join(const relay::Join& j, const std::shared_ptr<RelayPeer>& peer);
  // Forwards a data frame (as received) from `from` to the other role of the session, or
  // holds it until that role joins; a frame that names another sender is dropped. Answers
  // false when the frame filled the other side's queue, or what is held for it up to the
  // same bound: `sender` must then wait for its `resume` before reading on.
  bool forward(const std::string& session_id, Role from, Bytes frame,
               const std::shared_ptr<RelayPeer>& sender);
  void leave(const std::string& session_id, Role role, const RelayPeer* peer);

  // Frames held for a role that has not joined, and their bytes (for tests).
  std::size_t held_frames(const std::string& session_id, Role for_role);
  std::size_t held_bytes(const std::string& session_id, Role for_role);
  // Bytes queued for the role's connection and not yet written (for tests).
  std::size_t queued_bytes(const std::string& session_id, Role for_role);
  // The traffic of the session's roles (client, viewer), or nothing for a session the hub
  // does not hold.
  std::optional<std::array<RelayTraffic, 2>> traffic(const std::string& session_id);

  // The buffers frames are read into: a connection's writer hands each frame's buffer
  // back once it is written, so that forwarding allocates nothing per frame.
  relay::BufferPool& frame_buffers() { return frame_buffers_; }

 private:
  struct Side {
    std::optional<std::string> ticket;
    std::shared_ptr<RelayPeer> peer;
    std::vector<Bytes> held;  // frames waiting for this side to join
    std::size_t held_bytes = 0;
    // The other side's connection, paused because `held` reached the queue bound.
    std::weak_ptr<RelayPeer> held_sender;
    std::optional<AckFault> fault;
    RelayTraffic traffic;
  };
  struct Session {
    Side sides[2];
    bool silent = false;                      // data frames are dropped
    std::optional<std::uint64_t> cut_budget;  // bytes still taken before a cut
  };
  // Takes the session's connections for closing (outside the lock) and frees its seats.
  static void take_peers(Session& session, std::vector<std::shared_ptr<RelayPeer>>& out);
  static std::size_t index(Role r) { return r == Role::Client ? 0 : 1; }

  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  TicketSource ticket_source_;
  relay::BufferPool frame_buffers_{kPooledFrames};
  static constexpr std::size_t kPooledFrames = 64;
};

// What a relay front end lets one caller hold.
struct RelayLimits {
  std::chrono::milliseconds join_deadline{5000};  // from connecting to the join frame
  std::size_t max_connections_per_source = 64;
  // From a session's end until its connections are closed, whether or not their peers
  // have read what was queued for them: room for a peer that is slow to be scheduled on a
  // busy machine, short enough that one that never reads is let go soon.
  std::chrono::milliseconds finish_time{5000};
};

// The TCP relay: length-prefixed frames, a reading and a writing thread per connection; the
// acceptor closes a finishing connection whose finish time has passed, and joins the threads
// of finished ones.
class TcpRelayServer {
 public:
  static std::expected<std::unique_ptr<TcpRelayServer>, std::string> start(
      std::shared_ptr<RelayHub> hub, const std::string& bind = "127.0.0.1:0",
      RelayLimits limits = {});
  ~TcpRelayServer();

  std::uint16_t port() const { return port_; }
  // "tcp://127.0.0.1:<port>"
  std::string address() const;
  // Connections being served (finished ones are reaped at the next accept).
  std::size_t connection_count();

 private:
  struct Connection;
  struct Worker;
  TcpRelayServer(std::shared_ptr<RelayHub> hub, relay::Socket listener, std::uint16_t port,
                 RelayLimits limits);
  void accept_loop(std::stop_token stop);
  void reap_finished();
  void close_overdue();
  void serve(const std::shared_ptr<Connection>& c);

  std::shared_ptr<RelayHub> hub_;
  relay::Socket listener_;
  std::uint16_t port_;
  RelayLimits limits_;
  std::mutex mutex_;
  std::list<Worker> workers_;  // guarded by mutex_
  std::jthread acceptor_;
};

}  // namespace hv::signal_server
