/*
 * Turns the answers of a `KnownFolders` into one pair of base paths, asking for both before
 * testing either.
 */
#include "platform/known_folders.hpp"

namespace hv::platform {

std::optional<core::UserBaseFolders> user_base_folders(const KnownFolders& folders) {
  auto data = folders.user_data_home();
  auto config = folders.user_config_home();
  if (!data || !config) return std::nullopt;
  return core::UserBaseFolders{std::move(*data), std::move(*config)};
}

}  // namespace hv::platform
