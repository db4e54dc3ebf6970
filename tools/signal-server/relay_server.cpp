/*
 * Relays data frames between the two roles of a session through bounded queues. A connection's
 * serving thread reads the join, has the hub decide it, then hands each data frame to the hub,
 * which queues it for the other role's peer or holds it until that role joins; a writer thread
 * drains the queue. A reader whose frame fills the queue stops until it is resumed, which happens
 * when the queue has room or its connection ends. Locks nest in the order hub, connection, queue
 * bound, so a queue bound lets go of its own lock before it calls a peer.
 */
#include "tools/signal-server/relay_server.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>

#include "core/backoff.hpp"
#include "tools/signal-server/secrets.hpp"

namespace hv::signal_server {

using namespace std::chrono_literals;

// The bound is soft: the frame that reaches it is still counted and kept, and only the next one
// has to wait. With 4194000 bytes queued, a frame of 1000 makes 4195000, over the 4194304 allowed,
// and the answer is false. One waiting sender is remembered; a later one replaces it.
bool RelayQueueBound::add(std::size_t bytes, const std::shared_ptr<RelayPeer>& sender) {
  std::lock_guard l(mutex_);
  bytes_ += bytes;
  if (released_ || bytes_ < kMaxBytes) return true;
  waiting_ = sender;
  return false;
}

void RelayQueueBound::remove(std::size_t bytes) {
  std::shared_ptr<RelayPeer> resumed;
  {
    std::lock_guard l(mutex_);
    // The clamp keeps the unsigned count from wrapping below zero.
    bytes_ -= std::min(bytes, bytes_);
    // Taking the sender out of `waiting_` resumes it once per pause; if its connection is already
    // gone, lock() gives null and nobody is called.
    if (bytes_ < kMaxBytes) resumed = std::exchange(waiting_, {}).lock();
  }
  if (resumed) resumed->resume();
}

void RelayQueueBound::release() {
  std::shared_ptr<RelayPeer> resumed;
  {
    std::lock_guard l(mutex_);
    released_ = true;
    resumed = std::exchange(waiting_, {}).lock();
  }
  if (resumed) resumed->resume();
}

std::size_t RelayQueueBound::bytes() const {
  std::lock_guard l(mutex_);
  return bytes_;
}

void RelayHub::allow(const std::string& session_id, Role role, const std::string& ticket) {
  std::lock_guard l(mutex_);
  // Creates the session if it is new. For a known one only the ticket changes; a joined peer and
  // held frames stay.
  sessions_[session_id].sides[index(role)].ticket = ticket;
}

void RelayHub::set_ticket_source(TicketSource source) {
  std::lock_guard l(mutex_);
  ticket_source_ = std::move(source);
}

// Once the session is erased, a frame still arriving from either connection is dropped by forward,
// and a late leave finds nothing to do. Frames held for a role that never joined go with the
// session.
void RelayHub::end_session(const std::string& session_id) {
  std::vector<std::shared_ptr<RelayPeer>> peers;
  {
    std::lock_guard l(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    for (auto& side : it->second.sides)
      if (side.peer) peers.push_back(std::move(side.peer));
    sessions_.erase(it);
  }
  for (auto& p : peers) p->finish();
}

void RelayHub::set_ack_fault(const std::string& session_id, Role role, AckFault fault) {
  std::lock_guard l(mutex_);
  sessions_[session_id].sides[index(role)].fault = fault;
}

void RelayHub::clear_ack_fault(const std::string& session_id, Role role) {
  std::lock_guard l(mutex_);
  sessions_[session_id].sides[index(role)].fault.reset();
}

// Call with the hub's lock held, and close the peers after releasing it. Moving the pointer out
// empties the seat, so the role can join again before the old connection's thread has ended;
// tickets, held frames and traffic counts stay.
void RelayHub::take_peers(Session& session, std::vector<std::shared_ptr<RelayPeer>>& out) {
  for (auto& side : session.sides) {
    if (side.peer) out.push_back(std::move(side.peer));
    side.traffic.joined.reset();
  }
}

std::size_t RelayHub::set_mode(const std::string& session_id, RelayMode mode) {
  std::vector<std::shared_ptr<RelayPeer>> cut;
  std::size_t applied = 0;
  {
    std::lock_guard l(mutex_);
    for (auto& [id, session] : sessions_) {
      if (!session_id.empty() && id != session_id) continue;
      ++applied;
      session.silent = mode == RelayMode::Silent;
      // Setting any mode also cancels a cut still pending from cut_after.
      session.cut_budget.reset();
      if (mode == RelayMode::Cut) take_peers(session, cut);
    }
  }
  for (auto& p : cut) p->close();
  return applied;
}

std::size_t RelayHub::cut_after(const std::string& session_id, std::uint64_t bytes) {
  std::lock_guard l(mutex_);
  std::size_t applied = 0;
  for (auto& [id, session] : sessions_) {
    if (!session_id.empty() && id != session_id) continue;
    ++applied;
    session.cut_budget = bytes;
  }
  return applied;
}

RelayHub::JoinOutcome RelayHub::join(const relay::Join& j, const std::shared_ptr<RelayPeer>& peer) {
  std::lock_guard l(mutex_);
  auto it = sessions_.find(j.session_id);
  if (it == sessions_.end()) {
    if (!ticket_source_) return {AckStatus::BadTicket};
    // The source runs with the hub's lock held, so it must not call back into the hub. The session
    // is stored only when both roles have a ticket, so an unknown ID leaves no entry behind.
    auto client_ticket = ticket_source_(j.session_id, Role::Client);
    auto viewer_ticket = ticket_source_(j.session_id, Role::Viewer);
    if (!client_ticket || !viewer_ticket) return {AckStatus::BadTicket};
    it = sessions_.emplace(j.session_id, Session{}).first;
    it->second.sides[index(Role::Client)].ticket = std::move(*client_ticket);
    it->second.sides[index(Role::Viewer)].ticket = std::move(*viewer_ticket);
  }
  Side& side = it->second.sides[index(j.role)];
  // A fault is answered before the ticket is looked at. One with status Ok, or with no status and
  // not silent, falls through to the normal rules.
  if (side.fault) {
    if (side.fault->silent) return {std::nullopt};
    if (side.fault->status && *side.fault->status != AckStatus::Ok) return {side.fault->status};
  }
  if (!side.ticket || !secrets_equal(*side.ticket, j.ticket)) return {AckStatus::BadTicket};
  // Checked after the ticket, so a caller with a wrong one does not learn that the seat is taken.
  if (side.peer) return {AckStatus::Full};
  side.peer = peer;
  side.traffic.joined = peer->front();
  ++side.traffic.joins;
  // The ack goes out before anything held: the caller sends it, then starts the writer.
  // The sender paused by the held frames reads on only once this queue has room.
  const auto paused = std::exchange(side.held_sender, {}).lock();
  bool room = true;
  // The last answer decides: for a TCP peer no writer runs yet, so the queue only grows here. If
  // the held frames fill it, the new queue now remembers the paused sender and resumes it later;
  // otherwise the sender is resumed below.
  for (auto& f : side.held) room = peer->deliver(std::move(f), paused);
  side.held.clear();
  side.held_bytes = 0;
  if (paused && room) paused->resume();
  return {AckStatus::Ok};
}

// Also answers true for a frame that is dropped, since there is then no queue whose room the
// sender could wait for.
bool RelayHub::forward(const std::string& session_id, Role from, Bytes frame,
                       const std::shared_ptr<RelayPeer>& sender) {
  const auto header = relay::decode_data_header(frame);
  if (!header || header->from != from) return true;
  std::vector<std::shared_ptr<RelayPeer>> cut;
  bool read_on = true;
  {
    // Delivery happens under the lock, which keeps frames in order with those join hands over.
    // This is tolerable because deliver only queues and does not wait for the network.
    std::lock_guard l(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return true;
    Session& session = it->second;
    RelayTraffic& sent = session.sides[index(from)].traffic;
    ++sent.frames;
    sent.bytes += frame.size();
    // The budget counts the frames of both roles, and the frame that uses it up is dropped with
    // the cut. With 1000 bytes left and frames of 400, the budget falls to 600, then 200, and the
    // third frame cuts.
    if (session.cut_budget && *session.cut_budget <= frame.size()) {
      session.cut_budget.reset();
      take_peers(session, cut);
    } else if (session.cut_budget) {
      *session.cut_budget -= frame.size();
    }
    Side& to = session.sides[index(from == Role::Client ? Role::Viewer : Role::Client)];
    if (!cut.empty() || session.silent) {
      frame_buffers_.give(std::move(frame));
    } else if (to.peer) {
      read_on = to.peer->deliver(std::move(frame), sender);
      if (!read_on) ++sent.paused;
    } else {
      // The same soft bound as for a queue: the frame that reaches it is still held, and its
      // sender is paused until join takes over `held_sender`.
      to.held_bytes += frame.size();
      to.held.push_back(std::move(frame));
      if (to.held_bytes >= RelayQueueBound::kMaxBytes) {
        to.held_sender = sender;
        read_on = false;
        ++sent.paused;
      }
    }
  }
  for (auto& p : cut) p->close();
  return read_on;
}

void RelayHub::leave(const std::string& session_id, Role role, const RelayPeer* peer) {
  std::lock_guard l(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  Side& side = it->second.sides[index(role)];
  // After a cut another connection may already have the seat; the late leave of the old one must
  // not free it. The ticket stays, so the role can join again.
  if (side.peer.get() != peer) return;
  side.peer.reset();
  side.traffic.joined.reset();
}

std::optional<std::array<RelayTraffic, 2>> RelayHub::traffic(const std::string& session_id) {
  std::lock_guard l(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return std::array{it->second.sides[0].traffic, it->second.sides[1].traffic};
}

std::size_t RelayHub::held_frames(const std::string& session_id, Role for_role) {
  std::lock_guard l(mutex_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? 0 : it->second.sides[index(for_role)].held.size();
}

std::size_t RelayHub::held_bytes(const std::string& session_id, Role for_role) {
  std::lock_guard l(mutex_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? 0 : it->second.sides[index(for_role)].held_bytes;
}

std::size_t RelayHub::queued_bytes(const std::string& session_id, Role for_role) {
  std::lock_guard l(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return 0;
  const auto& peer = it->second.sides[index(for_role)].peer;
  return peer ? peer->queued_bytes() : 0;
}

// One relay connection: the serving thread reads, a writer thread drains the outbox.
struct TcpRelayServer::Connection final : RelayPeer {
  Connection(relay::Socket s, relay::BufferPool& buffers, std::chrono::milliseconds finish)
      : socket(std::move(s)), pool(buffers), finish_time(finish) {}

  bool deliver(Bytes frame, const std::shared_ptr<RelayPeer>& sender) override {
    bool room = true;
    {
      std::lock_guard l(m);
      // Answering true for a dropped frame keeps the sender from pausing on a queue that is
      // ending.
      if (closed || finishing) return true;
      // Counted in the same locked section that queues the frame, so the writer cannot take it and
      // subtract its bytes before they were added.
      room = queue.add(frame.size(), sender);
      outbox.push_back(std::move(frame));
    }
    to_write.notify_one();
    return room;
  }
  void resume() override {
    {
      std::lock_guard l(m);
      // The flag keeps a resume that comes before the reader has started to wait from being lost.
      resumed = true;
    }
    to_read.notify_one();
  }
  void finish() override {
    {
      std::lock_guard l(m);
      // A second finish does not push the deadline back.
      if (finishing || closed) return;
      finishing = true;
      finish_by = std::chrono::steady_clock::now() + finish_time;
    }
    wake_both();
  }
  // May be called repeatedly and from several threads. The condition variables only reach threads
  // waiting on them; the shutdown is what ends a blocking read or write. The descriptor itself
  // stays open until the connection object goes.
  void close() override {
    {
      std::lock_guard l(m);
      closed = true;
    }
    wake_both();
    relay::shutdown_both(socket);
  }
  // Closes a finishing connection whose finish time has passed (its peer reads too slowly
  // or not at all).
  void close_if_overdue(std::chrono::steady_clock::time_point now) {
    bool overdue = false;
    {
      std::lock_guard l(m);
      overdue = finishing && !closed && now >= finish_by;
    }
    // Called after the lock is released, because close takes the same mutex.
    if (overdue) close();
  }
  std::size_t queued_bytes() const override { return queue.bytes(); }
  RelayFront front() const override { return RelayFront::Tcp; }

  // Waits until a full queue this connection sent to has room again, or until the
  // connection ends.
  void wait_for_resume() {
    std::unique_lock l(m);
    to_read.wait(l, [&] { return resumed || closed || finishing; });
    resumed = false;
  }
  // Writes the outbox until the connection is closed, or until it is empty once the
  // connection is finishing; then closes it.
  void write_loop() {
    Bytes prefix;
    for (;;) {
      Bytes frame;
      {
        std::unique_lock l(m);
        to_write.wait(l, [&] { return closed || finishing || !outbox.empty(); });
        // A finishing connection goes on while frames remain, whereas a closed one stops at once
        // and leaves them unwritten.
        if (closed || outbox.empty()) break;
        frame = std::move(outbox.front());
        outbox.pop_front();
      }
      auto p = relay::encode_length_prefix(frame.size(), std::move(prefix));
      if (!p) break;
      prefix = std::move(*p);
      const relay::ByteView parts[] = {prefix, frame};
      if (!relay::write_gathered(socket, parts)) break;
      // Subtracted only after the write, so the frame being written still counts against the
      // bound. This may resume the sender.
      queue.remove(frame.size());
      pool.give(std::move(frame));
    }
    // Reached after a failed write too, so that the reader does not stay blocked on a dead
    // connection.
    close();
  }

  relay::Socket socket;
  relay::BufferPool& pool;
  const std::chrono::milliseconds finish_time;
  RelayQueueBound queue;
  // Guards the outbox, the three flags and finish_by; `queue` has its own lock.
  std::mutex m;
  std::condition_variable to_write;  // the writer waits for frames
  std::condition_variable to_read;   // the reader waits to be resumed
  std::deque<Bytes> outbox;
  bool resumed = false;
  bool finishing = false;
  bool closed = false;
  std::chrono::steady_clock::time_point finish_by;
  // The last data member, so it is destroyed, and its thread joined, before the members that
  // thread uses.
  std::jthread writer;

 private:
  // After a finish or close: both threads look again, and a sender waiting for this
  // connection's queue reads on.
  void wake_both() {
    to_write.notify_all();
    to_read.notify_all();
    queue.release();
  }
};

// A connection and the thread serving it; `done` is set as the thread's last act.
struct TcpRelayServer::Worker {
  std::shared_ptr<Connection> connection;
  std::string source;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  // Declared last so that the thread is joined before the other members are destroyed.
  std::jthread thread;
};

namespace {

// The caller's address without its port.
std::string source_of(const relay::Socket& s) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // A caller whose address cannot be read gets an empty string, so all such connections count as
  // one source in accept_loop.
  if (::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw =
      addr.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&addr)->sin_addr);
  return ::inet_ntop(addr.ss_family, raw, text, sizeof text) ? std::string(text) : std::string();
}

}  // namespace

std::expected<std::unique_ptr<TcpRelayServer>, std::string> TcpRelayServer::start(
    std::shared_ptr<RelayHub> hub, const std::string& bind, RelayLimits limits) {
  auto listener = relay::listen_tcp(bind);
  if (!listener) return std::unexpected(listener.error().text);
  auto port = relay::local_port(*listener);
  if (!port) return std::unexpected(port.error().text);
  std::unique_ptr<TcpRelayServer> server(
      new TcpRelayServer(std::move(hub), std::move(*listener), *port, limits));
  // Started only when the object is complete, since the loop uses its members. The raw pointer
  // holds because the destructor joins this thread.
  server->acceptor_ = std::jthread([s = server.get()](std::stop_token st) { s->accept_loop(st); });
  return server;
}

TcpRelayServer::TcpRelayServer(std::shared_ptr<RelayHub> hub, relay::Socket listener,
                               std::uint16_t port, RelayLimits limits)
    : hub_(std::move(hub)), listener_(std::move(listener)), port_(port), limits_(limits) {}

// The order matters: the acceptor is joined first so that no worker can be added afterwards, and
// connections are closed before their threads are joined, since a thread blocked in a read would
// otherwise not end. Frames still queued are dropped.
TcpRelayServer::~TcpRelayServer() {
  acceptor_.request_stop();
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Worker> workers;
  {
    std::lock_guard l(mutex_);
    workers = std::move(workers_);
  }
  for (auto& w : workers) w.connection->close();
  workers.clear();  // joins
}

std::string TcpRelayServer::address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::size_t TcpRelayServer::connection_count() {
  reap_finished();
  std::lock_guard l(mutex_);
  return workers_.size();
}

void TcpRelayServer::reap_finished() {
  std::list<Worker> finished;
  {
    std::lock_guard l(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // Taken before the splice, which moves the node into the other list, where stepping on from
      // it would leave workers_.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  finished.clear();  // joins the threads and closes the sockets, outside the lock
}

void TcpRelayServer::close_overdue() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard l(mutex_);
  for (auto& w : workers_) w.connection->close_if_overdue(now);
}

void TcpRelayServer::accept_loop(std::stop_token stop) {
  // A failing accept (out of descriptors) waits longer each time instead of spinning.
  auto backoff = 0ms;
  while (!stop.stop_requested()) {
    close_overdue();
    reap_finished();
    if (backoff > 0ms) std::this_thread::sleep_for(backoff);
    // The short wait bounds how late an idle acceptor notices a stop request, an overdue
    // connection or a finished worker.
    auto accepted = relay::accept_for(listener_, 50ms);
    if (!accepted) {
      backoff = core::next_backoff(backoff);
      continue;
    }
    backoff = 0ms;
    if (!*accepted) continue;
    (void)relay::set_nodelay(**accepted);  // frames go out as they come
    auto c = std::make_shared<Connection>(std::move(**accepted), hub_->frame_buffers(),
                                          limits_.finish_time);
    const std::string source = source_of(c->socket);
    std::lock_guard l(mutex_);
    // Finished workers not yet reaped do not count. With the default limit of 64, a source's 65th
    // live connection is turned away.
    const auto same_source = static_cast<std::size_t>(std::ranges::count_if(
        workers_, [&](const Worker& w) { return w.source == source && !w.done->load(); }));
    if (same_source >= limits_.max_connections_per_source) continue;  // closed on return
    // Filled in under the lock, so that connection_count, which reaps from other threads, cannot
    // see a half-built worker.
    Worker& w = workers_.emplace_back();
    w.connection = c;
    w.source = source;
    w.thread = std::jthread([this, c, done = w.done] {
      serve(c);
      done->store(true);
    });
  }
}

void TcpRelayServer::serve(const std::shared_ptr<Connection>& c) {
  // The join must come within the deadline; afterwards reads wait without limit.
  (void)relay::set_read_timeout(c->socket, limits_.join_deadline);
  auto first = relay::read_length_prefixed(c->socket);
  (void)relay::set_read_timeout(c->socket, std::nullopt);
  if (!first) return c->close();
  auto frame = relay::decode_relay_frame(*first);
  const auto* join = frame ? std::get_if<relay::Join>(&*frame) : nullptr;
  if (!join) return c->close();
  const relay::Join j = *join;
  // On Ok, frames held for this role may already be in the outbox. They stay there until the
  // writer starts, which is after the ack is on its way.
  const auto outcome = hub_->join(j, c);
  if (!outcome.ack) {
    // Silent: hold the connection open until the client gives up.
    while (relay::read_length_prefixed(c->socket)) {
    }
    return c->close();
  }
  if (!relay::write_length_prefixed(c->socket, relay::encode_ack_frame(*outcome.ack))) {
    // The join had been admitted if the ack was Ok, so the seat must be given up; for another
    // status leave changes nothing.
    hub_->leave(j.session_id, j.role, c.get());
    return c->close();
  }
  if (*outcome.ack != AckStatus::Ok) return c->close();
  // A raw pointer, because a shared one would make the connection own a thread that keeps the
  // connection alive. It stays valid as this function joins the writer before it returns.
  c->writer = std::jthread([conn_ptr = c.get()] { conn_ptr->write_loop(); });
  const std::shared_ptr<RelayPeer> sender = c;
  Bytes incoming = hub_->frame_buffers().take();
  for (;;) {
    if (!relay::read_length_prefixed_into(c->socket, incoming)) break;
    // A frame that fails the check is skipped without ending the connection, and its buffer is
    // used for the next read.
    if (!relay::check_data_frame(incoming)) continue;
    const bool read_on = hub_->forward(j.session_id, j.role, std::move(incoming), sender);
    incoming = hub_->frame_buffers().take();
    // While this thread waits it reads nothing, so TCP flow control in time slows the remote
    // sender as well.
    if (!read_on) c->wait_for_resume();
  }
  // The seat is given up before closing, so that frames from the other role are held for the next
  // join; a closed connection would drop them.
  hub_->leave(j.session_id, j.role, c.get());
  c->close();
  if (c->writer.joinable()) c->writer.join();
}

}  // namespace hv::signal_server
