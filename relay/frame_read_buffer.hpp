#pragma once
// Where Beast reads one WebSocket message that carries a relay frame: its first
// `head_size` bytes go into a small array, the rest straight into a reused byte buffer.
// A large frame so lands where its user wants it, without a copy, and the buffer's bytes
// from its last use are overwritten rather than zeroed first. A dynamic buffer in the
// sense of Boost.Asio; include only from files that use Boost.Asio.
#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstring>
#include <span>
#include <stdexcept>

#include "core/bytes.hpp"
#include "relay/frames.hpp"

namespace hv::relay {

class FrameReadBuffer {
 public:
  using const_buffers_type = std::array<boost::asio::const_buffer, 2>;
  using mutable_buffers_type = std::array<boost::asio::mutable_buffer, 2>;

  // `head_size` is at most kDataHeader; `body` is filled from its start, and grown only
  // past its current size.
  FrameReadBuffer(std::size_t head_size, core::Bytes& body, std::size_t max_size)
      : head_size_(std::min(head_size, kDataHeader)), body_(body), max_size_(max_size) {}

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return max_size_; }
  std::size_t capacity() const { return head_size_ + std::max(body_.capacity(), body_.size()); }
  const_buffers_type data() const {
    const std::size_t in_head = std::min(size_, head_size_);
    return {boost::asio::const_buffer(head_.data(), in_head),
            boost::asio::const_buffer(body_.data(), size_ - in_head)};
  }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size_ - size_) throw std::length_error("relay frame too large");
    const std::size_t in_head = std::min(size_, head_size_);
    const std::size_t to_head = std::min(n, head_size_ - in_head);
    const std::size_t body_at = size_ - in_head;
    const std::size_t to_body = n - to_head;
    if (body_.size() < body_at + to_body) body_.resize(body_at + to_body);
    prepared_ = n;
    return {boost::asio::mutable_buffer(head_.data() + in_head, to_head),
            boost::asio::mutable_buffer(body_.data() + body_at, to_body)};
  }
  void commit(std::size_t n) {
    size_ += std::min(n, prepared_);
    prepared_ = 0;
  }
  // Drops the first `n` bytes read (a read never does; kept for the buffer's contract).
  void consume(std::size_t n) {
    n = std::min(n, size_);
    core::Bytes rest;
    const auto [h, b] = data();
    std::size_t skip = n;
    const auto take = [&skip](boost::asio::const_buffer part) {
      const std::size_t cut = std::min(skip, part.size());
      skip -= cut;
      return std::span(static_cast<const std::uint8_t*>(part.data()) + cut, part.size() - cut);
    };
    const auto head_left = take(h);
    const auto body_left = take(b);
    rest.assign(head_left.begin(), head_left.end());
    rest.insert(rest.end(), body_left.begin(), body_left.end());
    size_ = 0;
    const auto room = prepare(rest.size());
    boost::asio::buffer_copy(room, boost::asio::buffer(rest));
    commit(rest.size());
  }

  // The bytes that went into the head.
  std::span<const std::uint8_t> head() const { return {head_.data(), std::min(size_, head_size_)}; }
  // Ends the read: the body's size becomes the number of bytes read into it.
  void finish() { body_.resize(size_ - std::min(size_, head_size_)); }

 private:
  std::array<std::uint8_t, kDataHeader> head_{};
  std::size_t head_size_;
  core::Bytes& body_;
  std::size_t max_size_;
  std::size_t size_ = 0;
  std::size_t prepared_ = 0;
};

}  // namespace hv::relay
