/*
 * Answers what the channel commands need to know before they send: whether a feature is permitted,
 * which role this program sends as, and which channel handle to use. A command gets a handle from
 * `command_channel` or `ready_channel` and passes it to `send_on`, which also accepts the null
 * handle those two can return. The state is read afresh on each call, so an answer can be outdated
 * once its lock is released.
 */
#include "desktop/commands/command_channel.hpp"

#include "desktop/book/viewer_book.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/shared_state.hpp"

namespace hv::desktop {

namespace {

// Where each feature's permission is read: the live flag, the operator's view of the
// session and the host's grant.
struct FeatureFields {
  const SharedFlag SessionState::*live;
  bool ViewerState::*operator_enabled;
  bool authentication::Permissions::*granted;
};

// Chat leaves the switch and takes the final return, which also serves any value outside the
// enumerators.
FeatureFields fields_of(Feature feature) {
  switch (feature) {
    case Feature::Files:
      return {&SessionState::files_enabled, &ViewerState::files_enabled,
              &authentication::Permissions::files};
    case Feature::Clipboard:
      return {&SessionState::clipboard_enabled, &ViewerState::clipboard_enabled,
              &authentication::Permissions::clipboard};
    case Feature::Chat:
      break;
  }
  return {&SessionState::chat_enabled, &ViewerState::chat_enabled,
          &authentication::Permissions::chat};
}

}  // namespace

bool feature_permitted(AppState& state, Feature feature) {
  const FeatureFields fields = fields_of(feature);
  // The parentheses are needed because `->` binds tighter than `.*`. A set flag answers at once,
  // before any lock is taken.
  if ((state.session.*fields.live)->load()) return true;
  // A failed lock is not a refusal here: the host's grant is still consulted. The operator lock
  // ends with this `if`, before the client lock is taken.
  if (auto viewer = lock_viewer_state(state)) {
    if (viewer_state_snapshot(**viewer, ViewerStatus::SessionOpen).*fields.operator_enabled) {
      return true;
    }
  }
  auto host = lock_client_state(state);
  if (!host) return false;
  const auto status = (*host)->client_status_snapshot();
  // A grant counts only together with a secure session ID, so permissions without a session give
  // false.
  return status.secure_session_id.has_value() && status.permissions.*fields.granted;
}

Role sender_role(AppState& state) {
  if (state.kind == core::AppKind::Viewer) return Role::Viewer;
  // This kind can take either side, so an active viewer session decides; the pure viewer above
  // needs no such test.
  if (state.kind == core::AppKind::Velmarot && viewer_session_active(state)) return Role::Viewer;
  return Role::Client;
}

std::expected<std::shared_ptr<ChannelHandle>, SlotProblem> command_channel(AppState& state,
                                                                           bool require_ready) {
  auto slot = state.session.secure_channel.lock();
  if (!slot) return std::unexpected(SlotProblem::Locked);
  // With a channel whose peer is not ready, `require_ready` false gives its handle and true gives
  // Empty.
  if (!**slot || (require_ready && !(**slot)->peer_ready)) {
    return std::unexpected(SlotProblem::Empty);
  }
  return channel_handle(***slot);  // null while no key was agreed: nothing can be sent
}

std::expected<std::shared_ptr<ChannelHandle>, std::string> ready_channel(AppState& state) {
  auto channel = command_channel(state, true);
  if (!channel) {
    // Empty covers both a missing channel and an unready peer, so the two share one text.
    return std::unexpected(
        std::string(channel.error() == SlotProblem::Locked ? kNotDone : kChannelNotReady));
  }
  return std::move(*channel);
}

bool send_on(AppState& state, const std::shared_ptr<ChannelHandle>& channel, Role role,
             core::ByteView frame) {
  // A null handle gives false without a send attempt.
  return channel && channel_handle_send(*channel, *state.signaling, role, frame);
}

}  // namespace hv::desktop
