/*
 * Makes TCP sockets by listening, accepting or connecting, and moves bytes over them plainly or as
 * length-prefixed frames. A connect with a limit runs non-blocking and is then put back in
 * blocking mode, because the read and write loops take EAGAIN as an expired time-out. System
 * failures are returned as IoError values. A read or write that fails partway does not tell how
 * much it moved, so the position within a frame is lost and the stream can't be carried on.
 */
#include "relay/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace hv::relay {
namespace {

IoError last_error() { return IoError::from_errno(errno); }

std::expected<void, IoError> set_timeout(const Socket& s, int opt,
                                         std::optional<std::chrono::milliseconds> t) {
  timeval tv{};
  if (t) {
    // A zero timeval means no time-out to the kernel, so 0 ms is raised to 1; only an absent value
    // waits without limit. 2500 ms becomes 2 s and 500000 µs.
    const auto ms = std::max<long long>(t->count(), 1);
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(s.fd(), SOL_SOCKET, opt, &tv, sizeof tv) != 0)
    return std::unexpected(last_error());
  return {};
}

// Waits for the descriptor; false on time-out.
std::expected<bool, IoError> wait_ready(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(last_error());
    // Readiness includes error and hang-up, so true does not yet mean success; connect_timeout
    // asks for the outcome itself.
    return r > 0;
  }
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close() do nothing; the system may have given the old number to another file by
  // then.
  fd_ = -1;
}

std::optional<SocketAddress> parse_socket_address(std::string_view host_port) {
  // The last colon splits off the port, as an IPv6 host has colons of its own.
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(host_port.substr(0, colon));
  const std::string_view port_text = host_port.substr(colon + 1);
  // Five digits keep the number at 99999 or less, so it can't overflow before the range check.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  SocketAddress a;
  // Brackets choose the family: an IPv6 host without them goes to the IPv4 parser below and is
  // refused. Host names are refused too, as inet_pton takes numeric addresses only.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* sa = reinterpret_cast<sockaddr_in6*>(a.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &sa->sin6_addr) != 1)
      return std::nullopt;
    a.length = sizeof(sockaddr_in6);
    a.family = AF_INET6;
    return a;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(a.storage);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return std::nullopt;
  a.length = sizeof(sockaddr_in);
  a.family = AF_INET;
  return a;
}

std::string format_socket_address(const SocketAddress& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(a.storage);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(sa->sin6_port));
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(a.storage);
  ::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(sa->sin_port));
}

std::expected<Socket, IoError> listen_tcp(std::string_view host_port) {
  auto addr = parse_socket_address(host_port);
  if (!addr) return std::unexpected(IoError::from_errno(EINVAL));
  Socket s(::socket(addr->family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(last_error());
  // Lets a restarted listener bind while old connections on the port are still in TIME_WAIT. Its
  // own result is not looked at; a port that stays taken shows up in bind.
  int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(addr->storage), addr->length) != 0)
    return std::unexpected(last_error());
  if (::listen(s.fd(), 64) != 0) return std::unexpected(last_error());
  return s;
}

std::expected<SocketAddress, IoError> local_address(const Socket& s) {
  SocketAddress a;
  socklen_t len = sizeof a.storage;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(a.storage), &len) != 0)
    return std::unexpected(last_error());
  a.length = len;
  a.family = reinterpret_cast<sockaddr*>(a.storage)->sa_family;
  return a;
}

std::expected<std::uint16_t, IoError> local_port(const Socket& s) {
  auto a = local_address(s);
  if (!a) return std::unexpected(a.error());
  if (a->family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(a->storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(a->storage)->sin_port);
}

std::expected<std::optional<Socket>, IoError> try_accept(const Socket& listener) {
  for (;;) {
    // Waits as the listener itself does: not at all for a non-blocking one, otherwise until a
    // connection comes or its read time-out passes. Running out of time is an empty result, not an
    // error.
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<Socket>(Socket(fd));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
      return std::optional<Socket>();
    return std::unexpected(last_error());
  }
}

std::expected<std::optional<Socket>, IoError> accept_for(const Socket& listener,
                                                         std::chrono::milliseconds wait) {
  auto ready = wait_ready(listener.fd(), POLLIN, wait);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::optional<Socket>();
  const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<Socket>();
    return std::unexpected(last_error());
  }
  Socket s(fd);
  if (auto r = set_nonblocking(s, false); !r) return std::unexpected(r.error());
  return std::optional<Socket>(std::move(s));
}

