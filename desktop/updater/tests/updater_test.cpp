// The updater service and the update commands against a loopback HTTPS server, with
// a program file in a temporary folder standing for the running program.
#include "desktop/updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "desktop/commands/dispatcher.hpp"
#include "desktop/updater/update_commands.hpp"
#include "shell/bridge.hpp"
#include "testing/bridge_client.hpp"
#include "testing/eventually.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_app.hpp"
#include "testing/update_manifest.hpp"
#include "testing/update_server.hpp"

namespace hv::desktop {
namespace {

using core::test_support::read_file;
using core::test_support::TempDir;
using core::test_support::write_file;
using update::PackageKind;
using update::UpdateManifest;
using update::UpdatePackage;
using update::testing::ManifestSigner;
using update::testing::marker_script;
using update::testing::sha256_hex;
using update::testing::UpdateFileServer;
using update::testing::wait_for_marker;

// TestApp's program version is 2.3.4.
constexpr const char* kNewer = "2.4.0";

// Gives each test its own signer, loopback server, temporary folder and updater host. A test
// builds its world with `make_installed`, `serve` and `publish`, then calls `app` to get a state
// that points at the published manifest. The host callbacks capture this fixture, so they see its
// current folder and counter.
class Updater : public ::testing::Test {
 protected:
  // `quit` only counts, so a test can tell whether the updater asked the program to end without
  // ending the test process. The zero pause keeps the tests from sleeping. The known text in the
  // program file lets later checks prove that it was left alone.
  Updater() {
    host_.program_file = [this] { return std::optional<std::filesystem::path>(program()); };
    host_.quit = [this] { ++quits_; };
    host_.quit_pause = std::chrono::milliseconds(0);
    write_file(program(), "the running program");
  }

  std::filesystem::path program() const { return dir_ / "bin" / "velmarot"; }
  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path marker() const { return dir_ / "marker"; }

  // Puts an executable `uninstall` beside the program, which is what `is_installed_copy` looks
  // for. Without this call the same host counts as a portable copy and the updater asks for an Exe
  // package.
  void make_installed() {
    write_file(dir_ / "bin" / "uninstall", "#!/bin/sh\n");
    std::filesystem::permissions(dir_ / "bin" / "uninstall", std::filesystem::perms::owner_all);
  }

  // The digest is taken from `body` now. A later `put` on the same path therefore leaves the
  // returned package with a digest that no longer fits, which the tampered case relies on. The
  // package reaches the updater only once it is handed to `publish`.
  UpdatePackage serve(const std::string& path, const std::string& body, PackageKind kind,
                      const std::string& version = kNewer) {
    server_.put(path, body);
    return {"linux", version, kind, server_.url(path), sha256_hex(body)};
  }
  // Signs the manifest and puts it at the one fixed path, so a second call replaces the first and
  // a test can move on to another version. The packages keep the order given.
  void publish(std::vector<UpdatePackage> packages, const std::string& app = "velmarot") {
    UpdateManifest m;
    m.schema = 1;
    m.app = app;
    m.packages = std::move(packages);
    m.notes = "yenilikler";
    m.published = "2026-12-01";
    server_.put("/manifest.json", signer_.document(m));
  }

  // A state whose [update] section is `manifest_url`, "stable" and the test key.
  testing::TestApp& app(std::string manifest_url = "", std::string key = "") {
    // An empty argument means the default, so a test that wants an unset address or key has to
    // pass blanks instead, which the updater trims away.
    if (manifest_url.empty()) manifest_url = server_.url("/manifest.json");
    if (key.empty()) key = signer_.public_hex();
    // `emplace` destroys the state of an earlier call first: references to it end here, and the
    // recorded events start again from none.
    app_.emplace(core::AppKind::Velmarot, nullptr, nullptr, data(), [&](AppStateInit& init) {
      init.config.update = {manifest_url, "stable", key};
    });
    return *app_;
  }

  // Reads the events of the current state, so `app` must have been called before.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& e : app_->events->events()) {
      if (e.name == kUpdateProgressEvent) out.push_back(e.payload);
    }
    return out;
  }

