#include "desktop/link/relaybridge.hpp"

#include "authentication/channel_crypto.hpp"
#include "authentication/records.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace hv::desktop {
namespace {
constexpr std::string_view kTarget = "hv_desktop::relaybridge";
constexpr int kReceiveBatch = 64;
}  // namespace

bool RelayBridge::relay_link_active() {
  auto l = slot_.lock();
  return l && **l != nullptr;
}

std::shared_ptr<relay::PeerLink> RelayBridge::current_relay_link() {
  auto l = slot_.lock();
  if (!l) return nullptr;
  return **l;
}

namespace {
// A link that leaves the slot: whoever still waits on it looks at the slot again. It is
// closed when its last user lets go, outside the slot's lock.
void let_go(const std::shared_ptr<relay::PeerLink>& old) {
  if (old) old->interrupt();
}
}  // namespace

void RelayBridge::clear_relay_link() {
  std::shared_ptr<relay::PeerLink> old;
  if (auto l = slot_.lock()) old = std::exchange(**l, nullptr);
  let_go(old);
  // The session is over: a link end still waiting for the watch's word was part of it.
  settle_link_end(true, now());
}

void RelayBridge::drop_relay_link_if(const relay::PeerLink* link) {
  std::shared_ptr<relay::PeerLink> old;
  if (auto l = slot_.lock(); l && (**l).get() == link) old = std::exchange(**l, nullptr);
  let_go(old);
}

void RelayBridge::interrupt_receivers() {
  if (auto link = current_relay_link()) link->interrupt();
}

bool RelayBridge::install_relay_link(std::shared_ptr<relay::PeerLink> link) {
  std::shared_ptr<relay::PeerLink> old;
  {
    auto l = slot_.lock();
    if (!l) return false;
    heard();
    end_expected_.store(false);
    old = std::exchange(**l, std::move(link));
  }
  let_go(old);
  return true;
}

std::int64_t RelayBridge::now_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.monotonic().time_since_epoch())
      .count();
}

void RelayBridge::heard() { heard_ns_.store(now_ns()); }

bool RelayBridge::silent() {
  return std::chrono::nanoseconds(now_ns() - heard_ns_.load()) >= silence_limit_;
}

// A link that ends after the session's bye, or after this side let it go (the session's
// end took it from the slot, or the other thread using it met the end first), ended as
// expected. Any other end waits for the session's watch to learn whether the peer told the
// server; the first such end is kept.
void RelayBridge::report_link_end(const relay::PeerLink* link, std::string_view message,
                                  const relay::LinkError& error) {
  if (end_expected() || current_relay_link().get() != link) {
    core::log_info(kTarget, message, {{"error", error.text()}});
    return;
  }
  std::lock_guard l(unsettled_mutex_);
  if (!unsettled_end_) unsettled_end_ = UnsettledEnd{std::string(message), error.text(), now()};
}

void RelayBridge::settle_link_end(bool session_over,
                                  std::chrono::steady_clock::time_point asked_at) {
  std::optional<UnsettledEnd> end;
  {
    std::lock_guard l(unsettled_mutex_);
    if (!unsettled_end_) return;
    if (!session_over && asked_at - unsettled_end_->at < kAnnouncedEndWindow) return;
    end = std::exchange(unsettled_end_, std::nullopt);
  }
  core::log_event(session_over ? core::LogLevel::Info : core::LogLevel::Warn, kTarget, end->message,
                  {{"error", end->error}});
}

bool send_with_fallback(RelayBridge& bridge, std::uint64_t seq,
                        std::span<const std::uint8_t> sealed) {
  auto link = bridge.current_relay_link();
  if (!link) return false;
  auto r = link->send(seq, sealed);
  if (r) return true;
  if (r.error().kind() == relay::LinkError::Kind::Frame) {  // refused, the link stays usable
    core::log_warn(kTarget, "mesaj relay'e sığmadı; HTTP yedeğiyle gidecek",
                   {{"error", r.error().text()}, {"bytes", sealed.size()}});
    return false;
  }
  bridge.report_link_end(link.get(), "doğrudan/relay bağlantısı koptu", r.error());
  bridge.drop_relay_link_if(link.get());
  return false;
}