std::expected<Socket, IoError> connect_timeout(const SocketAddress& to,
                                               std::chrono::milliseconds timeout) {
  Socket s(::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return std::unexpected(last_error());
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(to.storage), to.length) != 0) {
    // A non-blocking connect normally answers EINPROGRESS and goes on in the background; another
    // error is final.
    if (errno != EINPROGRESS) return std::unexpected(last_error());
    auto ready = wait_ready(s.fd(), POLLOUT, timeout);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(IoError::timed_out());
    // The socket also turns writable when the connect failed, so SO_ERROR has to be read for the
    // real result.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
      return std::unexpected(last_error());
    if (err != 0) return std::unexpected(IoError::from_errno(err));
  }
  // Back to blocking, since read_some and write_all would report EAGAIN on a non-blocking socket
  // as a time-out.
  if (auto r = set_nonblocking(s, false); !r) return std::unexpected(r.error());
  return s;
}

std::expected<Socket, IoError> connect_resolved(std::string_view host_port,
                                                std::chrono::milliseconds timeout_each) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(IoError::from_errno(EINVAL));
  std::string host(host_port.substr(0, colon));
  const std::string port(host_port.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // The family stays 0, which asks for IPv4 and IPv6 alike; the socket type keeps an address from
  // being listed once per type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  // Resolver codes are not errno values, so the code is fixed and only the text tells the cause.
  if (rc != 0) return std::unexpected(IoError{EHOSTUNREACH, ::gai_strerror(rc)});
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  IoError last = IoError::from_errno(EHOSTUNREACH);
  // Each address gets the full time: three silent ones with a limit of 2000 ms take about 6 s, and
  // the last failure is the one returned.
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    SocketAddress a;
    if (ai->ai_addrlen > sizeof a.storage) continue;
    std::memcpy(a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = static_cast<unsigned>(ai->ai_addrlen);
    a.family = ai->ai_family;
    auto s = connect_timeout(a, timeout_each);
    if (s) return s;
    last = s.error();
  }
  return std::unexpected(last);
}

