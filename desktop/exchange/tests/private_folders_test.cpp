#include "desktop/exchange/private_folders.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/file_io.hpp"
#include "desktop/exchange/safe_files.hpp"
#include "platform/program_folders.hpp"
#include "testing/other_account.hpp"
#include "testing/temp_dir.hpp"

namespace hv::desktop {
namespace {

namespace fs = std::filesystem;
using core::test_support::TempDir;

constexpr const char* kRefused = "Erişim izni yok.";
using core::test_support::write_file;

// The program's folders and a shared one beside them, with links from the shared one
// into them: `own` (named directly) and `real`, which the program names through `alias`.
struct Folders {
  Folders() {
    write_file(dir / "own" / "keys" / "user.key", "key");
    write_file(dir / "real" / "data" / "device-identity.json", "secret");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    write_file(dir / "shared" / "a.txt", "a");
    fs::create_directory_symlink(dir / "own", dir / "shared" / "to-own");
  }
  std::string at(const fs::path& relative) const { return (dir.path() / relative).string(); }

  TempDir dir;
  const std::vector<fs::path> private_paths{dir / "own", dir / "alias"};
};

// The test's working folder, for as long as it lives.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& folder) : before_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~WorkingFolder() { fs::current_path(before_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path before_;
};

TEST(PrivateFolders, KnowsAFolderHoweverItWasReached) {
  const Folders f;
  const WorkingFolder cwd(f.dir / "own");
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {f.at("own"), true},
      {f.at("own/keys"), true},
      {f.at("real/data"), true},
      {f.at("alias/data"), true},
      {f.at("shared/to-own/keys"), true},
      {"/proc/self/root" + f.at("own/keys"), true},
      {"/proc/" + pid + "/root" + f.at("real"), true},
      {"/proc/self/cwd/keys", true},
      {"/proc/thread-self/cwd", true},
      {f.at("shared/../own/keys"), true},
      {"/" + f.at("own") + "//keys/", true},
      {f.at("shared"), false},
      {f.dir.path().string(), false},
      {"/proc/self/root", false},
      {"/", false},
  };
  const PrivateFolders own(f.private_paths);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    core::UniqueFd folder(::open(c.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    EXPECT_EQ(own.hold(folder.get()), c.inside);
  }
  // Missing private folders leave every other folder free.
  core::UniqueFd shared(::open(f.at("shared").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(PrivateFolders(std::vector<fs::path>{f.dir / "none"}).hold(shared.get()));
}

TEST(PrivateFolders, APeerReachesNoPrivateFolderByAnySpelling) {
  const Folders f;
  const WorkingFolder cwd(f.dir / "own");
  const std::string pid = std::to_string(::getpid());
  core::UniqueFd key(::open(f.at("own/keys/user.key").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(key);
  struct Case {
    std::string path;
    PathKind kind;
    std::optional<std::string> refusal;  // none: opened
  } cases[] = {
      {f.at("shared"), PathKind::Folder, std::nullopt},
      {f.at("shared/a.txt"), PathKind::File, std::nullopt},
      {f.dir.path().string(), PathKind::Folder, std::nullopt},
      {f.at("own"), PathKind::Folder, kRefused},
      {f.at("own/"), PathKind::Folder, kRefused},
      {f.at("own/keys"), PathKind::Folder, kRefused},
      {f.at("own/keys/user.key"), PathKind::File, kRefused},
      {f.at("real/data"), PathKind::Folder, kRefused},
      {f.at("real/data/device-identity.json"), PathKind::File, kRefused},
      {f.at("alias/data/device-identity.json"), PathKind::File, kRefused},
      {f.at("shared/to-own"), PathKind::Folder, kRefused},
      {f.at("shared/to-own/keys/user.key"), PathKind::File, kRefused},
      {f.at("shared/../own/keys/user.key"), PathKind::File, kRefused},
      {f.at("shared/./a.txt"), PathKind::File, kRefused},
      {"/" + f.at("own/keys"), PathKind::Folder, kRefused},
      {f.at("own//keys/user.key"), PathKind::File, kRefused},
      {"/proc/self/root" + f.at("own/keys"), PathKind::Folder, kRefused},
      {"/proc/self/root" + f.at("own/keys/user.key"), PathKind::File, kRefused},
      {"/proc/" + pid + "/root" + f.at("real/data"), PathKind::Folder, kRefused},
      {"/proc/" + pid + "/cwd/keys/user.key", PathKind::File, kRefused},
      {"/proc/self/cwd/keys", PathKind::Folder, kRefused},
      {"/proc/" + pid + "/fd/" + std::to_string(key.get()), PathKind::File, kRefused},
      {"keys/user.key", PathKind::File, kRefused},
  };
  const ProgramFolderSource own =
      [folders = std::make_shared<const PrivateFolders>(f.private_paths)] { return folders; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_peer_path(c.path, c.kind, own);
    if (c.refusal) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text, *c.refusal);
    } else {
      EXPECT_TRUE(opened) << opened.error().text;
    }
  }
}

struct Reach {
  fs::path path;
  PathKind kind;
  bool reached;
};

// Each case asked for as a peer's request, with the private folders `at_request` gives then.
void expect_reach(std::span<const Reach> cases, const ProgramFolderSource& at_request) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_peer_path(c.path.string(), c.kind, at_request);
    EXPECT_EQ(opened.has_value(), c.reached);
    if (!c.reached && !opened) {
      EXPECT_EQ(opened.error().text, kRefused);
    }
  }
}

// The program's logs kept on another disk through a link, and a settings file that is a
// link to a file elsewhere: what the program writes and reads there is its own, however a
// peer names it. A path spelled below a private folder is refused before anything is
// opened, even where nothing stands.
TEST(PrivateFolders, WhatALinkInsideLeadsToIsPrivate) {
  TempDir dir;
  write_file(dir / "own" / "keys" / "user.key", "key");
  write_file(dir / "disk" / "logs" / "security.log", "log");
  fs::create_directory_symlink(dir / "disk" / "logs", dir / "own" / "logs");
  write_file(dir / "shared" / "app.toml", "conf");
  fs::create_symlink(dir / "shared" / "app.toml", dir / "own" / "app.toml");
  write_file(dir / "shared" / "a.txt", "a");
  write_file(dir / "disk" / "other" / "b.txt", "b");
  const std::vector<fs::path> private_paths{dir / "own"};
  const auto folders = std::make_shared<const PrivateFolders>(private_paths);
  const Reach cases[] = {
      {dir / "shared", PathKind::Folder, true},
      {dir / "shared" / "a.txt", PathKind::File, true},
      {dir / "disk", PathKind::Folder, true},
      {dir / "disk" / "other" / "b.txt", PathKind::File, true},
      {dir / "disk" / "logs", PathKind::Folder, false},
      {dir / "disk" / "logs" / "security.log", PathKind::File, false},
      {dir / "shared" / "app.toml", PathKind::File, false},
      {dir / "own" / "missing" / "x.txt", PathKind::File, false},
      {dir / "own" / "missing", PathKind::Folder, false},
  };
  expect_reach(cases, [&] { return folders; });
}

// A host's private folders as it has them: the list of one home's layout, made again only
// when something in it changed, and what that list covers, asked for at each request.
struct HostFolders {
  explicit HostFolders(const fs::path& home)
      : list(platform::environment_of({{"HOME", home.string()}}),
             {.homes = {home},
              .runtime_dir = home / "run",
              .layout_records = {{home / "record", home, false}}}),
        at_request(private_folders_from([this] { return list.now(); })) {}
  platform::ProgramFolders list;
  ProgramFolderSource at_request;
};

// The host's logs moved to another disk while it runs, through a link made in its data
// folder: they are private from the next request on.
TEST(PrivateFolders, ALinkMadeInsideWhileAHostRunsIsPrivateFromTheNextRequest) {
  TempDir dir;
  const fs::path data = dir / "home" / ".local" / "share" / "halvernis";
  write_file(data / "device-identity.json", "secret");
  write_file(dir / "disk" / "logs" / "security.log", "log");
  HostFolders host(dir / "home");
  const Reach before[] = {{dir / "disk" / "logs" / "security.log", PathKind::File, true}};
  expect_reach(before, host.at_request);
  fs::create_directory_symlink(dir / "disk" / "logs", data / "logs");
  const Reach after[] = {{dir / "disk" / "logs" / "security.log", PathKind::File, false},
                         {dir / "disk" / "logs", PathKind::Folder, false}};
  expect_reach(after, host.at_request);
}

// A running host's home: its data and configuration folders as a copy started with that home
// has them, and `disk`, a folder outside where links in them may lead.
struct HostHome {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path data = home / ".local" / "share" / "halvernis" / "Velmarot" / "data";
  fs::path config = home / ".config" / "halvernis" / "Velmarot" / "config";
  fs::path disk = dir / "disk";

