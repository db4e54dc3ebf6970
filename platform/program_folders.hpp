#pragma once
// Every folder in which the program keeps data, configuration, keys or run-time state on
// this account, whichever way an instance was started: no peer may reach any of them.
#include <filesystem>
#include <vector>

#include "platform/known_folders.hpp"

namespace hv::platform {

// Where the account's default folders are, whatever one instance's variables say.
struct AccountFolders {
  // Its home in the user database, and `$HOME` when that differs.
  std::vector<std::filesystem::path> homes;
  // The runtime folder its login session has (`/run/user/<uid>`).
  std::filesystem::path runtime_dir;
};
AccountFolders this_account(const EnvLookup& env = process_environment());

// The folders of every layout the program uses on the account: the one of `env` (this
// instance), the default one under each of the account's homes (with and without the
// session's runtime folder), and each profile of scripts/run.sh found under the state
// folders of those. For each: the vendor folders of the data and configuration homes, every
// application's data and configuration folder by itself (so that one kept elsewhere
// through a link is known where it really is), the key folder, the instance folder, and
// the run script's state and profiles. Duplicates are left out; missing folders are not.
std::vector<std::filesystem::path> program_folders_on_account(const EnvLookup& env,
                                                              const AccountFolders& account);

}  // namespace hv::platform
