#include "platform/program_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/paths.hpp"
#include "platform/data_protection.hpp"
#include "platform/single_instance.hpp"

namespace hv::platform {

namespace fs = std::filesystem;

namespace {

// scripts/run.sh keeps its local server's CA in the first and each profile's folders in
// the second, both in the state home.
constexpr const char* kRunState = "velmarot-run";
constexpr const char* kProfiles = "velmarot-profiles";
// The account's record of layouts, in the state folder of the user database's home.
constexpr const char* kLayoutRecord = "velmarot-layouts";

// What an instance started with `env` keeps its things in.
void add_layout(const EnvLookup& env, std::vector<fs::path>& out) {
  const XdgKnownFolders xdg(env);
  if (const auto bases = user_base_folders(xdg)) {
    out.push_back(bases->data_home / core::kOrganisation);
    out.push_back(bases->config_home / core::kOrganisation);
    for (std::string_view application : core::kApplicationFolders) {
      if (auto folders = core::project_folders(bases, application)) {
        out.push_back(std::move(folders->data));
        out.push_back(std::move(folders->config));
      }
    }
  }
  out.push_back(default_protection_key_dir(env));
  if (auto instance = default_instance_dir(env)) out.push_back(std::move(*instance));
  if (auto state = xdg.user_state_home()) {
    out.push_back(*state / kRunState);
    out.push_back(*state / kProfiles);
  }
}

// The environment scripts/run.sh starts profile `profile` with, in the state home `state`.
EnvLookup profile_environment(const fs::path& state, const fs::path& profile) {
  return environment_of({{"XDG_DATA_HOME", (profile / "data").string()},
                         {"XDG_CONFIG_HOME", (profile / "config").string()},
                         {"XDG_RUNTIME_DIR", (profile / "runtime").string()},
                         {"XDG_STATE_HOME", state.string()}});
}

}  // namespace

AccountFolders this_account(const EnvLookup& env) {
  AccountFolders account;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') {
    account.homes.emplace_back(pw->pw_dir);
  }
  if (auto home = env("HOME"); home && home->starts_with('/')) {
    if (std::ranges::find(account.homes, fs::path(*home)) == account.homes.end()) {
      account.homes.emplace_back(*home);
    }
  }
  account.runtime_dir = fs::path("/run/user") / std::to_string(::getuid());
  if (!account.homes.empty()) {
    account.layout_record = account.homes.front() / ".local" / "state" / kLayoutRecord;
  }
  return account;
}

std::vector<fs::path> program_folders_on_account(const EnvLookup& env,
                                                 const AccountFolders& account,
                                                 std::span<const Layout> recorded) {
  std::vector<EnvLookup> layouts{env};
  for (const auto& layout : recorded) layouts.push_back(environment_of(layout));
  for (const auto& home : account.homes) {
    layouts.push_back(environment_of({{"HOME", home.string()}}));
    layouts.push_back(environment_of(
        {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", account.runtime_dir.string()}}));
  }
  std::vector<fs::path> states;
  for (const auto& layout : layouts) {
    if (auto state = XdgKnownFolders(layout).user_state_home()) states.push_back(std::move(*state));
  }
  for (const auto& state : states) {
    std::error_code ec;
    for (fs::directory_iterator it(state / kProfiles, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code kind;
      if (it->is_directory(kind)) layouts.push_back(profile_environment(state, it->path()));
    }
  }
  std::vector<fs::path> folders;
  for (const auto& layout : layouts) add_layout(layout, folders);
  if (!account.layout_record.empty()) folders.push_back(account.layout_record);
  std::ranges::sort(folders);
  const auto [first, last] = std::ranges::unique(folders);
  folders.erase(first, last);
  return folders;
}

std::error_code record_program_layout(const EnvLookup& env, const AccountFolders& account) {
  if (account.layout_record.empty())
    return std::make_error_code(std::errc::no_such_file_or_directory);
  return record_layout(account.layout_record, layout_of(env), [](const Layout& layout) {
    const auto bases = user_base_folders(XdgKnownFolders(environment_of(layout)));
    std::error_code ec;
    return bases && (fs::exists(bases->data_home / core::kOrganisation, ec) ||
                     fs::exists(bases->config_home / core::kOrganisation, ec));
  });
}

ProgramFolders::ProgramFolders(const EnvLookup& env, AccountFolders account)
    : own_(layout_of(env)), account_(std::move(account)), record_(account_.layout_record) {}

std::vector<fs::path> ProgramFolders::now() {
  return program_folders_on_account(environment_of(own_), account_, record_.layouts());
}

}  // namespace hv::platform