  ManifestSigner signer_;
  UpdateFileServer server_;
  TempDir dir_;
  UpdaterHost host_;
  std::atomic<int> quits_{0};
  // Declared last and so destroyed first, while the server, the folder and the host are still
  // there.
  std::optional<testing::TestApp> app_;
};

// An installed copy must take the Nsis package, start it without arguments and then quit once.
TEST_F(Updater, InstalledCopyFetchesTheInstallerWithProgressStartsItAndQuits) {
  make_installed();
  // The padding makes the package large; its exact length must come back as both `done` and
  // `total` in the last download event.
  const std::string installer = marker_script(marker(), "installer") + std::string(600'000, '#');
  // The portable package stands first on purpose: a choice by position instead of by kind would
  // fetch the wrong one.
  publish({serve("/portable", "program", PackageKind::Exe),
           serve("/setup", installer, PackageKind::Nsis)});
  auto& t = app();
  auto info = read_update_status(t.handle(), host_);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(
      core::write_json(to_json(*info)),
      R"({"available":true,"current":"2.3.4","latest":"2.4.0","notes":"yenilikler","published":"2026-12-01","installed":true})");

  ASSERT_TRUE(download_and_install_update(t.handle(), host_));
  auto ran = wait_for_marker(marker());
  ASSERT_TRUE(ran);
  EXPECT_NE(ran->find("installer args:\n"), std::string::npos) << *ran;
  EXPECT_EQ(quits_.load(), 1);
  const auto staged = data() / "updates" / "staging" / "Velmarot-Setup-2.4.0";
  EXPECT_EQ(read_file(staged), installer);
  const auto events = progress();
  // At least two events are certain: the download event with `done` equal to `total`, which the
  // pacer lets through whatever the spacing, and the restart event after it.
  ASSERT_GE(events.size(), 2u);
  const std::string size = std::to_string(installer.size());
  EXPECT_EQ(events[events.size() - 2],
            R"({"stage":"download","done":)" + size + R"(,"total":)" + size + "}");
  EXPECT_EQ(events.back(), R"({"stage":"restart","done":0,"total":0})");
  for (std::size_t i = 0; i + 1 < events.size(); ++i)
    EXPECT_TRUE(events[i].starts_with(R"({"stage":"download")")) << events[i];
}

// With no uninstaller beside it the copy is portable: the program file itself is swapped and the
// new one starts with `--relaunch`. Here the installer is listed first, the reverse of the test
// above.
TEST_F(Updater, PortableCopyIsReplacedByTheNewProgramFile) {
  const std::string next = marker_script(marker(), "portable");
  publish({serve("/setup", "installer", PackageKind::Nsis),
           serve("/portable", next, PackageKind::Exe)});
  auto& t = app();
  auto info = read_update_status(t.handle(), host_);
  ASSERT_TRUE(info) << info.error();
  EXPECT_FALSE(info->installed);

  ASSERT_TRUE(download_and_install_update(t.handle(), host_));
  auto ran = wait_for_marker(marker());
  ASSERT_TRUE(ran);
  EXPECT_NE(ran->find("portable args:--relaunch"), std::string::npos) << *ran;
  EXPECT_EQ(read_file(program()), next);
  struct stat st {};
  ASSERT_EQ(::stat(program().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the check also fails if the replaced
  // file carries one of those.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(quits_.load(), 1);
  // Neither the write probe nor the private staging folder may stay beside the program.
  EXPECT_FALSE(std::filesystem::exists(program().parent_path() / kWriteProbeName));
  EXPECT_FALSE(std::filesystem::exists(program().parent_path() / kPortableStagingName));
}

// Opening a directory for writing fails even for root, so this works where removing permission
// bits would not. The updater then has nothing to replace: it keeps the old program file and
// starts the new one from the data folder.
TEST_F(Updater, PortableCopyInAFolderItCannotWriteStartsTheNewFileFromTheDataFolder) {
  // A folder where the probe file would go makes the program's folder unwritable to it.
  std::filesystem::create_directory(program().parent_path() / kWriteProbeName);
  const std::string next = marker_script(marker(), "fallback");
  publish({serve("/portable", next, PackageKind::Exe)});
  auto& t = app();
  ASSERT_TRUE(download_and_install_update(t.handle(), host_));
  auto ran = wait_for_marker(marker());
  ASSERT_TRUE(ran);
  EXPECT_NE(ran->find("fallback args:--relaunch"), std::string::npos) << *ran;
  EXPECT_EQ(read_file(program()), "the running program");
  EXPECT_EQ(read_file(data() / "updates" / "Velmarot-Portable-2.4.0"), next);
  EXPECT_EQ(quits_.load(), 1);
}

// The digest fits, so download and check succeed, but the bytes are neither a binary nor a script
// and the system refuses to run them. The error joins the fixed text and the system's reason. No
// restart event and no quit may follow, since the old program has to go on running.
TEST_F(Updater, AFailedStartIsToldAndRestartIsNeverAnnounced) {
  make_installed();
  publish({serve("/setup", "no program at all", PackageKind::Nsis)});
  auto& t = app();
  auto r = download_and_install_update(t.handle(), host_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Yeni sürüm başlatılamadı: Exec format error");
  const auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().starts_with(R"({"stage":"download")")) << events.back();
  EXPECT_EQ(quits_.load(), 0);
  // The staged installer stays, because cleanup after a download concerns only the folder used for
  // replacing a portable program.
  EXPECT_TRUE(std::filesystem::exists(data() / "updates" / "staging" / "Velmarot-Setup-2.4.0"));
}

// Runs each refusal through the whole install call on a portable copy. The user's answer is one of
// two texts, while the precise reason goes to the security log.
TEST_F(Updater, RefusedInstallationsStartNothingAndLeaveNothing) {
  // Created before the first case so that it gathers the log of the whole loop; the checks after
  // the loop look at all cases together.
  testing_support::LogCapture log;
  struct Case {
    const char* name;
    std::function<void()> publish;
    const char* answer;
  } cases[] = {
      {"same version",
       [&] { publish({serve("/p", marker_script(marker(), "x"), PackageKind::Exe, "2.3.4")}); },
       "Zaten en son sürümü kullanıyorsunuz."},
      {"older version",
       [&] { publish({serve("/p", marker_script(marker(), "x"), PackageKind::Exe, "2.3.3")}); },
       "Zaten en son sürümü kullanıyorsunuz."},
      {"tampered package",
       [&] {
         // The order matters: `serve` takes the digest of the first body, then `put` swaps the
         // body under the same path, and the signed manifest still names the first digest.
         auto p = serve("/p", marker_script(marker(), "x"), PackageKind::Exe);
         server_.put("/p", marker_script(marker(), "evil"));
         publish({p});
       },
       "Güncelleme doğrulanamadı veya uygulanamadı."},
      {"manifest over the cap",
       [&] {
         // A valid manifest is published and then overwritten by one byte more than the limit.
         publish({serve("/p", marker_script(marker(), "x"), PackageKind::Exe)});
         server_.put("/manifest.json", std::string(update::kManifestLimit + 1, ' '));
       },
       "Güncelleme doğrulanamadı veya uygulanamadı."},
      {"only an installer for a portable copy",
       [&] { publish({serve("/p", marker_script(marker(), "x"), PackageKind::Nsis)}); },
       "Güncelleme doğrulanamadı veya uygulanamadı."},
      {"manifest for another application",
       [&] { publish({serve("/p", marker_script(marker(), "x"), PackageKind::Exe)}, "viewer"); },
       "Güncelleme doğrulanamadı veya uygulanamadı."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    // A fresh state for each case, so `progress` holds only this case's events.
    auto& t = app();
    auto r = download_and_install_update(t.handle(), host_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.answer);
    EXPECT_EQ(read_file(program()), "the running program");
    EXPECT_FALSE(std::filesystem::exists(program().parent_path() / kPortableStagingName));
    // A refusal after the transfer, such as the tampered package, may have sent download events;
    // one before it may have sent none. Both are fine as long as the last is not a restart.
    EXPECT_TRUE(progress().empty() || !progress().back().starts_with(R"({"stage":"restart")"));
    EXPECT_EQ(quits_.load(), 0);
  }
  std::string logged;
  for (const auto& e : log.events("security")) {
    if (const auto* error = e.find("error")) logged += error->text() + "\n";
  }
  EXPECT_NE(logged.find("paket hash uyuşmuyor"), std::string::npos) << logged;
  EXPECT_NE(logged.find("uygun paket yok"), std::string::npos) << logged;
  // Nothing was started: no marker appeared while the refusals ran.
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

// Two reasons to stop before any transfer: missing settings, and another update step that is
// already running.
TEST_F(Updater, UnconfiguredOrBusyUpdatesFetchNothing) {
  publish({serve("/p", "x", PackageKind::Exe)});
  // The request count is taken before the calls and compared after them, which shows that the
  // refusals came without asking the server.
  const std::size_t before = server_.requests();
  // One pair has a blank address and a good key, the other a good address and a blank key. Either
  // alone must switch the update off.
  for (auto [url, key] : {std::pair<std::string, std::string>{"  ", signer_.public_hex()},
                          {server_.url("/manifest.json"), " "}}) {
    auto& t = app(url, key);
    EXPECT_EQ(read_update_status(t.handle(), host_).error(), kUpdateNotConfigured);
    EXPECT_EQ(download_and_install_update(t.handle(), host_).error(), kUpdateNotConfigured);
    EXPECT_EQ(check_for_updates(t.handle(), host_).error(), kUpdateNotConfigured);
    EXPECT_EQ(download_and_verify_update(t.handle(), host_).error(), kUpdateNotConfigured);
  }
  EXPECT_EQ(server_.requests(), before);

  auto& t = app();
  // Takes the step as a running update would. The settings are valid here, so only the guard can
  // cause the refusals. The two check calls are left out because they take no guard.
  const UpdateStepGuard running(t.s().update);
  EXPECT_EQ(download_and_install_update(t.handle(), host_).error(), kUpdateBusy);
  EXPECT_EQ(download_and_verify_update(t.handle(), host_).error(), kUpdateBusy);
  EXPECT_EQ(apply_verified_update(t.handle(), host_, "/x").error(), kUpdateBusy);
}

// Walks the three commands in order: check, stage, apply. Along the way it shows which paths
// `apply_verified_update` turns down.
TEST_F(Updater, CommandsCheckStageAndApplyOnlyTheCheckedPackage) {
  make_installed();
  const std::string installer = marker_script(marker(), "staged");
  // The query must not reach the staged file's name: `/dl/setup.sh?v=2` lands as `setup.sh`.
  publish({serve("/dl/setup.sh?v=2", installer, PackageKind::Nsis)});
  auto& t = app();
  auto status = check_for_updates(t.handle(), host_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->update_available);
  EXPECT_EQ(status->detail, "2.3.4 → 2.4.0");

  // Only a package staged in this run is ever started.
  EXPECT_EQ(apply_verified_update(t.handle(), host_, program().string()).error(), kUpdateFailed);
  auto staged = download_and_verify_update(t.handle(), host_);
  ASSERT_TRUE(staged) << staged.error();
  const std::string path = staged->find("path")->text();
  EXPECT_EQ(path, (data() / "updates" / "staging" / "setup.sh").string());
  EXPECT_EQ(core::write_json(*staged), R"({"kind":"nsis","ok":true,"path":")" + path +
                                           R"(","verified":true,"version":"2.4.0"})");
  // The same bytes under another path are refused too: the path has to be the staged one, not
  // merely a file with a matching digest.
  write_file(dir_ / "elsewhere", installer);
  EXPECT_EQ(apply_verified_update(t.handle(), host_, (dir_ / "elsewhere").string()).error(),
            kUpdateFailed);

  // Blanks around the path are trimmed before it is compared.
  auto applied = apply_verified_update(t.handle(), host_, "  " + path + " ");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->kind, "linux-nsis");
  EXPECT_EQ(applied->args, std::vector<std::string>{"/S"});
  auto ran = wait_for_marker(marker());
  ASSERT_TRUE(ran);
  EXPECT_NE(ran->find("staged args:/S"), std::string::npos) << *ran;
  EXPECT_EQ(quits_.load(), 0) << "an installer started by the command leaves the program running";
  // Applied once: the staged package is spent.
  EXPECT_EQ(apply_verified_update(t.handle(), host_, path).error(), kUpdateFailed);
}

// Fetching a package (up to 512 MB) runs beside the synchronous commands: while the
// download stalls in the middle, a synchronous command of the same page still answers.
TEST_F(Updater, SynchronousCommandsAnswerWhileAPackageDownloads) {
  // The manifest comes from the fixture's server and the package from a second one, so the test
  // can stop the package's server while the rest goes on.
  make_installed();
  const std::string installer = marker_script(marker(), "slow");
  // Held in an optional so that `reset` can shut it down in the middle of the transfer.
  std::optional<UpdateFileServer> slow(std::in_place);
  slow->put_stalled("/slow.sh", installer, std::chrono::seconds(60));
  // Built by hand because `serve` would put the body on the fixture's server.
  publish({{"linux", kNewer, PackageKind::Nsis, slow->url("/slow.sh"), sha256_hex(installer)}});
  auto& t = app();
  auto commands = std::make_shared<shell::CommandRegistry>();
  register_commands(*commands, t.handle());
  const shell::EmbeddedFrontEnd no_pages{};
  auto bridge =
      shell::WebBridge::start({.front_end = &no_pages, .port = std::uint16_t{0}}, commands);
  ASSERT_TRUE(bridge) << bridge.error();
  shell::testing::BridgeClient client;
  auto page =
      client.open(**bridge, "/ipc?t=" + shell::testing::token_of((*bridge)->open_window("main")));
  // Only writes and does not wait for an answer, so two commands can be open on one page at once.
  auto call = [&](int id, std::string_view cmd) {
    page->write(boost::asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" +
                                    std::string(cmd) + R"("})"));
  };

  call(1, "download_and_verify_update");
  // Without this wait the status command could be answered before the download had begun, and the
  // test would prove nothing.
  ASSERT_TRUE(
      testing::eventually([&] { return slow->asked_for("/slow.sh"); }, std::chrono::seconds(20)));
  call(2, "get_client_status");
  auto answered = core::parse_json(shell::testing::read_text(*page));
  ASSERT_TRUE(answered);
  // The first answer to arrive must carry id 2, although id 1 was sent earlier.
  EXPECT_EQ(core::write_json(*answered->find("id")), "2") << "the status waited for the download";
  EXPECT_TRUE(answered->find("ok"));

  // The package's server goes away in the middle: the download fails and says so.
  slow.reset();
  EXPECT_EQ(shell::testing::read_text(*page),
            R"({"id":1,"err":")" + std::string(kUpdateFailed) + R"("})");
}

// Two packages that were staged properly and still must not start: one whose file was exchanged
// afterwards, and one that is older than the running program.
TEST_F(Updater, ApplyRefusesASwappedOrOlderPackage) {
  make_installed();
  publish({serve("/setup.sh", marker_script(marker(), "checked"), PackageKind::Nsis)});
  auto& t = app();
  auto staged = download_and_verify_update(t.handle(), host_);
  ASSERT_TRUE(staged) << staged.error();
  const std::filesystem::path path = staged->find("path")->text();
  // The rename puts a different executable file at the staged path. The path still matches, so the
  // refusal has to come from looking at the file itself.
  write_file(dir_ / "swap", marker_script(marker(), "swapped"));
  std::filesystem::permissions(dir_ / "swap", std::filesystem::perms::owner_all);
  std::filesystem::rename(dir_ / "swap", path);
  EXPECT_EQ(apply_verified_update(t.handle(), host_, path.string()).error(), kUpdateFailed);

  // A signed manifest of an older version stages, but never installs.
  publish({serve("/old.sh", marker_script(marker(), "old"), PackageKind::Nsis, "2.0.0")});
  auto old = download_and_verify_update(t.handle(), host_);
  ASSERT_TRUE(old) << old.error();
  // Staging does not compare versions, so 2.0.0 gets this far; applying compares it with 2.3.4 and
  // answers that the program is already up to date.
  EXPECT_EQ(apply_verified_update(t.handle(), host_, old->find("path")->text()).error(),
            kAlreadyLatest);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

// A relative name is looked up in the data folder and becomes a full path only when a regular file
// is there. `missing.json` does not exist and `folder.json` is a directory, so both come back as
// written. Blanks around a value are dropped.
TEST(UpdaterSettings, ManifestSourceAndKey) {
  TempDir dir;
  write_file(dir / "local.json", "{}");
  std::filesystem::create_directory(dir / "folder.json");
  struct Case {
    std::string configured;
    std::string source;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {" https://h/m.json ", "https://h/m.json"},
      {"http://h/m.json", "http://h/m.json"},
      {"/srv/m.json", "/srv/m.json"},
      {"local.json", (dir / "local.json").string()},
      {" local.json", (dir / "local.json").string()},
      {"missing.json", "missing.json"},
      {"folder.json", "folder.json"},
      {"HTTPS://h/m.json", "HTTPS://h/m.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    testing::TestApp t(core::AppKind::Velmarot, nullptr, nullptr, dir.path(),
                       [&](AppStateInit& init) { init.config.update.manifest_url = c.configured; });
    EXPECT_EQ(update_manifest_source(t.s()), c.source);
  }
  testing::TestApp t(core::AppKind::Viewer, nullptr, nullptr, dir.path(),
                     [](AppStateInit& init) { init.config.update.public_key_hex = "  ab12 "; });
  EXPECT_EQ(update_public_key_hex(t.s()), "ab12");
  EXPECT_EQ(update_app_name(t.s()), "viewer");
  // A state without a configured key falls back to the built-in one.
  testing::TestApp unset;
  EXPECT_EQ(update_public_key_hex(unset.s()), kBuiltinUpdateKey);
}

// Only the neighbour file counts: `velmarot` itself is not created here, and an unknown program
// path means not installed.
TEST(UpdaterSettings, InstalledCopyHasAnExecutableUninstallerBesideIt) {
  TempDir dir;
  const auto program = dir / "velmarot";
  EXPECT_FALSE(is_installed_copy(program));
  EXPECT_FALSE(is_installed_copy(std::nullopt));
  write_file(dir / "uninstall", "");
  std::filesystem::permissions(dir / "uninstall", std::filesystem::perms::owner_read);
  EXPECT_FALSE(is_installed_copy(program)) << "not executable";
  std::filesystem::permissions(dir / "uninstall", std::filesystem::perms::owner_all);
  EXPECT_TRUE(is_installed_copy(program));
  std::filesystem::remove(dir / "uninstall");
  // A directory with its execute bits set passes the access check, so the test for a regular file
  // is what rejects it.
  std::filesystem::create_directory(dir / "uninstall");
  EXPECT_FALSE(is_installed_copy(program)) << "a folder";
}

TEST(UpdaterProgress, EventsAreSpacedButTheFirstAndTheLastAlwaysCome) {
  using std::chrono::milliseconds;
  // An hour past the clock's zero leaves room for times before `t0`; the first step, at 0 ms, must
  // already be due.
  const auto t0 = ProgressPacer::Clock::time_point{} + std::chrono::hours(1);
  struct Step {
    int at_ms;
    std::uint64_t done, total;
    bool due;
  };
  // After the event at 0 ms, those at 50 and 149 are too early and the one at 150 is due. That
  // restarts the wait, so 200 is held back, but 210 goes out after only 60 ms because 100 of 100
  // is done.
  const std::vector<Step> known = {{0, 10, 100, true},    {50, 20, 100, false},
                                   {149, 30, 100, false}, {150, 40, 100, true},
                                   {200, 50, 100, false}, {210, 100, 100, true}};
  // With a total of 0 the size is unknown and no step counts as the last one, so only the spacing
  // decides: 260 is due and 300, 40 ms later, is not.
  const std::vector<Step> unknown = {
      {0, 10, 0, true}, {100, 20, 0, false}, {260, 30, 0, true}, {300, 40, 0, false}};
  for (const auto* steps : {&known, &unknown}) {
    // Each sequence needs its own pacer, since it remembers when it last let an event through.
    ProgressPacer pacer(t0);
    for (const auto& s : *steps) {
      SCOPED_TRACE(s.at_ms);
      EXPECT_EQ(pacer.due(s.done, s.total, t0 + milliseconds(s.at_ms)), s.due);
    }
  }
}

}  // namespace
}  // namespace hv::desktop
