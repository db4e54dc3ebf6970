#pragma once
// A small RAII layer over POSIX TCP/UDP sockets: listening, accepting without blocking,
// connecting with a time-out, socket options, complete reads and writes, and the
// length-prefixed frame stream shared by every TCP link.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "relay/errors.hpp"
#include "relay/frames.hpp"

namespace hv::relay {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// A numeric IPv4 or bracketed IPv6 address with a port ("1.2.3.4:80", "[::1]:80").
struct SocketAddress {
  unsigned char storage[128] = {};  // sockaddr_storage
  unsigned int length = 0;
  int family = 0;
};
std::optional<SocketAddress> parse_socket_address(std::string_view host_port);
std::string format_socket_address(const SocketAddress& a);

// Listens on "host:port" (numeric), backlog 64, SO_REUSEADDR.
std::expected<Socket, IoError> listen_tcp(std::string_view host_port);
std::expected<SocketAddress, IoError> local_address(const Socket& s);
std::expected<std::uint16_t, IoError> local_port(const Socket& s);
// nullopt when no connection is waiting (or the wait timed out).
std::expected<std::optional<Socket>, IoError> try_accept(const Socket& listener);
// Blocking accept with a time-out (for servers).
std::expected<std::optional<Socket>, IoError> accept_for(const Socket& listener,
                                                         std::chrono::milliseconds wait);

std::expected<Socket, IoError> connect_timeout(const SocketAddress& to,
                                               std::chrono::milliseconds timeout);
// Resolves "host:port" with the system resolver and connects to the results in turn.
std::expected<Socket, IoError> connect_resolved(std::string_view host_port,
                                                std::chrono::milliseconds timeout_each);

std::expected<void, IoError> set_nonblocking(const Socket& s, bool on);
std::expected<void, IoError> set_nodelay(const Socket& s);
// nullopt clears the time-out (wait without limit).
std::expected<void, IoError> set_read_timeout(const Socket& s,
                                              std::optional<std::chrono::milliseconds> t);
std::expected<void, IoError> set_write_timeout(const Socket& s,
                                               std::optional<std::chrono::milliseconds> t);
std::expected<Socket, IoError> duplicate(const Socket& s);
void shutdown_both(const Socket& s);

std::expected<void, IoError> write_all(const Socket& s, std::span<const std::uint8_t> bytes);
std::expected<void, IoError> read_exact(const Socket& s, std::span<std::uint8_t> out);
// At least one byte, as many as are there up to out.size().
std::expected<std::size_t, IoError> read_some(const Socket& s, std::span<std::uint8_t> out);

// Reads a stream through a small buffer, so that a small frame with its prefix and header
// takes one system call instead of one per field; reads longer than the buffer go straight
// into their destination. One reader per socket.
class BufferedReader {
 public:
  explicit BufferedReader(const Socket& s);
  std::expected<void, IoError> read_exact(std::span<std::uint8_t> out);
  // Reads and drops `count` bytes.
  std::expected<void, IoError> skip(std::size_t count);

 private:
  std::size_t take_buffered(std::span<std::uint8_t> out);

  const Socket& socket_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes `parts` (at most four) one after another in gathered writes, without copying.
std::expected<void, IoError> write_gathered(const Socket& s, std::span<const ByteView> parts);
// Writes the 4-byte length and the frame made of `parts` (at most three) in one gathered
// write (no copy); TooBig above kMaxFrame.
std::expected<void, StreamError> write_length_prefixed_parts(
    const Socket& s, std::initializer_list<std::span<const std::uint8_t>> parts);
// Writes the 4-byte length and the frame in one gathered write; TooBig above kMaxFrame.
std::expected<void, StreamError> write_length_prefixed(const Socket& s,
                                                       std::span<const std::uint8_t> frame);
// Reads one length-prefixed frame; TooBig for a length of 0 or above kMaxFrame.
std::expected<Bytes, StreamError> read_length_prefixed(const Socket& s);
// The same into `frame`, whose capacity is reused.
std::expected<void, StreamError> read_length_prefixed_into(const Socket& s, Bytes& frame);

}  // namespace hv::relay
