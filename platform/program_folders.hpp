#pragma once
// Every folder in which the program keeps data, configuration, keys or run-time state on
// this account, whichever way an instance was started: no peer may reach any of them.
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "platform/known_folders.hpp"
#include "platform/layout_record.hpp"

namespace hv::platform {

// Where the account's default folders are, whatever one instance's variables say.
struct AccountFolders {
  // Its home in the user database, and `$HOME` when that differs.
  std::vector<std::filesystem::path> homes;
  // The runtime folder its login session has (`/run/user/<uid>`).
  std::filesystem::path runtime_dir;
  // The folder of the account's record of layouts (see LayoutRecord): the same for every
  // copy, whatever its variables, as it lies in the home of the user database
  // (`<home>/.local/state/velmarot-layouts`; `$HOME` only when the database has none).
  std::filesystem::path layout_record;
};
AccountFolders this_account(const EnvLookup& env = process_environment());

// The folders of every layout the program uses on the account: the one of `env` (this
// instance), the default one under each of the account's homes (with and without the
// session's runtime folder), each layout in `recorded`, and each profile of scripts/run.sh
// found under the state folders of all of those. For each: the vendor folders of the data and
// configuration homes, every application's data and configuration folder by itself (so that one
// kept elsewhere through a link is known where it really is), the key folder, the instance folder,
// and the run script's state and profiles. Then the record's own folder. Duplicates are left out;
// missing folders are not.
std::vector<std::filesystem::path> program_folders_on_account(const EnvLookup& env,
                                                              const AccountFolders& account,
                                                              std::span<const Layout> recorded);

// Adds the layout of `env` (this start) to the account's record, where every copy on the
// account finds it. Beyond the record's limits, layouts without a vendor folder of data or
// configuration go first.
std::error_code record_program_layout(const EnvLookup& env, const AccountFolders& account);

// `program_folders_on_account` for this instance as things stand at each call, for any
// number of threads: the record is read again when it changed, and the profiles are looked
// for again, so that a copy or a profile that started after this one counts too.
class ProgramFolders {
 public:
  ProgramFolders(const EnvLookup& env, AccountFolders account);
  std::vector<std::filesystem::path> now();

 private:
  Layout own_;
  AccountFolders account_;
  LayoutRecord record_;
};

}  // namespace hv::platform
