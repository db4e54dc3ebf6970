/*
 * Connects the front end's book and profile commands to the operations on the operator state. The
 * changing commands wrap one operation in a lambda and hand it to `change_viewer`, which owns the
 * order of lock, operation, unlock, event and answer. Reading the state and storing a thumbnail
 * take the lock themselves, because neither emits an event.
 */
#include "desktop/commands/book_commands.hpp"

#include <functional>

#include "desktop/book/viewer_book.hpp"
#include "desktop/state/shared_state.hpp"

namespace hv::desktop {

namespace {

// The operator part under its lock; the operator error's user text when the program
// has no operator side.
std::expected<ViewerLock, std::string> lock_viewer(AppState& state) {
  if (!state.viewer_part)
    return std::unexpected(map_viewer_error_for_ipc(ViewerError::not_viewer()));
  return lock_viewer_state(state);
}

// The steps every changing command shares: the operation under the lock, then (lock
// released) the event and the answer.
ViewerAnswer change_viewer(const AppHandle& app,
                           const std::function<ViewerResult(ViewerRuntime&)>& operation) {
  // Declared outside the block so that the result outlives the lock, which is released at the
  // closing brace.
  ViewerResult outcome;
  {
    auto viewer = lock_viewer(app.state());
    if (!viewer) return std::unexpected(viewer.error());
    outcome = operation(**viewer);
  }
  // A failed operation ends here: the caller gets the text and no event goes out.
  if (!outcome) return std::unexpected(map_viewer_error_for_ipc(outcome.error()));
  emit_viewer_status(app, *outcome);
  // The event must come before the return, which moves the snapshot out of `outcome`.
  return std::move(*outcome);
}

}  // namespace

ViewerAnswer get_viewer_state(AppState& state) {
  ViewerState snapshot;
  {
    auto viewer = lock_viewer(state);
    if (!viewer) return std::unexpected(viewer.error());
    // The presence of a session ID alone decides; its stored expiry is not compared with the
    // clock.
    const auto status = (*viewer)->session_id ? ViewerStatus::SessionOpen : ViewerStatus::Idle;
    snapshot = viewer_state_snapshot(**viewer, status);
  }
  // The capture settings have their own lock, taken only after the operator lock is released, so
  // the two are not nested here.
  capture_settings_snapshot(*state.session.capture_settings, snapshot);
  return snapshot;
}

ViewerAnswer save_operator_profile(const AppHandle& app, std::string_view username,
                                   std::string_view device_name,
                                   std::optional<std::string_view> password) {
  // Capturing by reference works because `change_viewer` runs the lambda before it returns and
  // does not keep it.
  return change_viewer(app, [&](ViewerRuntime& viewer) {
    return update_operator_profile(viewer, username, device_name, password);
  });
}

ViewerAnswer save_favorite(const AppHandle& app, std::string_view target_id,
                           std::string_view name) {
  return change_viewer(
      app, [&](ViewerRuntime& viewer) { return save_favorite_entry(viewer, target_id, name); });
}

ViewerAnswer toggle_favorite(const AppHandle& app, std::string_view target_id) {
  return change_viewer(
      app, [&](ViewerRuntime& viewer) { return toggle_favorite_entry(viewer, target_id); });
}

ViewerAnswer remove_viewer_entry(const AppHandle& app, std::string_view target_id) {
  return change_viewer(app,
                       [&](ViewerRuntime& viewer) { return remove_book_entry(viewer, target_id); });
}

std::expected<void, std::string> save_book_thumb(AppState& state, std::string_view target_id,
                                                 std::span<const std::uint8_t> jpeg) {
  auto viewer = lock_viewer(state);
  if (!viewer) return std::unexpected(viewer.error());
  return save_entry_thumb(**viewer, target_id, jpeg);
}

}  // namespace hv::desktop
