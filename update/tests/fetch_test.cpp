// The update client against a loopback HTTPS server: manifests, packages, staging and
// the start of what was checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/update_manifest.hpp"
#include "testing/update_server.hpp"
#include "update/client.hpp"
#include "update/installer.hpp"

namespace hv::update {
namespace {

using core::test_support::read_file;
using core::test_support::TempDir;
using core::test_support::write_file;
using testing::ManifestSigner;
using testing::marker_script;
using testing::sha256_hex;
using testing::UpdateFileServer;
using testing::wait_for_marker;

// Permission bits only, without the file type. lstat reports on a link itself rather than on its
// target.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Gives each test a fresh key, server, folder and client, so nothing served or staged by one test
// reaches another.
class UpdateFetch : public ::testing::Test {
 protected:
  // Serves `body` at `path` and returns the matching record. The digest is computed from the body
  // given here, so serving other bytes at the same path later makes the package fail its check.
  UpdatePackage serve_package(const std::string& path, const std::string& body,
                              PackageKind kind = PackageKind::Nsis) {
    server_.put(path, body);
    return {"linux", "0.3.0", kind, server_.url(path), sha256_hex(body)};
  }
  // A signed manifest with schema 1 for the app "velmarot". The channel stays at its default,
  // Stable, which is why asking for Beta finds nothing.
  std::string manifest_for(std::vector<UpdatePackage> packages) {
    UpdateManifest m;
    m.schema = 1;
    m.app = "velmarot";
    m.packages = std::move(packages);
    return signer_.document(m);
  }

  ManifestSigner signer_;
  UpdateFileServer server_;
  TempDir dir_;
  UpdateClient client_;
};

// Covers the size limit, the byte-order mark and the choice between web address and file path. The
// limit is tried with a known length, with an unknown length and on a local file.
TEST_F(UpdateFetch, ManifestOverHttpsIsCappedNeverCut) {
  const std::string doc = manifest_for({});
  server_.put("/m.json", doc);
  // The error in the message below is read only when the assertion fails, which is when there is
  // one.
  auto verified = client_.fetch_verified_manifest(server_.url("/m.json"), signer_.public_hex());
  ASSERT_TRUE(verified) << verified.error().display();

  // Exactly the limit is read whole (and then is no manifest); one byte more is refused.
  server_.put("/full.json", std::string(kManifestLimit, ' '));
  // Loading the text alone does not parse it, so a reply of nothing but spaces succeeds here.
  auto full = client_.load_manifest_text(server_.url("/full.json"));
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->size(), kManifestLimit);
  // White space may follow a JSON value, so this document cut at the limit would still parse and
  // verify. Only a refusal shows that nothing was cut.
  server_.put("/big.json", doc + std::string(kManifestLimit, ' '));
  auto big = client_.fetch_verified_manifest(server_.url("/big.json"), signer_.public_hex());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "ağ: reply larger than 2000000 bytes");
  // The last argument leaves the length unannounced, so the limit has to hold while the body is
  // being read.
  server_.put("/big-unannounced.json", doc + std::string(kManifestLimit, ' '), 200, false);
  EXPECT_EQ(client_.load_manifest_text(server_.url("/big-unannounced.json")).error().kind(),
            UpdateErrorKind::Network);

  // An HTTP status other than success is a Network error that carries the status as its text.
  EXPECT_EQ(client_.load_manifest_text(server_.url("/missing.json")).error().display(),
            "ağ: HTTP 404");
  // A byte-order mark is taken off files only.
  server_.put("/bom.json", "\xEF\xBB\xBF" + doc);
  // The mark stays in a reply, and the JSON reader refuses it as the start of a value.
  EXPECT_EQ(client_.fetch_verified_manifest(server_.url("/bom.json"), signer_.public_hex())
                .error()
                .kind(),
            UpdateErrorKind::InvalidJson);
  // The same bytes from a file verify, which shows that the mark is removed before the parsing.
  write_file(dir_ / "m.json", "\xEF\xBB\xBF" + doc);
  EXPECT_TRUE(client_.fetch_verified_manifest((dir_ / "m.json").string(), signer_.public_hex()));
  write_file(dir_ / "big.json", doc + std::string(kManifestLimit, ' '));
  // Too large a file is an Io error, where too large a reply is a Network error.
  EXPECT_EQ(client_.load_manifest_text((dir_ / "big.json").string()).error().kind(),
            UpdateErrorKind::Io);

