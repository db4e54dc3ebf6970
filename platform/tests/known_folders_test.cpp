/*
 * Checks how base folders are derived from environment variables and how they lead to the
 * program's own folders. The variables come from a map through an injected lookup, so the process
 * environment is neither read nor changed by the lookup. The folders object answers for data,
 * config and state one by one; user_base_folders then joins data and config, and gives nothing
 * when either is unknown.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/fake/fake_known_folders.hpp"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

// The lambda owns the map, so the lookup stays valid after the caller's variables are gone. A name
// missing from the map gives nullopt, while one set to "" gives an empty string, which lets the
// cases tell unset from empty.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(PlatformXdgKnownFolders, VariablesThenHomeFallbacks) {
  using Opt = std::optional<fs::path>;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    Opt data;
    Opt config;
    Opt state;
  } cases[] = {
      {"all set",
       {{"XDG_DATA_HOME", "/x/data"},
        {"XDG_CONFIG_HOME", "/x/conf"},
        {"XDG_STATE_HOME", "/x/state"},
        {"HOME", "/h"}},
       "/x/data",
       "/x/conf",
       "/x/state"},
      {"home only",
       {{"HOME", "/home/u"}},
       "/home/u/.local/share",
       "/home/u/.config",
       "/home/u/.local/state"},
      // Empty and relative values are ignored as the XDG rules say.
      {"empty and relative",
       {{"XDG_DATA_HOME", ""},
        {"XDG_CONFIG_HOME", "rel/conf"},
        {"XDG_STATE_HOME", "rel/state"},
        {"HOME", "/h"}},
       "/h/.local/share",
       "/h/.config",
       "/h/.local/state"},
      {"one set, no home", {{"XDG_DATA_HOME", "/x/data"}}, "/x/data", std::nullopt, std::nullopt},
      {"relative home", {{"HOME", "home"}}, std::nullopt, std::nullopt, std::nullopt},
      {"nothing", {}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XdgKnownFolders folders(env_of(c.env));
    EXPECT_EQ(folders.user_data_home(), c.data);
    EXPECT_EQ(folders.user_config_home(), c.config);
    EXPECT_EQ(folders.user_state_home(), c.state);
    auto bases = user_base_folders(folders);
    // State plays no part here. In "one set, no home" the data folder is known but config is not,
    // so there are no bases at all. ASSERT stops a mismatch before the expected values are
    // dereferenced below.
    ASSERT_EQ(bases.has_value(), c.data && c.config);
    if (bases) {
      EXPECT_EQ(bases->data_home, *c.data);
      EXPECT_EQ(bases->config_home, *c.config);
    }
  }
}

TEST(PlatformXdgKnownFolders, ProgramFoldersUnderTheBases) {
  XdgKnownFolders folders(env_of({{"HOME", "/home/u"}}));
  auto project = core::project_folders(user_base_folders(folders), "Velmarot");
  ASSERT_TRUE(project.has_value());
  // The base /home/u/.local/share gains the halvernis folder, the program's name and a last part,
  // which is data here and config for the other base.
  EXPECT_EQ(project->data, fs::path("/home/u/.local/share/halvernis/Velmarot/data"));
  EXPECT_EQ(project->config, fs::path("/home/u/.config/halvernis/Velmarot/config"));
}

TEST(PlatformFakeKnownFolders, EitherUnknownMeansNoFolders) {
  EXPECT_FALSE(user_base_folders(FakeKnownFolders{}).has_value());
  EXPECT_FALSE(user_base_folders(FakeKnownFolders("/d", std::nullopt)).has_value());
  EXPECT_FALSE(user_base_folders(FakeKnownFolders(std::nullopt, "/c")).has_value());
  auto both = user_base_folders(FakeKnownFolders("/d", "/c"));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->data_home, fs::path("/d"));
  // Without folders start-up stops with the fixed configuration error.
  auto paths = core::resolve_app_paths(core::AppKind::Velmarot,
                                       user_base_folders(FakeKnownFolders("/d", std::nullopt)));
  ASSERT_FALSE(paths.has_value());
  // Compares the whole displayed text, category prefix included, so any rewording of the message
  // must be made here too.
  EXPECT_EQ(paths.error().display(), "config: Uygulama veri dizini belirlenemedi");
}

}  // namespace
}  // namespace hv::platform
