/*
 * Checks copy_connection_code, which reads the host's code, groups it and puts it on the
 * clipboard, and the in-process clipboard used for reading it back. A failure at any of these
 * steps gives false.
 */
#include <gtest/gtest.h>

#include "desktop/shared_state.hpp"
#include "desktop/shell_commands.hpp"
#include "desktop/tests/test_app.hpp"

namespace hv::desktop {
namespace {

using testing::TestApp;

TEST(ShellCommandsCopyCode, PutsTheGroupedCodeOnTheClipboard) {
  TestApp t;
  const std::string code = *connection_code(t.s());
  ASSERT_TRUE(copy_connection_code(t.handle()));
  // Nine digits in three groups: 123456789 is copied as "123 456 789".
  EXPECT_EQ(*t.clipboard->text(),
            code.substr(0, 3) + " " + code.substr(3, 3) + " " + code.substr(6, 3));
}

// When the code itself cannot be read, the clipboard must also stay unwritten, so a user never
// pastes a partial code.
TEST(ShellCommandsCopyCode, FailuresAnswerFalse) {
  {
    SCOPED_TRACE("clipboard refuses");
    TestApp t;
    t.clipboard->fail_with("no owner");
    EXPECT_FALSE(copy_connection_code(t.handle()));
  }
  {
    SCOPED_TRACE("no host part");
    TestApp t(core::AppKind::Viewer);
    EXPECT_FALSE(copy_connection_code(t.handle()));
    EXPECT_EQ(*t.clipboard->text(), "");
  }
  {
    SCOPED_TRACE("host lock poisoned");
    TestApp t;
    // The host part exists here but its lock gives an error, which has to end like a missing host
    // part.
    t.s().client_part->poison();
    EXPECT_FALSE(copy_connection_code(t.handle()));
    EXPECT_EQ(*t.clipboard->text(), "");
  }
}

// A second text replaces the first and is not added to it.
TEST(ShellCommandsCopyCode, TheInProcessClipboardReadsBackWhatWasCopied) {
  auto clipboard = platform::make_in_process_clipboard();
  EXPECT_EQ(*clipboard->text(), "");
  ASSERT_TRUE(clipboard->set_text("123 456 789").has_value());
  ASSERT_TRUE(clipboard->set_text("987 654 321").has_value());
  EXPECT_EQ(*clipboard->text(), "987 654 321");
}

}  // namespace
}  // namespace hv::desktop
