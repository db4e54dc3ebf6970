/*
 * Checks the parts of the update client that need no server: reading and verifying manifests, the
 * public key's text, error texts, channel and version rules, package choice, file names and start
 * plans. Manifests are signed here with generated keys, so a case can change one thing after
 * signing and see which error results. Most tests walk a table of cases and use SCOPED_TRACE to
 * name the failing row.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/update_manifest.hpp"
#include "update/check.hpp"
#include "update/client.hpp"
#include "update/installer.hpp"
#include "update/verify.hpp"

namespace hv::update {
namespace {

using testing::ManifestSigner;

// A record with a made-up digest of 64 digits, for tests that never fetch the package.
UpdatePackage package(std::string platform, std::string version, PackageKind kind,
                      std::string url = "https://example.test/p") {
  return {std::move(platform), std::move(version), kind, std::move(url), std::string(64, 'a')};
}

// Two packages that differ only in kind, and notes that are not empty, so that swapping the
// packages or clearing the notes changes the signed message.
UpdateManifest sample() {
  UpdateManifest m;
  m.schema = 1;
  m.app = "velmarot";
  m.packages = {package("linux", "0.2.7", PackageKind::Nsis),
                package("linux", "0.2.7", PackageKind::Exe)};
  m.notes = "notlar";
  return m;
}

// Pins the exact bytes that are signed. Changing them would make signatures over the earlier form
// fail.
TEST(UpdateManifest, SignedMessageIsTheExampleByteForByte) {
  // The members are in no sorted order, with line breaks between them, an unknown member and empty
  // notes. None of this may show in the message.
  const std::string doc = R"({"schema":1,"channel":"stable","app":"velmarot","notes":"",
    "published":"2025-03-01","bilinmeyen":{"x":[1,2]},"packages":[{"platform":"windows",
    "version":"0.2.7","kind":"nsis","url":"D:\\paket\\kurulum.exe",
    "sha256Hex":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}],
    "signatureHex":"00"})";
  auto m = read_manifest(doc);
  ASSERT_TRUE(m) << m.error().text;
  // Keys are sorted and spacing is gone. The unknown member, the empty notes and the signature
  // itself are left out, while the published date stays. The backslashes in the url are escaped
  // again.
  EXPECT_EQ(
      manifest_signing_message(*m),
      R"({"app":"velmarot","channel":"stable","packages":[{"kind":"nsis","platform":"windows","sha256Hex":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","url":"D:\\paket\\kurulum.exe","version":"0.2.7"}],"published":"2025-03-01","schema":1})");
  // The digest in the document is that of "abc", which also checks the test helper against a
  // well-known value.
  EXPECT_EQ(testing::sha256_hex("abc"), m->packages[0].sha256_hex);

  UpdateManifest empty;
  empty.app = "client";
  // Empty notes and dates vanish, but an empty package list and schema 0 are still written.
  EXPECT_EQ(manifest_signing_message(empty),
            R"({"app":"client","channel":"stable","packages":[],"schema":0})");
}

TEST(UpdateManifest, CanonicalTextEscapesOnlyWhatJsonNeeds) {
  // Set in unsorted order on purpose. The string mixes characters that need an escape with some
  // that do not.
  auto tree = core::JsonValue::object()
                  .set("b", core::JsonValue::string("\t\"\\/\xc3\xa9\x1f\x7f"))
                  .set("a", core::JsonValue::array())
                  .set("ab", core::JsonValue::object())
                  .set("B", core::JsonValue::number(-12));
  // Keys are sorted by byte value, so "B" comes before "a", and "a" before "ab". Tab, quote,
  // backslash and the control byte 1f are escaped; the slash, the two UTF-8 bytes and 7f are
  // written as they are.
  EXPECT_EQ(canonical_json(tree),
            "{\"B\":-12,\"a\":[],\"ab\":{},\"b\":\"\\t\\\"\\\\/\xc3\xa9\\u001f\x7f\"}");
}

// Starts from one valid signature and changes first the record, then the signature's text, then
// the key.
TEST(UpdateManifest, GeneratedKeySignaturesVerifyOnlyTheSignedRecord) {
  const ManifestSigner signer;
  const UpdateManifest m = sample();
  auto ok = verify_manifest(signer.document(m), signer.public_hex());
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->packages, m.packages);

  // The signature is made from the unchanged record and `change` runs afterwards, so each document
  // is well formed but no longer matches what was signed.
  auto tampered = [&](auto change) {
    UpdateManifest signed_copy = m;
    signed_copy.signature_hex = signer.signature(m);
    change(signed_copy);
    return verify_manifest(core::write_json(testing::manifest_tree(signed_copy)),
                           signer.public_hex());
  };
  const auto bad = UpdateError::of(UpdateErrorKind::InvalidSignature);
  EXPECT_EQ(tampered([](UpdateManifest& x) { x.packages[1].version = "0.2.8"; }).error(), bad);
  // Both packages are still there, but their order is part of the message. It matters because the
  // first match is the one chosen.
  EXPECT_EQ(tampered([](UpdateManifest& x) { std::swap(x.packages[0], x.packages[1]); }).error(),
            bad);
  EXPECT_EQ(tampered([](UpdateManifest& x) { x.channel = UpdateChannel::Beta; }).error(), bad);
  // Clearing the notes removes the member from the message, and that alone breaks the signature.
  EXPECT_EQ(tampered([](UpdateManifest& x) { x.notes.clear(); }).error(), bad);

  // Edits of the signature's text, which has 128 hex digits. Letter case and surrounding space do
  // not count; a wrong length, a wrong character or another value does.
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    std::string (*edit)(const std::string&);
    bool verifies;
  } cases[] = {
      {"upper case",
       [](const std::string& s) {
         // toupper needs a value in the range of unsigned char, hence the inner cast.
         std::string u = s;
         for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return u;
       },
       true},
      {"spaces around", [](const std::string& s) { return " \t" + s + "\n "; }, true},
      {"127 digits", [](const std::string& s) { return s.substr(0, 127); }, false},
      {"130 digits", [](const std::string& s) { return s + "00"; }, false},
      {"126 digits", [](const std::string& s) { return s.substr(0, 126); }, false},
      {"not hex", [](const std::string& s) { return "zz" + s.substr(2); }, false},
      {"other signature",
       [](const std::string& s) { return (s[0] == '0' ? "1" : "0") + s.substr(1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateManifest signed_copy = m;
    // Only the signature's text is edited; the record stays as it was signed.
    signed_copy.signature_hex = c.edit(signer.signature(m));
    auto r =
        verify_manifest(core::write_json(testing::manifest_tree(signed_copy)), signer.public_hex());
    EXPECT_EQ(r.has_value(), c.verifies);
    // The error is read only when there is one, so a case that wrongly verifies is reported above
    // without touching a missing error.
    if (!c.verifies && !r) {
      EXPECT_EQ(r.error(), bad);
    }
  }
  // Another key's signature does not verify.
  EXPECT_EQ(verify_manifest(ManifestSigner(9).document(m), signer.public_hex()).error(), bad);
}

// The signature covers the record and not the text of the document, so one signature must fit
// every way of writing the same record.
TEST(UpdateManifest, MemberOrderFormsAndUnknownMembersDoNotMatter) {
  const ManifestSigner signer;
  UpdateManifest m = sample();
  // Cleared before signing, because some of the documents below leave the notes out altogether.
  m.notes.clear();
  // Keeps the Nsis package only, the one that the hand-written documents describe.
  m.packages.resize(1);
  const std::string sig = signer.signature(m);
  const std::string sha(64, 'a');
  // The members are in another order than in the record, with an unknown nested one at the end.
  const std::string pkg = R"({"url":"https://example.test/p","kind":"nsis","sha256Hex":")" + sha +
                          R"(","version":"0.2.7","platform":"linux","extra":[{"deep":null}]})";
  // The second document reorders the members and adds spaces and an unknown one. The third writes
  // the package as an array and the words as objects with null. The last is an array throughout
  // the manifest level: schema, channel, app, packages, notes, published, signature, in the order
  // of the field table, while its package is still an object.
  const std::string docs[] = {
      signer.document(m),
      R"( { "signatureHex" : ")" + sig + R"(", "packages":[)" + pkg +
          R"(], "app":"velmarot", "zz":1, "channel":"stable", "schema":1 } )",
      // No notes at all gives the same message as empty notes.
      R"({"schema":1,"channel":{"stable":null},"app":"velmarot","packages":[["linux","0.2.7",{"nsis":null},"https://example.test/p",")" +
          sha + R"("]],"signatureHex":")" + sig + R"("})",
      R"([1,"stable","velmarot",[)" + pkg + R"(],"","",")" + sig + R"("])",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    auto r = verify_manifest(doc, signer.public_hex());
    ASSERT_TRUE(r) << r.error().display();
    // Equal packages show that every form was read into the same record, not merely accepted.
    EXPECT_EQ(r->packages, m.packages);
  }
}

// Each document breaks one rule of the reader. All must end in InvalidJson, before the signature
// is judged.
TEST(UpdateManifest, MalformedDocumentsAreInvalidJson) {
  const ManifestSigner signer;
  const std::string pkg =
      R"({"platform":"linux","version":"1","kind":"nsis","url":"u","sha256Hex":"s"})";
  // Builds a document from four raw JSON pieces, so a case can put a wrong type or an extra member
  // in one place. With sound pieces it could be read, and its short signature would then fail as
  // InvalidSignature, a different error from the one expected here.
  auto doc = [&](const std::string& schema, const std::string& channel, const std::string& kind_pkg,
                 const std::string& extra) {
    return R"({"schema":)" + schema + R"(,"channel":)" + channel +
           R"(,"app":"velmarot","packages":[)" + kind_pkg + "]" + extra +
           R"(,"signatureHex":"00"})";
  };
  // Kinds are matched exactly, so capitals are refused here although platforms are compared
  // ignoring case.
  const std::string nsis_caps =
      R"({"platform":"linux","version":"1","kind":"NSIS","url":"u","sha256Hex":"s"})";
  // 4294967296 is one more than a 32-bit schema can hold. A second "app" is refused as a
  // duplicate, and null is not the same as an absent "notes". In the raw string, \xff is four
  // characters, so the reader meets an escape that JSON does not have. One case lacks the required
  // "app"; others have text after the value or a byte-order mark before it.
  const std::string cases[] = {
      doc("1", R"("Stable")", pkg, ""),
      doc("1", R"(" stable")", pkg, ""),
      doc(R"("1")", R"("stable")", pkg, ""),
      doc("1.5", R"("stable")", pkg, ""),
      doc("4294967296", R"("stable")", pkg, ""),
      doc("-1", R"("stable")", pkg, ""),
      doc("1", R"("stable")", nsis_caps, ""),
      doc("1", R"("stable")", pkg, R"(,"notes":null)"),
      doc("1", R"("stable")", pkg, R"(,"app":"viewer")"),
      doc("1", R"({"stable":1})", pkg, ""),
      doc("1", R"({"stable":null,"beta":null})", pkg, ""),
      R"({"schema":1,"channel":"stable","packages":[],"signatureHex":"00"})",
      doc("1", R"("stable")", pkg, "") + "x",
      "\xEF\xBB\xBF" + doc("1", R"("stable")", pkg, ""),
      R"({"schema":1,"channel":"stable","app":"a\xff","packages":[],"signatureHex":"00"})",
      "",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto r = verify_manifest(c, signer.public_hex());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), UpdateError::of(UpdateErrorKind::InvalidJson));
  }
  // An empty package list is a valid record.
  EXPECT_TRUE(read_manifest(R"({"schema":4294967295,"channel":"beta","app":"x","packages":[]})"));
}

// Pins the order of the checks on the key's text: blank, then hex, then length, then whether the
// point can be used. The end of the test covers when the key is looked at in relation to the
// signature.
TEST(UpdateManifest, KeyTexts) {
  const std::string good = ManifestSigner().public_hex();
  // With two digits in front this makes 64 digits, the full 32 bytes, so those cases pass the
  // length check and reach the check of the point.
  const std::string zeros(62, '0');
  // A no-break space around the key is trimmed like ordinary space. 62 digits are 31 bytes and 66
  // digits are 33, so both fail on length, while 63 digits cannot form whole bytes and fail as
  // hex.
  struct Case {
    std::string key;
    const char* error;  // nullptr: usable
  } cases[] = {
      {good, nullptr},
      {" \xC2\xA0" + good + "\n", nullptr},
      {"03" + zeros, nullptr},
      {"", "yapılandırma: güncelleme imza anahtarı yapılandırılmamış; imzasız güncelleme kapalı"},
      {" \t ",
       "yapılandırma: güncelleme imza anahtarı yapılandırılmamış; imzasız güncelleme kapalı"},
      {good.substr(0, 62), "yapılandırma: public key 32 bayt olmalı"},
      {good + "00", "yapılandırma: public key 32 bayt olmalı"},
      {"zz" + good.substr(2), "yapılandırma: public key hex geçersiz"},
      {good.substr(1), "yapılandırma: public key hex geçersiz"},
      // Not on the curve.
      {"02" + zeros, "yapılandırma: public key geçersiz"},
      // Small order: the neutral point, the point of order 2 and one of order 8.
      {"01" + zeros, "yapılandırma: public key geçersiz"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "yapılandırma: public key geçersiz"},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
       "yapılandırma: public key geçersiz"},
      // A y at or above the prime is no canonical encoding.
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "yapılandırma: public key geçersiz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = parse_update_public_key(c.key);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // Without a signature the key is never looked at.
  auto unsigned_doc =
      R"({"schema":1,"channel":"stable","app":"a","packages":[],"signatureHex":" "})";
  // A signature of blanks counts as missing. The key "zz" would be a Config error, so
  // InvalidSignature shows that the signature is looked for first.
  EXPECT_EQ(verify_manifest(unsigned_doc, "zz").error(),
            UpdateError::of(UpdateErrorKind::InvalidSignature));
  EXPECT_EQ(
      verify_manifest(R"({"schema":1,"channel":"stable","app":"a","packages":[]})", "").error(),
      UpdateError::of(UpdateErrorKind::InvalidSignature));
  // With one, a bad key is the key's error.
  auto signed_doc =
      R"({"schema":1,"channel":"stable","app":"a","packages":[],"signatureHex":"00"})";
  // The signature "00" is far too short, yet the empty key is reported: once a signature is
  // present, the key is judged before it.
  EXPECT_EQ(verify_manifest(signed_doc, "").error().kind(), UpdateErrorKind::Config);
}

// Only Config and Network carry their text into both forms. The log form quotes it, so the inner
// quotes of the first case gain a backslash there.
TEST(UpdateManifest, ErrorTextsAndLogForms) {
  struct Case {
    UpdateError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {UpdateError::config("x \"y\""), "yapılandırma: x \"y\"", "Config(\"x \\\"y\\\"\")"},
      {UpdateError::network("timeout"), "ağ: timeout", "Network(\"timeout\")"},
      {UpdateError::of(UpdateErrorKind::InvalidJson), "geçersiz JSON", "InvalidJson"},
      {UpdateError::of(UpdateErrorKind::InvalidSignature), "imza geçersiz veya eksik",
       "InvalidSignature"},
      {UpdateError::of(UpdateErrorKind::HashMismatch), "paket hash uyuşmuyor", "HashMismatch"},
      {UpdateError::of(UpdateErrorKind::NoPackage), "uygun paket yok", "NoPackage"},
      {UpdateError::of(UpdateErrorKind::UnsupportedPlatform), "platform desteklenmiyor",
       "UnsupportedPlatform"},
      {UpdateError::of(UpdateErrorKind::RefusedUnverified),
       "imzasız veya doğrulanmamış paket çalıştırılamaz", "RefusedUnverified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Kept out of the table because its log form comes from the system error and not from a fixed
  // text.
  const auto io = UpdateError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.display(), "i/o: No such file or directory");
  // 2 is the value of no_such_file_or_directory on Linux. Only the start is compared, so the rest
  // of the form is left open.
  EXPECT_TRUE(io.debug().starts_with("Io(system error generic:2")) << io.debug();
}

TEST(UpdateChannelSetting, OnlyTheWordBetaInAnyCaseIsBeta) {
  for (const char* beta : {"beta", "Beta", "BETA", "bEtA"}) {
    EXPECT_EQ(parse_update_channel(beta), UpdateChannel::Beta) << beta;
  }
  // The text is not trimmed, so "beta" with a space on either side falls back to Stable, as do the
  // empty text and words that merely begin alike.
  for (const char* stable : {"", "stable", "Stable", " beta", "beta ", "beta2", "b"}) {
    EXPECT_EQ(parse_update_channel(stable), UpdateChannel::Stable) << stable;
  }
}

// Compares up to three numbers, with missing ones as 0, so "1.2" equals "1.2.0" and a fourth
// number is ignored.
TEST(UpdateVersion, ComparisonTable) {
  // Parts that are no number are skipped, not counted as 0: "1..3" is read as 1.3 and beats 1.2.0,
  // and "1.x.4" as 1.4 beats 1.3.0. "v2.0.0" loses its first part and leaves only zeros, so it is
  // never newer. A suffix such as "-beta" does not count, which makes "1.2.3-beta" equal to
  // "1.2.3". The two 20-digit neighbours at the top of the 64-bit range must still be told apart.
  struct Case {
    const char* available;
    const char* installed;
    bool newer;
  } cases[] = {
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.10", "1.2.9", true},
      {"1.2.9", "1.2.10", false},
      {"1.2.3-beta", "1.2.3", false},
      {"1.2.4-beta", "1.2.3", true},
      {"01.002.3", "1.2.3", false},
      {"1.2.3", "01.002.2", true},
      {"1.2.3.9", "1.2.3", false},
      {"1..2", "1.2.0", false},
      {"1..3", "1.2.0", true},
      {"1.x.3", "1.3.0", false},
      {"1.x.4", "1.3.0", true},
      {"v2.0.0", "0.1.0", false},
      {"v2.0.0", "", false},
      {" 0.2.0 ", "0.1.0", true},
      {"", "", false},
      {"0.0.1", "", true},
      {"2", "1.99.99", true},
      {"1.0.0", "0.999999999999999999999.0", true},
      {"18446744073709551615", "18446744073709551614", true},
      {"99999999999999999999.1", "0.2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.available) + " vs " + c.installed);
    // Equal versions are not newer, so the same release is not offered again.
    EXPECT_EQ(is_newer_version(c.available, c.installed), c.newer);
  }
}

// App, channel and platform must all match, then the first package in the list wins, with the kind
// as a further condition in the second function.
TEST(UpdatePackageChoice, FirstMatchForAppChannelPlatformAndKind) {
  UpdateManifest m;
  m.app = "Velmarot";
  // The platform is written in three ways to show that case does not matter, and the versions rise
  // so that the result tells which entry was taken.
  m.packages = {package("windows", "9", PackageKind::Nsis), package("Linux", "1", PackageKind::Exe),
                package("LINUX", "2", PackageKind::Nsis), package("linux", "3", PackageKind::Nsis)};
  auto any = find_package(m, "velmarot", UpdateChannel::Stable, kUpdatePlatform);
  ASSERT_TRUE(any);
  // The windows entry is passed over despite its version 9, and version 1 is taken although higher
  // ones follow.
  EXPECT_EQ(any->version, "1");
  auto nsis = find_package_of_kind(m, "velmarot", UpdateChannel::Stable, kUpdatePlatform,
                                   PackageKind::Nsis);
  ASSERT_TRUE(nsis);
  // The Exe entry is skipped for its kind; of the two Nsis entries the earlier one wins, not the
  // one with version 3.
  EXPECT_EQ(nsis->version, "2");
  // From here one condition at a time is wrong: the channel, the app, then a kind that the list
  // does not have.
  EXPECT_FALSE(find_package(m, "velmarot", UpdateChannel::Beta, kUpdatePlatform));
  EXPECT_FALSE(find_package(m, "viewer", UpdateChannel::Stable, kUpdatePlatform));
  EXPECT_FALSE(find_package_of_kind(m, "velmarot", UpdateChannel::Stable, kUpdatePlatform,
                                    PackageKind::Dmg));

  // The detail shows both versions as they were written, without filling up "1" to three numbers.
  auto status = make_update_status(*any, "0.1.0", UpdateChannel::Stable);
  EXPECT_TRUE(status.update_available);
  EXPECT_EQ(status.current_version, "0.1.0");
  EXPECT_EQ(status.latest_version, "1");
  EXPECT_EQ(status.channel, "stable");
  EXPECT_EQ(status.package_kind, "exe");
  EXPECT_TRUE(status.verified);
  EXPECT_EQ(status.detail, "0.1.0 → 1");
  // "1" and "1.0" are the same version, so there is no update and the detail says so. The channel
  // shown is the one passed in, not the manifest's.
  status = make_update_status(*any, "1.0", UpdateChannel::Beta);
  EXPECT_FALSE(status.update_available);
  EXPECT_EQ(status.detail, "güncel");
  EXPECT_EQ(status.channel, "beta");
}

// The name comes from an address in the manifest, so it must not be able to lead out of the
// staging folder or hide the file.
TEST(UpdateStaging, FileNamesStayInsideTheirFolder) {
  // The query and fragment are dropped first, then what follows the last slash or backslash is
  // kept. Leading dots go, so ".hidden" becomes "hidden" and ".." becomes empty, which gives
  // "update.bin". Other characters turn into an underscore byte by byte: the last letter of "a
  // b$c\xc3\xa7" has two bytes and gives two.
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://h/dl/velmarot-0.3.0.bin", "velmarot-0.3.0.bin"},
      {"https://h/dl/", "update.bin"},
      {"https://h/dl/setup.sh?token=a/b&x=1#frag", "setup.sh"},
      {"D:\\paket\\kurulum.exe", "kurulum.exe"},
      {"/srv/paket/../../etc/passwd", "passwd"},
      {"https://h/..", "update.bin"},
      {"https://h/.hidden", "hidden"},
      {"https://h/a b$c\xc3\xa7", "a_b_c__"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(staged_file_name(c.url), c.name);
  }
  // Unlike staged_file_name, this takes its whole argument as one name: the slashes become
  // underscores instead of cutting it, and dots inside it stay.
  EXPECT_EQ(safe_file_name("Velmarot-Setup-1.0/../x"), "Velmarot-Setup-1.0_.._x");
  // Long names are cut to 100 characters.
  EXPECT_EQ(safe_file_name(std::string(300, 'v')).size(), 100u);
  EXPECT_EQ(staging_dir("/data"), std::filesystem::path("/data/updates/staging"));
}

// plan_installer only builds data and opens no file, so the path "/s/p" need not exist.
TEST(UpdateInstaller, PlansByKind) {
  const std::string unsupported = "Bu paket bu işletim sisteminde çalıştırılamaz";
  struct Case {
    PackageKind kind;
    std::string plan, command;
    std::vector<std::string> args;
    std::string note;
  } cases[] = {
      {PackageKind::Nsis, "linux-nsis", "/s/p", {"/S"}, "NSIS sessiz kurulum (/S)"},
      {PackageKind::Exe,
       "linux-exe",
       "/s/p",
       {"--relaunch"},
       "Taşınabilir program dosyası: çalışan programın yerine konur"},
      {PackageKind::Dmg, "unsupported", "", {}, unsupported},
      {PackageKind::Pkg, "unsupported", "", {}, unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(package_kind_name(c.kind));
    const auto plan = plan_installer(package("linux", "1", c.kind), "/s/p");
    EXPECT_EQ(plan.kind, c.plan);
    // The empty command of the last two kinds is what launch_installer takes as the sign to refuse
    // them.
    EXPECT_EQ(plan.command, c.command);
    EXPECT_EQ(plan.args, c.args);
    // The package's path is filled in for every kind, even when there is no command.
    EXPECT_EQ(plan.package_path, "/s/p");
    EXPECT_EQ(plan.note, c.note);
  }
}

}  // namespace
}  // namespace hv::update