  // The settings file a link to `target`.
  void link_settings(const fs::path& target) const {
    fs::create_directories(config);
    fs::create_symlink(target, config / "app.toml");
  }
};

// The settings file kept among the dotfiles, through a link.
void settings_in_dotfiles(const HostHome& h) {
  write_file(h.disk / "dotfiles" / "app.toml", "old");
  h.link_settings(h.disk / "dotfiles" / "app.toml");
}

// A file saved as editors and `sed -i` save it: written beside it, then renamed over it.
void save_anew(const fs::path& file, std::string_view text) {
  write_file(file.string() + ".new", text);
  fs::rename(file.string() + ".new", file);
}

// A link pointed elsewhere in one step, as `ln -sfT` without a moment of absence does.
void retarget(const fs::path& link, const fs::path& target) {
  fs::create_symlink(target, link.string() + ".new");
  fs::rename(link.string() + ".new", link);
}

// What a link in a private folder leads to, changed while a host runs, mostly with nothing
// made or removed directly inside a private folder: from the next request on, what the
// links lead to then is private, and what they no longer lead to is not.
TEST(PrivateFolders, WhatALinkLeadsToIsPrivateAsItStandsAtEachRequest) {
  struct Case {
    const char* what;
    std::function<void(const HostHome&)> before;  // as the host's first request finds it
    std::function<void(const HostHome&)> change;  // while the host runs
    std::vector<Reach> after;                     // below `disk`
    // Done after a request that follows `change`, before `after` is asked for.
    std::function<void(const HostHome&)> then = [](const HostHome&) {};
  } cases[] = {
      {"a linked settings file saved anew by an editor",
       settings_in_dotfiles,
       [](const HostHome& h) { save_anew(h.disk / "dotfiles" / "app.toml", "new"); },
       {{"dotfiles/app.toml", PathKind::File, false}}},
      {"the logs link's folder made after the link",
       [](const HostHome& h) {
         fs::create_directories(h.data);
         fs::create_directory_symlink(h.disk / "logs", h.data / "logs");
       },
       [](const HostHome& h) { write_file(h.disk / "logs" / "security.log", "log"); },
       {{"logs/security.log", PathKind::File, false}, {"logs", PathKind::Folder, false}}},
      {"the logs link's folder replaced",
       [](const HostHome& h) {
         write_file(h.disk / "logs" / "old.log", "old");
         fs::create_directories(h.data);
         fs::create_directory_symlink(h.disk / "logs", h.data / "logs");
       },
       [](const HostHome& h) {
         fs::rename(h.disk / "logs", h.disk / "logs-before");
         write_file(h.disk / "logs" / "security.log", "log");
       },
       {{"logs/security.log", PathKind::File, false},
        {"logs-before/old.log", PathKind::File, true}}},
      {"the logs link pointed at another folder",
       [](const HostHome& h) {
         write_file(h.disk / "logs" / "old.log", "old");
         fs::create_directories(h.data);
         fs::create_directory_symlink(h.disk / "logs", h.data / "logs");
       },
       [](const HostHome& h) {
         write_file(h.disk / "logs-2" / "security.log", "log");
         retarget(h.data / "logs", h.disk / "logs-2");
       },
       {{"logs-2/security.log", PathKind::File, false}, {"logs/old.log", PathKind::File, true}}},
      {"a linked configuration folder whose link on the way moves to another generation",
       [](const HostHome& h) {
         write_file(h.disk / "gen-1" / "config" / "app.toml", "1");
         fs::create_directory_symlink(h.disk / "gen-1", h.disk / "current");
         fs::create_directories(h.config.parent_path());
         fs::create_directory_symlink(h.disk / "current" / "config", h.config);
       },
       [](const HostHome& h) {
         write_file(h.disk / "gen-2" / "config" / "app.toml", "2");
         write_file(h.disk / "logs" / "security.log", "log");
         fs::create_directory_symlink(h.disk / "logs", h.disk / "gen-2" / "config" / "logs");
         retarget(h.disk / "current", h.disk / "gen-2");
       },
       {{"gen-2/config/app.toml", PathKind::File, false},
        {"logs/security.log", PathKind::File, false},
        {"gen-1/config/app.toml", PathKind::File, true}}},
      {"the data folder made with its logs linked where nothing stood above it",
       [](const HostHome& h) { fs::create_directories(h.data.parent_path().parent_path()); },
       [](const HostHome& h) {
         write_file(h.disk / "logs" / "security.log", "log");
         fs::create_directories(h.data);
         fs::create_directory_symlink(h.disk / "logs", h.data / "logs");
       },
       {{"logs/security.log", PathKind::File, false}}},
      {"the linked settings file made after its link",
       [](const HostHome& h) {
         fs::create_directories(h.disk / "dotfiles");
         h.link_settings(h.disk / "dotfiles" / "app.toml");
       },
       [](const HostHome& h) { write_file(h.disk / "dotfiles" / "app.toml", "new"); },
       {{"dotfiles/app.toml", PathKind::File, false}}},
      {"the settings link removed",
       settings_in_dotfiles,
       [](const HostHome& h) { fs::remove(h.config / "app.toml"); },
       {{"dotfiles/app.toml", PathKind::File, true}}},
      {"the folder above the linked settings file's folder replaced",
       [](const HostHome& h) {
         write_file(h.disk / "home" / "dotfiles" / "app.toml", "old");
         h.link_settings(h.disk / "home" / "dotfiles" / "app.toml");
       },
       [](const HostHome& h) {
         fs::rename(h.disk / "home", h.disk / "home-before");
         write_file(h.disk / "home" / "dotfiles" / "app.toml", "new");
       },
       {{"home/dotfiles/app.toml", PathKind::File, false},
        {"home-before/dotfiles/app.toml", PathKind::File, true}}},
      {"the linked settings file's folder replaced by a link to another",
       settings_in_dotfiles,
       [](const HostHome& h) {
         write_file(h.disk / "dotfiles-2" / "app.toml", "new");
         fs::rename(h.disk / "dotfiles", h.disk / "dotfiles-before");
         fs::create_directory_symlink(h.disk / "dotfiles-2", h.disk / "dotfiles");
       },
       {{"dotfiles-2/app.toml", PathKind::File, false},
        {"dotfiles-before/app.toml", PathKind::File, true}}},
      {"a settings link through /proc, its file saved anew",
       [](const HostHome& h) {
         write_file(h.disk / "dotfiles" / "app.toml", "old");
         h.link_settings("/proc/self/root" + (h.disk / "dotfiles" / "app.toml").string());
       },
       [](const HostHome& h) { save_anew(h.disk / "dotfiles" / "app.toml", "new"); },
       {{"dotfiles/app.toml", PathKind::File, false}}},
      {"a linked data folder whose folder is made after the link",
       [](const HostHome& h) {
         fs::create_directories(h.data.parent_path());
         fs::create_directory_symlink(h.disk / "data", h.data);
       },
       [](const HostHome& h) { write_file(h.disk / "data" / "device-identity.json", "secret"); },
       {{"data/device-identity.json", PathKind::File, false}}},
      {"the data folder moved away and replaced by a link to it",
       [](const HostHome& h) { write_file(h.data / "device-identity.json", "secret"); },
       [](const HostHome& h) {
         fs::create_directories(h.disk);
         fs::rename(h.data, h.disk / "data");
         fs::create_directory_symlink(h.disk / "data", h.data);
       },
       {{"data/device-identity.json", PathKind::File, false}}},
      {"the data folder moved away, then replaced by a link to it",
       [](const HostHome& h) { write_file(h.data / "device-identity.json", "secret"); },
       [](const HostHome& h) {
         fs::create_directories(h.disk);
         fs::rename(h.data, h.disk / "data");
       },
       {{"data/device-identity.json", PathKind::File, false}},
       [](const HostHome& h) { fs::create_directory_symlink(h.disk / "data", h.data); }},
      {"the data folder removed, then made again with its logs linked",
       [](const HostHome& h) { write_file(h.data / "device-identity.json", "secret"); },
       [](const HostHome& h) { fs::remove_all(h.data); },
       {{"logs/security.log", PathKind::File, false}},
       [](const HostHome& h) {
         write_file(h.disk / "logs" / "security.log", "log");
         fs::create_directories(h.data);
         fs::create_directory_symlink(h.disk / "logs", h.data / "logs");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HostHome h;
    write_file(h.disk / "free" / "a.txt", "a");
    c.before(h);
    HostFolders host(h.home);
    const Reach first[] = {{h.disk / "free" / "a.txt", PathKind::File, true}};
    expect_reach(first, host.at_request);
    c.change(h);
    expect_reach(first, host.at_request);
    c.then(h);
    c.after.push_back({"free/a.txt", PathKind::File, true});
    for (auto& reach : c.after) reach.path = h.disk / reach.path;
    expect_reach(c.after, host.at_request);
  }
}

// Whether this process holds `path` open.
bool held_open(const fs::path& path) {
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

// What a peer asks for is opened first and compared with where the links stand after that:
// a change made exactly between the opening and the look (here, when the host's private
// folders are asked for, with what was asked for already open) is seen.
TEST(PrivateFolders, APeerPathIsJudgedByWhereTheLinksStandAfterItIsOpened) {
  const auto logs_link = [](const HostHome& h) {
    write_file(h.disk / "logs" / "security.log", "log");
    fs::create_directories(h.data);
    fs::create_directory_symlink(h.disk / "logs", h.data / "logs");
  };
  struct Case {
    const char* what;
    std::function<void(const HostHome&)> before;
    Reach asked;  // below `disk`
    std::function<void(const HostHome&)> change;
    std::string refusal;
  } cases[] = {
      {"the settings link pointed at the file asked for",
       settings_in_dotfiles,
       {"other.toml", PathKind::File, false},
       [](const HostHome& h) { retarget(h.config / "app.toml", h.disk / "other.toml"); },
       kRefused},
      {"the linked settings file, saved anew",
       settings_in_dotfiles,
       {"dotfiles/app.toml", PathKind::File, false},
       [](const HostHome& h) { save_anew(h.disk / "dotfiles" / "app.toml", "new"); },
       kRefused},
      {"the logs link pointed at the folder asked for (a listing, an upload)",
       logs_link,
       {"other", PathKind::Folder, false},
       [](const HostHome& h) { retarget(h.data / "logs", h.disk / "other"); },
       kRefused},
      {"the linked logs folder, replaced by a new one",
       logs_link,
       {"logs/security.log", PathKind::File, false},
       [](const HostHome& h) {
         fs::rename(h.disk / "logs", h.disk / "logs-before");
         write_file(h.disk / "logs" / "security.log", "new");
       },
       kRefused},
      {"the logs link pointed at the folder of the file asked for",
       logs_link,
       {"other/a.txt", PathKind::File, false},
       [](const HostHome& h) { retarget(h.data / "logs", h.disk / "other"); },
       kRefused},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HostHome h;
    write_file(h.disk / "other.toml", "other");
    write_file(h.disk / "other" / "a.txt", "a");
    c.before(h);
    HostFolders host(h.home);
    c.asked.path = h.disk / c.asked.path;
    bool changed = false;
    bool opened_first = false;
    const ProgramFolderSource changing_when_asked = [&] {
      if (!std::exchange(changed, true)) {
        opened_first = held_open(c.asked.path);
        c.change(h);
      }
      return host.at_request();
    };
    auto opened = open_peer_path(c.asked.path.string(), c.asked.kind, changing_when_asked);
    EXPECT_TRUE(opened_first);
    EXPECT_FALSE(opened);
    if (!opened) {
      EXPECT_EQ(opened.error().text, c.refusal);
    }
    // Asked for again, it is refused by the look alone.
    const Reach again[] = {c.asked};
    expect_reach(again, host.at_request);
  }
}

// A folder on the way to a private one that the user may pass but not read (a parent 0711 of
// another account's) cannot be watched: the private folder is then looked up at each request,
// and only it and where its links lead are private, not everything inside the unreadable
// folder. Its user is another account, for which a child process runs the check.
TEST(PrivateFolders, AFolderPassedButNotReadOnTheWayLeavesWhatIsBesideItReachable) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs a child process as another account, which needs root";
  constexpr uid_t kOther = 65534;
  const TempDir dir;
  const fs::path gate = dir / "gate";
  const fs::path home = gate / "home";
  write_file(home / "conf" / "keep.txt", "kept");
  write_file(home / "settings.toml", "secret");
  fs::create_symlink(home / "settings.toml", home / "conf" / "app.toml");
  write_file(home / "shared" / "a.txt", "a");
  for (const auto& path :
       {home, home / "conf", home / "conf" / "keep.txt", home / "conf" / "app.toml",
        home / "settings.toml", home / "shared", home / "shared" / "a.txt"}) {
    ASSERT_TRUE(hv::testing::change_owner(path, kOther, kOther)) << path;
  }
  const hv::testing::GivenAway given({home, home / "conf", home / "conf" / "keep.txt",
                                      home / "conf" / "app.toml", home / "settings.toml",
                                      home / "shared", home / "shared" / "a.txt"});
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(gate, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  // The child's answers, one bit each, in `cases` order; 0x80 when it cannot be the other
  // account or reach the folders at all.
  struct Case {
    fs::path path;
    PathKind kind;
    bool refused;
  };
  const Case cases[] = {
      {home / "shared", PathKind::Folder, false},
      {home / "shared" / "a.txt", PathKind::File, false},
      {home, PathKind::Folder, false},
      {home / "conf", PathKind::Folder, true},
      {home / "settings.toml", PathKind::File, true},
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
        ::setresuid(kOther, kOther, kOther) != 0 || ::access(home.c_str(), X_OK) != 0) {
      ::_exit(0x80);
    }
    const auto folders =
        std::make_shared<const PrivateFolders>(std::vector<fs::path>{home / "conf"});
    const ProgramFolderSource source = [folders] { return folders; };
    int wrong = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto opened = open_peer_path(cases[i].path.string(), cases[i].kind, source);
      const bool refused = !opened && opened.error().text == kRefused;
      if (refused != cases[i].refused || (!opened && !refused)) wrong |= 1 << i;
    }
    ::_exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 0x80)
    GTEST_SKIP() << "the other account cannot reach the test's folder";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(WEXITSTATUS(status) & (1 << i), 0)
        << cases[i].path << (cases[i].refused ? " was not refused" : " was refused");
  }
}

// A folder mounted over the host's `transfers` while it runs (a bind mount, in a mount
// namespace of the test's own): from the next request on, it is private by its own path and
// by the program's.
TEST(PrivateFolders, AFolderMountedInsideIsPrivateByEitherPath) {
  TempDir dir;
  const fs::path transfers = dir / "home" / ".local" / "share" / "halvernis" / "transfers";
  write_file(transfers / "under.txt", "under");
  write_file(dir / "disk" / "mounted" / "f.txt", "f");
  write_file(dir / "disk" / "other" / "g.txt", "g");
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of its own here";
  }
  HostFolders host(dir / "home");
  const Reach before[] = {{dir / "disk" / "mounted" / "f.txt", PathKind::File, true}};
  expect_reach(before, host.at_request);
  ASSERT_EQ(
      ::mount((dir / "disk" / "mounted").c_str(), transfers.c_str(), nullptr, MS_BIND, nullptr), 0);
  const Reach cases[] = {
      {dir / "disk" / "other" / "g.txt", PathKind::File, true},
      {dir / "disk" / "mounted", PathKind::Folder, false},
      {dir / "disk" / "mounted" / "f.txt", PathKind::File, false},
      {transfers, PathKind::Folder, false},
      {transfers / "f.txt", PathKind::File, false},
  };
  expect_reach(cases, host.at_request);
  // The mount is taken in once: the list is reused again after it.
  const auto seen = host.list.now();
  EXPECT_EQ(host.list.now(), seen);
  EXPECT_EQ(::umount2(transfers.c_str(), MNT_DETACH), 0);
}

}  // namespace
}  // namespace hv::desktop