void relay_receive_each(RelayBridge& bridge, std::chrono::microseconds wait,
                        const std::function<void(relay::Data&)>& on_frame) {
  auto link = bridge.current_relay_link();
  if (!link) return;
  for (int i = 0; i < kReceiveBatch; ++i) {
    auto r = link->recv_for(i == 0 ? wait : std::chrono::microseconds(0));
    if (!r) {
      if (i > 0) break;
      bridge.report_link_end(link.get(), "doğrudan/relay alımı koptu", r.error());
      bridge.drop_relay_link_if(link.get());
      return;
    }
    if (!*r) break;
    bridge.heard();
    on_frame(**r);
    link->recycle(std::move((*r)->payload));
  }
  // Frames sent into a link that carries nothing are lost: from now on they go as
  // envelopes, which the peer fetches whatever its link does.
  if (bridge.silent()) {
    core::log_warn(kTarget, "doğrudan/relay bağlantısı sessiz kaldı; HTTP yedeğine geçiliyor",
                   {{"silentLimitMs", static_cast<std::uint64_t>(bridge.silence_limit().count())}});
    bridge.drop_relay_link_if(link.get());
  }
}

std::vector<std::pair<std::uint64_t, Bytes>> relay_receive(RelayBridge& bridge) {
  std::vector<std::pair<std::uint64_t, Bytes>> out;
  relay_receive_each(bridge, std::chrono::microseconds(0),
                     [&out](relay::Data& d) { out.emplace_back(d.seq, std::move(d.payload)); });
  return out;
}

namespace {

// Whether a payload can be a JSON envelope at all: a JSON object opens with '{' followed
// (after blanks) by a member name or the closing brace. A sealed message starts with its
// random nonce and passes this only rarely, so that it is seldom parsed as JSON first.
bool may_be_envelope(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload[0] != '{') return false;
  for (std::size_t i = 1; i < payload.size(); ++i) {
    const auto c = payload[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '"' || c == '}';
  }
  return false;
}

std::expected<authentication::Envelope, std::string> parse_link_envelope(
    std::span<const std::uint8_t> payload) {
  auto env = core::parse_record<authentication::Envelope>(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!env) return std::unexpected(env.error().text);
  return std::move(*env);
}

std::expected<OpenedLinkMessage, std::string> open_link_envelope(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view peer_role,
    const authentication::Envelope& env) {
  auto r = authentication::open_envelope(key, session_id, peer_role, env);
  if (!r) return std::unexpected(std::string(authentication::crypto_error_text(r.error())));
  return OpenedLinkMessage{env.seq, std::move(*r)};
}

}  // namespace

std::expected<OpenedInPlace, std::string> open_relay_message_in_place(
    authentication::MessageCipher& opener, std::span<const std::uint8_t> key,
    std::string_view session_id, std::string_view peer_role, std::uint64_t seq, Bytes& payload) {
  const auto open_sealed = [&]() -> std::expected<OpenedInPlace, std::string> {
    auto plain = opener.open_in_place(key, session_id, peer_role, seq, payload);
    if (!plain)
      return std::unexpected(std::string(authentication::crypto_error_text(plain.error())));
    return OpenedInPlace{seq, *plain};
  };
  if (!may_be_envelope(payload)) return open_sealed();
  // An envelope is never also a sealed message that opens (its tag would have to hold),
  // so reading it as an envelope first gives what open_relay_message gives.
  auto env = parse_link_envelope(payload);
  if (env) {
    auto opened = open_link_envelope(key, session_id, peer_role, *env);
    if (!opened) return std::unexpected(std::move(opened.error()));
    payload = std::move(opened->plaintext);
    return OpenedInPlace{opened->seq, payload};
  }
  auto sealed = open_sealed();
  if (!sealed) return std::unexpected(std::move(env.error()));
  return sealed;
}

std::expected<OpenedLinkMessage, std::string> open_relay_message(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view peer_role,
    std::uint64_t seq, std::span<const std::uint8_t> payload) {
  auto opened = authentication::open_message(key, session_id, peer_role, seq, payload);
  if (opened) return OpenedLinkMessage{seq, std::move(*opened)};
  if (!may_be_envelope(payload))
    return std::unexpected(std::string(authentication::crypto_error_text(opened.error())));
  auto env = parse_link_envelope(payload);
  if (!env) return std::unexpected(std::move(env.error()));
  return open_link_envelope(key, session_id, peer_role, *env);
}

}  // namespace hv::desktop
