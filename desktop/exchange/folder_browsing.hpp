#pragma once
// Folder listings for the operator's two panes: this side's own folders, and the host's
// folders listed on the host for the operator's request.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "desktop/exchange/file_frames.hpp"
#include "desktop/exchange/private_folders.hpp"

namespace hv::desktop {

inline constexpr std::size_t kMaxListingEntries = 1500;
// Bytes of entries one listing carries at most, so that its answer is one session message
// (the channel seals at most 350,000 bytes).
inline constexpr std::size_t kMaxListingBytes = 300'000;

// The folder's entries (folders first, then by lower-cased name), at most 1500 and at
// most `kMaxListingBytes` of them, `truncated` set when some were left out; the root
// listing (the user's home with its Desktop, Documents and Downloads, and "/") for an
// empty path. A folder that cannot be read gives `error` and no entries.
DirListing list_local_dir(std::string_view path);
// The same for a path the peer chose: refused ("Erişim izni yok.") when it is not
// absolute and canonical, passes a symbolic link, or lies in one of the private folders
// `private_folders` gives once the folder is open.
DirListing list_peer_dir(std::string_view path, const ProgramFolderSource& private_folders);

bool dir_entry_order(const DirEntry& first, const DirEntry& second);
DirEntry root_dir_entry(std::string label, std::string path);

}  // namespace hv::desktop
