/*
 * Checks the texts an AuthError turns into: an English line from fmt_auth_error, a Turkish line
 * for the user from auth_error_user_text, and a structured form from debug(). The second test
 * sends errors through map_auth_error_for_ipc, which returns the user text and records the other
 * two in security.log. The log capture has to be in place before the errors are mapped, because
 * the events are read back through it.
 */
#include "authentication/error.hpp"

#include <gtest/gtest.h>

#include "testing/auth_support.hpp"

namespace hv::authentication {
namespace {

// Both identity errors share one user text, and the storage error has a general one, so paths and
// system messages stay out of what the user sees. The unattended error is different: its own text
// is shown unchanged, so whoever creates one must pass a sentence fit for the user.
TEST(AuthError, EnglishAndUserTextsPerVariant) {
  struct Case {
    AuthError error;
    const char* english;
    const char* user;
    const char* debug;
  } cases[] = {
      {AuthError::identity_io("/d/device-identity.json",
                              std::make_error_code(std::errc::permission_denied)),
       "identity io /d/device-identity.json: Permission denied", "Cihaz kimliği hazırlanamadı.",
       R"(IdentityIo { path: "/d/device-identity.json", source: system error generic:13, kind PermissionDenied (Permission denied) })"},
      {AuthError::identity_corrupt("geçersiz display_id"), "identity corrupt: geçersiz display_id",
       "Cihaz kimliği hazırlanamadı.", R"(IdentityCorrupt("geçersiz display_id"))"},
      {AuthError::no_pending_request(), "no pending request", "Bekleyen bağlantı isteği yok.",
       "NoPendingRequest"},
      {AuthError::no_accepted_session(), "no accepted session", "Kabul edilmiş bir oturum yok.",
       "NoAcceptedSession"},
      {AuthError::request_already_pending(), "request already pending",
       "Zaten bekleyen bir bağlantı isteği var.", "RequestAlreadyPending"},
      {AuthError::already_accepted(), "already accepted", "Oturum zaten kabul edilmiş.",
       "AlreadyAccepted"},
      {AuthError::not_client(), "not client", "Bu işlem yalnızca Client uygulamasında geçerlidir.",
       "NotClient"},
      {AuthError::unattended("Şifre en az 6 karakter olmalı."),
       "unattended: Şifre en az 6 karakter olmalı.", "Şifre en az 6 karakter olmalı.",
       R"(Unattended("Şifre en az 6 karakter olmalı."))"},
      {AuthError::storage("No space left on device"), "storage: No space left on device",
       "Ayar kaydedilemedi.", R"(Storage("No space left on device"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.english);
    EXPECT_EQ(fmt_auth_error(c.error), c.english);
    EXPECT_EQ(auth_error_user_text(c.error), c.user);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(AuthError, MappingForIpcLogsDetailsOnlyToSecurityLog) {
  testing::TempDir tmp;
  const auto& dir = tmp.path();
  {
    // The inner scope ends the capture before tmp, the folder it logs into, goes out of scope.
    testing::LogCapture logs(dir);
    EXPECT_EQ(map_auth_error_for_ipc(AuthError::no_pending_request()),
              "Bekleyen bağlantı isteği yok.");
    EXPECT_EQ(map_auth_error_for_ipc(AuthError::storage("disk quota exceeded")),
              "Ayar kaydedilemedi.");

    auto events = logs.fields("security.log");
    // This has to be an ASSERT, because the lines below index both events and would read out of
    // range if one were absent.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].find("message")->text(), "auth error mapped for IPC");
    EXPECT_EQ(events[0].find("error")->text(), "no pending request");
    EXPECT_EQ(events[0].find("detail")->text(), "NoPendingRequest");
    // The quota message passed to storage() turns up here and in the detail field, while the text
    // returned above was only the general sentence.
    EXPECT_EQ(events[1].find("error")->text(), "storage: disk quota exceeded");
    EXPECT_EQ(events[1].find("detail")->text(), R"(Storage("disk quota exceeded"))");
    EXPECT_EQ(logs.messages("velmarot.log").size(), 1u);  // only the logger's own first line
  }
}

}  // namespace
}  // namespace hv::authentication
