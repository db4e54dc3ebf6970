#pragma once
// Domain-separation labels of the signed texts, the channel key and the display ID.
// The signalling server checks signatures with the same constants, so a change here is
// a protocol change; each label is used for one computation only.
#include <string_view>

namespace hv::authentication {

// First line of the device presence text.
inline constexpr std::string_view kPresenceLabel = "velmarot-presence-proof-v1";
// First line of the device's offline notice (it leaves the directory when it quits).
inline constexpr std::string_view kOfflineLabel = "velmarot-offline-notice-v1";
// First line of the decision text (accept, reject, busy, disconnect).
inline constexpr std::string_view kDecisionLabel = "velmarot-req-decision-v1";
// First line of the host's handshake transcript.
inline constexpr std::string_view kHandshakeLabel = "velmarot-session-handshake-v1.0";
// First line of the operator's signed connection request.
inline constexpr std::string_view kOperatorRequestLabel = "velmarot-operator-request-v1";
// HKDF info of the session key and first line of every message's associated data.
inline constexpr std::string_view kChannelLabel = "velmarot-channel-v1.0";
// Prefix of the hash that turns a device public key into its display ID.
inline constexpr std::string_view kDisplayIdLabel = "velmarot-display-id-label-v1";

static_assert(kPresenceLabel.size() == 26);
static_assert(kOfflineLabel.size() == 26);
static_assert(kDecisionLabel.size() == 24);
static_assert(kHandshakeLabel.size() == 31);
static_assert(kOperatorRequestLabel.size() == 28);
static_assert(kChannelLabel.size() == 21);
static_assert(kDisplayIdLabel.size() == 28);

}  // namespace hv::authentication
