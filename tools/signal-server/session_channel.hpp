#pragma once
// The session channel's side of the test server: the handshake store (the host's
// signed ephemeral key, the operator's key from its redemption) and the envelope store
// (per session and sender role, listed in ascending sequence order; the first copy of a
// sequence number is kept). Envelope text is bounded per session, per posting source
// and over all sessions; a session's envelopes are let go when it ends.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "tools/signal-server/proofs.hpp"
#include "tools/signal-server/service.hpp"

namespace hv::signal_server {

struct StoredEnvelope {
  std::string nonce_hex;
  std::string ciphertext_hex;
};

class SessionChannelStore {
 public:
  SessionChannelStore(SignalService& service, const core::Clock& clock,
                      std::size_t max_bytes_per_session = kMaxBytesPerSession,
                      std::size_t max_bytes_total = kMaxBytesTotal,
                      std::size_t max_bytes_per_source = kMaxBytesPerSource);
  // Adds the handshake and envelope routes to the service.
  void register_routes();
  // Lets go of a session's handshake and envelopes, and gives their memory back.
  void forget(const std::string& session_id);
  // Envelope text held over all sessions.
  std::size_t stored_bytes() const;
  // Envelopes the session's host and operator have posted (for the test dump), or nothing
  // for a session without a channel.
  std::optional<std::array<std::size_t, 2>> envelope_counts(const std::string& session_id) const;

  // Largest envelope list reply; the client asks again from its new position.
  static constexpr std::size_t kMaxListBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxEnvelopesPerSide = 100'000;
  // Envelope text a session may keep on the server, both directions together.
  static constexpr std::size_t kMaxBytesPerSession = 64 * 1024 * 1024;
  // Envelope text all sessions together may keep; beyond it posts get 503.
  static constexpr std::size_t kMaxBytesTotal = 256 * 1024 * 1024;
  // Envelope text posted from one source over all its sessions; beyond it posts get 429,
  // so that one source cannot take the whole budget from the others.
  static constexpr std::size_t kMaxBytesPerSource = 128 * 1024 * 1024;

 private:
  struct Channel {
    std::optional<std::string> client_public_hex;
    // The host's signed offer as posted, handed to the operator with the key.
    std::optional<core::JsonValue> client_offer;
    std::map<std::uint64_t, StoredEnvelope> envelopes[2];  // client, viewer
    NonceLog offer_nonces;
    std::size_t stored_bytes = 0;
    std::map<std::string, std::size_t> bytes_by_source;  // who posted the stored text
  };

  HttpReply post_handshake(const RouteMatch& m);
  HttpReply get_handshake(const RouteMatch& m);
  HttpReply post_envelope(const RouteMatch& m);
  HttpReply get_envelopes(const RouteMatch& m);

  SignalService& service_;
  const core::Clock& clock_;
  std::size_t max_bytes_per_session_;
  std::size_t max_bytes_total_;
  std::size_t max_bytes_per_source_;
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::map<std::string, Channel> channels_;
  std::size_t total_bytes_ = 0;
  std::map<std::string, std::size_t> source_bytes_;
};

}  // namespace hv::signal_server
