#pragma once
// Bodies of the front end's address-book and profile commands. Each changing command
// runs its operation under the operator lock, releases the lock, then emits the new
// `viewer-status` and answers with the same snapshot (default capture fields).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/book/book_records.hpp"
#include "desktop/state/app_handle.hpp"

namespace hv::desktop {

using ViewerAnswer = std::expected<ViewerState, std::string>;

// The current state: sessionOpen while a session is open, else idle, with the capture
// fields of the shared capture settings. Emits nothing.
ViewerAnswer get_viewer_state(AppState& state);
// `password` nullopt or empty keeps the stored one, "-" removes it.
ViewerAnswer save_operator_profile(const AppHandle& app, std::string_view username,
                                   std::string_view device_name,
                                   std::optional<std::string_view> password);
ViewerAnswer save_favorite(const AppHandle& app, std::string_view target_id, std::string_view name);
ViewerAnswer toggle_favorite(const AppHandle& app, std::string_view target_id);
// The entry goes with its thumbnail.
ViewerAnswer remove_viewer_entry(const AppHandle& app, std::string_view target_id);
// Stores the thumbnail of a code that is in the book, under the operator lock so that
// the entry cannot leave meanwhile.
std::expected<void, std::string> save_book_thumb(AppState& state, std::string_view target_id,
                                                 std::span<const std::uint8_t> jpeg);

}  // namespace hv::desktop