  // Blank text counts as no source at all and is a Config error, not a missing file.
  EXPECT_EQ(client_.load_manifest_text(" \t").error().display(),
            "yapılandırma: manifest kaynağı boş");
  // A scheme in capitals is a file path.
  EXPECT_EQ(client_.load_manifest_text("HTTPS://127.0.0.1/m.json").error().kind(),
            UpdateErrorKind::Io);
}

// The order in the manifest decides, not the version: the Exe package 0.2.0 stands before the Nsis
// package 0.3.0 and is taken. "Linux" matches because the platform is compared ignoring case.
TEST_F(UpdateFetch, CheckComparesTheFirstPackageForThisPlatform) {
  UpdatePackage other{"windows", "9.0.0", PackageKind::Nsis, "https://x/y", std::string(64, '0')};
  UpdatePackage exe{"Linux", "0.2.0", PackageKind::Exe, "https://x/a", std::string(64, '0')};
  UpdatePackage nsis{"linux", "0.3.0", PackageKind::Nsis, "https://x/b", std::string(64, '0')};
  server_.put("/m.json", manifest_for({other, exe, nsis}));
  // The app name differs from the manifest's in case only and still matches. No package is
  // downloaded, so the addresses in the records need not answer.
  auto status = client_.check_update(server_.url("/m.json"), signer_.public_hex(), "Velmarot",
                                     "0.1.0", UpdateChannel::Stable);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->latest_version, "0.2.0");
  EXPECT_EQ(status->package_kind, "exe");
  EXPECT_EQ(status->detail, "0.1.0 → 0.2.0");
  // The manifest is for Stable, so the same document asked for Beta gives NoPackage, though it has
  // packages for this platform.
  EXPECT_EQ(client_
                .check_update(server_.url("/m.json"), signer_.public_hex(), "velmarot", "0.1.0",
                              UpdateChannel::Beta)
                .error(),
            UpdateError::of(UpdateErrorKind::NoPackage));
}

// Fetches one body three ways: with a known length, without one and from a local file. Each time
// the pairs of bytes done and bytes in total are collected.
TEST_F(UpdateFetch, PackagesStreamIntoAPrivateFolderWithTheirDigest) {
  // 3 MiB and 17 bytes are 3145745 bytes: enough for several pieces, and no multiple of a usual
  // buffer size, so a short last piece is covered too.
  const std::string body(3 * 1024 * 1024 + 17, 'p');
  const auto package = serve_package("/dl/pkg.bin?x=1", body);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  // Neither of the two folders exists yet; the fetch has to create both.
  const auto folder = dir_ / "updates" / "staging";
  auto staged = client_.fetch_package(
      package, folder, "pkg.bin",
      [&](std::uint64_t done, std::uint64_t total) { pieces.emplace_back(done, total); });
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_EQ(read_file(staged->path()), body);
  EXPECT_EQ(mode_of(folder), 0700u);
  // The owner's execute bit is needed later, when the staged file is started.
  EXPECT_EQ(mode_of(staged->path()), 0700u);
  ASSERT_GT(pieces.size(), 1u) << "the body arrives in pieces";
  // The first number is the running sum, not the size of the piece, so it must grow with each
  // report.
  for (std::size_t i = 1; i < pieces.size(); ++i) EXPECT_GT(pieces[i].first, pieces[i - 1].first);
  EXPECT_EQ(pieces.back(), std::make_pair(std::uint64_t{body.size()}, std::uint64_t{body.size()}));
  // Right after staging, the path and the descriptor lead to the same file.
  EXPECT_TRUE(staged->is_at(staged->path()));
  EXPECT_TRUE(staged->recheck());

  // Without a length every piece reports a total of 0.
  server_.put("/dl/unannounced", body, 200, false);
  pieces.clear();
  // Shares the staging folder with the first package under another name, so the existing folder
  // must be accepted as well.
  auto unannounced = client_.fetch_package(
      {"linux", "1", PackageKind::Nsis, server_.url("/dl/unannounced"), sha256_hex(body)}, folder,
      "u.bin", [&](std::uint64_t done, std::uint64_t total) { pieces.emplace_back(done, total); });
  ASSERT_TRUE(unannounced) << unannounced.error().display();
  ASSERT_FALSE(pieces.empty());
  // The bytes done are still exact when the total is unknown.
  EXPECT_EQ(pieces.back(), std::make_pair(std::uint64_t{body.size()}, std::uint64_t{0}));

  // A local package is copied, with one report.
  write_file(dir_ / "local.bin", body);
  pieces.clear();
  auto copied = client_.fetch_package(
      {"linux", "1", PackageKind::Nsis, (dir_ / "local.bin").string(), sha256_hex(body)}, folder,
      "l.bin", [&](std::uint64_t done, std::uint64_t total) { pieces.emplace_back(done, total); });
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(pieces,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{body.size(), body.size()}}));

  // A staging folder that others could enter is closed first.
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  // Opened to 0777, the folder is not refused but set back to 0700, since it belongs to this user.
  EXPECT_TRUE(client_.fetch_package(package, folder, "again.bin"));
  EXPECT_EQ(mode_of(folder), 0700u);
}