std::expected<void, IoError> set_nonblocking(const Socket& s, bool on) {
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0) return std::unexpected(last_error());
  const int next = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(s.fd(), F_SETFL, next) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, IoError> set_nodelay(const Socket& s) {
  int one = 1;
  if (::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, IoError> set_read_timeout(const Socket& s,
                                              std::optional<std::chrono::milliseconds> t) {
  return set_timeout(s, SO_RCVTIMEO, t);
}

std::expected<void, IoError> set_write_timeout(const Socket& s,
                                               std::optional<std::chrono::milliseconds> t) {
  return set_timeout(s, SO_SNDTIMEO, t);
}

std::expected<Socket, IoError> duplicate(const Socket& s) {
  // Both descriptors name one connection: blocking mode, time-outs and shutdown_both act on the
  // two together, but each must be closed for itself.
  Socket d(::fcntl(s.fd(), F_DUPFD_CLOEXEC, 0));
  if (!d.valid()) return std::unexpected(last_error());
  return d;
}

void shutdown_both(const Socket& s) {
  // Unlike close, this keeps the descriptor number taken while it ends reads and writes blocked on
  // it in other threads.
  if (s.valid()) ::shutdown(s.fd(), SHUT_RDWR);
}

std::expected<void, IoError> write_all(const Socket& s, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken connection into
    // EPIPE instead of a SIGPIPE that would by default end the process.
    const ssize_t n = ::send(s.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(IoError::timed_out());
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::size_t, IoError> read_some(const Socket& s, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::recv(s.fd(), out.data(), out.size(), 0);
    // Zero means the peer closed its side, so a success always carries at least one byte. An empty
    // `out` would give zero too and must not be passed in.
    if (n == 0) return std::unexpected(IoError::from_errno(ECONNRESET));
    if (n > 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(IoError::timed_out());
    return std::unexpected(last_error());
  }
}

std::expected<void, IoError> read_exact(const Socket& s, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read_some(s, out.subspan(done));
    if (!n) return std::unexpected(n.error());
    done += *n;
  }
  return {};
}

BufferedReader::BufferedReader(const Socket& s) : socket_(s) {}

std::expected<void, IoError> BufferedReader::read_exact(std::span<std::uint8_t> out) {
  // Bytes left from an earlier read go first to keep the stream in order. For the same reason the
  // socket can't be read around this object while it holds any.
  std::size_t done = take_buffered(out);
  while (done < out.size()) {
    const auto rest = out.subspan(done);
    // What does not fit the buffer goes straight where it belongs.
    if (rest.size() >= buffer_.size()) return relay::read_exact(socket_, rest);
    // The buffer is empty here, so it can be refilled from the start, perhaps with more than was
    // asked. If 21 bytes arrive for a 4-byte request, the other 17 serve the next call without a
    // system call.
    auto n = read_some(socket_, buffer_);
    if (!n) return std::unexpected(n.error());
    begin_ = 0;
    end_ = *n;
    done += take_buffered(rest);
  }
  return {};
}

std::expected<void, IoError> BufferedReader::skip(std::size_t count) {
  std::array<std::uint8_t, 4096> sink;
  while (count > 0) {
    const std::size_t n = std::min(count, sink.size());
    // Goes through read_exact so that buffered bytes count too; 10000 is skipped as 4096, 4096 and
    // 1808.
    if (auto r = read_exact(std::span(sink.data(), n)); !r) return r;
    count -= n;
  }
  return {};
}

std::size_t BufferedReader::take_buffered(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), n, out.begin());
  begin_ += n;
  return n;
}

std::expected<void, IoError> write_gathered(const Socket& s, std::span<const ByteView> parts) {
  constexpr std::size_t kMaxParts = 4;
  if (parts.size() > kMaxParts) return std::unexpected(IoError::from_errno(EINVAL));
  iovec all[kMaxParts];
  std::size_t count = 0;
  std::size_t total = 0;
  for (const auto& p : parts) {
    all[count++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
    total += p.size();
  }
  std::size_t done = 0;
  while (done < total) {
    // Skip what earlier rounds wrote.
    iovec iov[kMaxParts];
    std::size_t n_iov = 0;
    std::size_t skip = done;
    for (std::size_t i = 0; i < count; ++i) {
      // With parts of 4, 17 and 100 bytes and 10 done, the first is dropped, the second starts at
      // offset 6 with 11 left and the third goes whole. Empty parts are dropped as well.
      if (skip >= all[i].iov_len) {
        skip -= all[i].iov_len;
        continue;
      }
      iov[n_iov++] = {static_cast<std::uint8_t*>(all[i].iov_base) + skip, all[i].iov_len - skip};
      skip = 0;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n_iov;
    const ssize_t n = ::sendmsg(s.fd(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(IoError::timed_out());
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, StreamError> write_length_prefixed_parts(
    const Socket& s, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t frame_size = 0;
  for (const auto& p : parts) frame_size += p.size();
  // This refusal and the one for too many parts come before the first byte is written, so the
  // stream stays usable after them.
  const auto prefix = encode_length_prefix(frame_size);
  if (!prefix) return std::unexpected(prefix.error());
  constexpr std::size_t kMaxParts = 3;
  if (parts.size() > kMaxParts) return std::unexpected(FrameError::Invalid);
  // The prefix takes the first slot, so that it and the parts can leave in one call without being
  // joined in memory.
  ByteView all[kMaxParts + 1] = {*prefix};
  std::copy(parts.begin(), parts.end(), all + 1);
  auto r = write_gathered(s, std::span(all, parts.size() + 1));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, StreamError> write_length_prefixed(const Socket& s,
                                                       std::span<const std::uint8_t> frame) {
  return write_length_prefixed_parts(s, {frame});
}

std::expected<void, StreamError> read_length_prefixed_into(const Socket& s, Bytes& frame) {
  std::uint8_t prefix[4];
  if (auto r = read_exact(s, prefix); !r) return std::unexpected(r.error());
  // Checked before the resize, so a received length can't ask for more than kMaxFrame bytes. The
  // frame's old content is overwritten, and after a failed read it does not hold a whole frame.
  auto len = decode_length_prefix(std::span<const std::uint8_t, 4>(prefix));
  if (!len) return std::unexpected(len.error());
  frame.resize(*len);
  if (auto r = read_exact(s, frame); !r) return std::unexpected(r.error());
  return {};
}

std::expected<Bytes, StreamError> read_length_prefixed(const Socket& s) {
  Bytes frame;
  if (auto r = read_length_prefixed_into(s, frame); !r) return std::unexpected(r.error());
  return frame;
}

}  // namespace hv::relay
