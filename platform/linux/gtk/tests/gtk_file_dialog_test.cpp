#include "platform/linux/gtk/gtk_file_dialog.hpp"

#include <fstream>

#include "testing/gtk_test_display.hpp"
#include "testing/temp_dir.hpp"

namespace hv::platform::gtk {
namespace {

using hv::testing::GtkDisplayTest;
using hv::testing::pump_until;

// What the scripted user does with the shown dialog.
struct ScriptedAnswer {
  std::filesystem::path choose;        // empty: cancel
  bool remove_before_closing = false;  // the choice vanishes meanwhile
};

// Stands in for the user: the real chooser is shown, the scripted choice is made in it
// and the dialog closes with the user's answer.
ChooserRunner scripted_user(const ScriptedAnswer& answer, bool& was_shown) {
  return [&answer, &was_shown](GtkFileChooser* chooser) {
    auto* native = GTK_NATIVE_DIALOG(chooser);
    gtk_native_dialog_show(native);
    was_shown = gtk_native_dialog_get_visible(native);
    bool accepted = false;
    if (!answer.choose.empty()) {
      gtk_file_chooser_set_filename(chooser, answer.choose.c_str());
      // The chooser loads the folder before it reports the choice.
      accepted = pump_until([&] {
        gchar* name = gtk_file_chooser_get_filename(chooser);
        const bool chosen = name != nullptr && std::filesystem::path(name) == answer.choose;
        g_free(name);
        return chosen;
      });
      if (answer.remove_before_closing) std::filesystem::remove(answer.choose);
    }
    gtk_native_dialog_hide(native);
    return accepted;
  };
}

TEST_F(GtkDisplayTest, FileDialogGivesBackTheChoiceOnlyWhenItStillFits) {
  hv::core::test_support::TempDir dir;
  const auto file = dir.path() / "gönder.txt";
  const auto doomed = dir.path() / "silinecek.txt";
  const auto folder = dir.path() / "klasör";
  std::ofstream(file) << "x";
  std::ofstream(doomed) << "x";
  std::filesystem::create_directory(folder);

  struct Case {
    const char* name;
    bool pick_folder;
    ScriptedAnswer answer;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"a chosen file", false, {file}, file},
      {"a cancelled file dialog", false, {}, std::nullopt},
      {"a file gone before the dialog closed", false, {doomed, true}, std::nullopt},
      {"a chosen folder", true, {folder}, folder},
      {"a cancelled folder dialog", true, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool shown = false;
    auto dialog = make_gtk_file_dialog(gtk_, scripted_user(c.answer, shown));
    // Asked from another thread, as a command body does; the dialog runs on this one.
    auto chosen = hv::testing::while_pumping<std::optional<std::filesystem::path>>(
        [&] { return c.pick_folder ? dialog->pick_folder() : dialog->pick_file(); });
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(shown);
    EXPECT_EQ(*chosen, c.expected);
  }
}

}  // namespace
}  // namespace hv::platform::gtk
