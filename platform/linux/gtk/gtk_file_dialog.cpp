/*
 * Lets the user pick one file or folder in a native dialog and hands back its path. Both kinds of
 * pick take the same way: a job on the GTK thread builds the chooser, the runner shows it and
 * waits, and the chosen path is checked on disk before it is returned. Cancelling, a failed check
 * and a stopped toolkit all come out as nullopt.
 */
#include "platform/linux/gtk/gtk_file_dialog.hpp"

#include <gtk/gtk.h>

#include <system_error>
#include <utility>

namespace hv::platform::gtk {

namespace {

// The chosen path, when it still names what was asked for when the dialog closed.
std::optional<std::filesystem::path> checked_choice(const std::filesystem::path& path,
                                                    GtkFileChooserAction action) {
  // `status` follows symbolic links, so a link to a folder passes as a folder. A path that has
  // vanished fails here or at the type check below.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return std::nullopt;
  const bool fits = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                        ? std::filesystem::is_directory(status)
                        : std::filesystem::is_regular_file(status);
  if (!fits) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> run_chooser(GtkFileChooserAction action,
                                                 const ChooserRunner& runner) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  std::optional<std::filesystem::path> chosen;
  if (runner(GTK_FILE_CHOOSER(chooser))) {
    // The name is null when the choice has no local path; otherwise it is a copy to be freed here.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      chosen = checked_choice(name, action);
      g_free(name);
    }
  }
  // Both calls are needed: destroying a native dialog closes it but does not release the reference
  // that its creation returned.
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
  g_object_unref(chooser);
  return chosen;
}

class GtkFileDialogBackEnd final : public FileDialog {
 public:
  GtkFileDialogBackEnd(std::shared_ptr<GtkMainThread> gtk, ChooserRunner runner)
      : gtk_(std::move(gtk)), runner_(std::move(runner)) {}

  std::optional<std::filesystem::path> pick_file() override {
    return pick(GTK_FILE_CHOOSER_ACTION_OPEN);
  }
  std::optional<std::filesystem::path> pick_folder() override {
    return pick(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  }

 private:
  std::optional<std::filesystem::path> pick(GtkFileChooserAction action) {
    // The captures by reference hold because `call` waits for the job. It wraps the result in an
    // optional of its own, empty when the job was refused, and `value_or` flattens the two.
    return gtk_->call([&] { return run_chooser(action, runner_); }).value_or(std::nullopt);
  }
  std::shared_ptr<GtkMainThread> gtk_;
  ChooserRunner runner_;
};

}  // namespace

// Blocks until the dialog is answered; any response but accept, such as cancelling or closing it,
// gives false.
bool run_native_chooser(GtkFileChooser* chooser) {
  return gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT;
}

std::unique_ptr<FileDialog> make_gtk_file_dialog(std::shared_ptr<GtkMainThread> gtk,
                                                 ChooserRunner runner) {
  return std::make_unique<GtkFileDialogBackEnd>(std::move(gtk), std::move(runner));
}

}  // namespace hv::platform::gtk
