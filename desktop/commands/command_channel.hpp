#pragma once
// What the exchange commands (files, clipboard, chat) share: whether a feature is
// permitted in the running session, the role a command sends as, and the session's
// channel to send on.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "desktop/link/channel.hpp"

namespace hv::desktop {

class AppState;

inline constexpr std::string_view kNotDone = "İşlem şu an tamamlanamadı.";
inline constexpr std::string_view kChannelNotReady = "Şifreli kanal henüz hazır değil.";

enum class Feature { Files, Clipboard, Chat };

// The live permission flag; else the operator's session reporting the feature enabled;
// else the host's accepted session granting it. Never fails.
bool feature_permitted(AppState& state, Feature feature);

// "viewer" for the operator-only program, and for the unified one while its operator
// side is busy; else "client".
Role sender_role(AppState& state);

// The channel to send on. `require_ready`: only once the peer said it is ready.
enum class SlotProblem { Locked, Empty };
std::expected<std::shared_ptr<ChannelHandle>, SlotProblem> command_channel(AppState& state,
                                                                           bool require_ready);
// The channel once the peer is ready, or the command's refusal ("İşlem şu an
// tamamlanamadı." for an unusable lock, "Şifreli kanal henüz hazır değil." otherwise).
std::expected<std::shared_ptr<ChannelHandle>, std::string> ready_channel(AppState& state);

// False when there is no channel with a key, or it could not be sent.
bool send_on(AppState& state, const std::shared_ptr<ChannelHandle>& channel, Role role,
             core::ByteView frame);

}  // namespace hv::desktop