// Covers failures at different points: after the body has arrived, at the server's answer, at the
// local source and at the folder itself.
TEST_F(UpdateFetch, FailedPackagesLeaveNothingBehind) {
  const auto folder = dir_ / "staging";
  auto tampered = serve_package("/t.bin", "good bytes");
  // Both bodies are ten bytes long, so the length cannot give the change away; only the digest
  // can.
  server_.put("/t.bin", "evil bytes");
  auto r = client_.fetch_package(tampered, folder, "t.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), UpdateError::of(UpdateErrorKind::HashMismatch));
  // The bytes had to be received before the digest was known, so the file must have been removed
  // again after the mismatch.
  EXPECT_FALSE(std::filesystem::exists(folder / "t.bin"));

  UpdatePackage missing{"linux", "1", PackageKind::Nsis, server_.url("/none"), sha256_hex("")};
  // An older file already lies under the name that the failing download would use.
  write_file(folder / "none.bin", "an older download");
  r = client_.fetch_package(missing, folder, "none.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "ağ: HTTP 404");
  EXPECT_EQ(read_file(folder / "none.bin"), "an older download") << "no answer, no new file";

  // A local package that does not exist fails as Io, not as Network.
  UpdatePackage local{"linux", "1", PackageKind::Nsis, (dir_ / "absent").string(), sha256_hex("")};
  EXPECT_EQ(client_.fetch_package(local, folder, "absent").error().kind(), UpdateErrorKind::Io);

  // A link or a file where the folder should be is refused.
  write_file(dir_ / "file", "");
  // The server still sends the changed bytes, so an accepted folder would end in HashMismatch. Io
  // shows that the folder was refused.
  EXPECT_EQ(client_.fetch_package(tampered, dir_ / "file", "t.bin").error().kind(),
            UpdateErrorKind::Io);
  // The link leads to a folder that was accepted above, so only its being a link can cause the
  // refusal.
  std::filesystem::create_directory_symlink(folder, dir_ / "link");
  EXPECT_EQ(client_.fetch_package(tampered, dir_ / "link", "t.bin").error().kind(),
            UpdateErrorKind::Io);
}

// Goes the whole way from the manifest's address to the running package: verify, choose, download,
// name, start.
TEST_F(UpdateFetch, StagingTakesTheFirstPackageUnderASafeName) {
  const std::string script = marker_script(dir_ / "marker", "installer");
  auto package = serve_package("/dl/setup.sh", script);
  package.url += "?token=a/b";
  // The query has a slash in it. The name must come from the path, "setup.sh", and not from what
  // follows the last slash, "b".
  server_.put("/dl/setup.sh?token=a/b", script);
  server_.put("/m.json", manifest_for({package}));
  const auto staging = staging_dir(dir_.path());
  auto staged = client_.download_and_stage_package(server_.url("/m.json"), signer_.public_hex(),
                                                   "velmarot", UpdateChannel::Stable, staging);
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_EQ(staged->path(), staging / "setup.sh");

  // The package is of kind Nsis, so the second argument is not used and no program is replaced.
  auto started = launch_installer(*staged, dir_ / "unused");
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->args, std::vector<std::string>{"/S"});
  // The program runs detached and launch_installer does not wait for it, so its marker file has to
  // be awaited.
  auto marker = wait_for_marker(dir_ / "marker");
  ASSERT_TRUE(marker);
  EXPECT_NE(marker->find("installer args:/S"), std::string::npos) << *marker;
}

// Both scripts write to the same marker file but with different words, so the marker tells which
// of them ran.
TEST_F(UpdateFetch, WhatRunsIsTheCheckedFileEvenWhenItsNameIsSwapped) {
  auto staged = client_.fetch_package(
      serve_package("/s.sh", marker_script(dir_ / "marker", "checked")), dir_ / "staging", "s.sh");
  ASSERT_TRUE(staged) << staged.error().display();
  // Another file now stands at the checked file's name.
  write_file(dir_ / "swap", marker_script(dir_ / "marker", "swapped"));
  // The other file is made executable too; otherwise a start by name might fail only for its lack
  // of rights and prove nothing.
  std::filesystem::permissions(dir_ / "swap", std::filesystem::perms::owner_all);
  // The rename gives the name to another inode. The checked file has lost its name but lives on
  // through the open descriptor.
  std::filesystem::rename(dir_ / "swap", staged->path());
  EXPECT_FALSE(staged->is_at(staged->path()));
  ASSERT_TRUE(staged->start({"x"}));
  auto marker = wait_for_marker(dir_ / "marker");
  ASSERT_TRUE(marker);
  // "checked" with the argument x proves that the start went by the descriptor.
  EXPECT_NE(marker->find("checked args:x"), std::string::npos) << *marker;
}

// Follows an Exe package through replace_program: the content, mode and name of the new program,
// the removal of the staged name and the start with its argument.
TEST_F(UpdateFetch, ProgramFileReplacesTheProgramAndStartsWithRelaunch) {
  const auto program = dir_ / "bin" / "velmarot";
  write_file(program, "the old program");
  const std::string script = marker_script(dir_ / "marker", "new");
  // Staged below the program's own folder, so both lie on one file system, as the hard link in
  // replace_program needs.
  auto staged = client_.fetch_package(serve_package("/p", script, PackageKind::Exe),
                                      dir_ / "bin" / ".staging", "Velmarot-Portable-0.3.0");
  ASSERT_TRUE(staged) << staged.error().display();
  auto started = launch_installer(*staged, program);
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->kind, "linux-exe");
  // The command names the program's path, not the staged one that the plan held at first.
  EXPECT_EQ(started->command, program.string());
  EXPECT_EQ(read_file(program), script);
  // The staged file had 0700; replace_program sets 0755 before linking it.
  EXPECT_EQ(mode_of(program), 0755u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "bin" / ".staging" / "Velmarot-Portable-0.3.0"));
  auto marker = wait_for_marker(dir_ / "marker");
  ASSERT_TRUE(marker);
  EXPECT_NE(marker->find("new args:--relaunch"), std::string::npos) << *marker;
  // Nothing else is left beside the program.
  std::vector<std::string> names;
  // A leftover link would show up here as a name like ".velmarot.yeni-" with twelve hex digits.
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "bin"))
    names.push_back(e.path().filename().string());
  // The iterator gives no fixed order. After sorting, the dot comes before the letter v.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".staging", "velmarot"}));
}

// Tells two failures apart: a kind without a plan is UnsupportedPlatform, while a planned file
// that the system will not run is Io.
TEST_F(UpdateFetch, KindsThatCannotStartHereAreRefused) {
  auto staged = client_.fetch_package(serve_package("/d", "disk image", PackageKind::Dmg),
                                      dir_ / "staging", "d");
  // Fetching does not judge the kind; the refusal comes from launch_installer.
  ASSERT_TRUE(staged);
  EXPECT_EQ(launch_installer(*staged, dir_ / "p").error(),
            UpdateError::of(UpdateErrorKind::UnsupportedPlatform));
  // A file that is no program fails to start with the system's word for it.
  auto data = client_.fetch_package(serve_package("/n", "not a program"), dir_ / "staging", "n");
  ASSERT_TRUE(data);
  // The kind is Nsis by default, so the plan is valid and the failure comes from start(), whose
  // text is wrapped with io_error.
  auto failed = launch_installer(*data, dir_ / "p");
  ASSERT_FALSE(failed);
  // Only the kind is compared, because the text is the system's own.
  EXPECT_EQ(failed.error().kind(), UpdateErrorKind::Io);
}

}  // namespace
}  // namespace hv::update
