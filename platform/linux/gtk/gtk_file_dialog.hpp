#pragma once
// The native file dialogs through GTK's file chooser (the desktop portal's where one
// runs, GTK's own dialog otherwise).
#include <functional>
#include <memory>

#include "platform/file_dialog.hpp"
#include "platform/linux/gtk/gtk_main_thread.hpp"

typedef struct _GtkFileChooser GtkFileChooser;

namespace hv::platform::gtk {

// Shows a prepared chooser and waits for the user on the GTK thread: true when the user
// accepted a choice.
using ChooserRunner = std::function<bool(GtkFileChooser* chooser)>;

// The desktop's own: a modal native dialog.
bool run_native_chooser(GtkFileChooser* chooser);

// Each dialog runs on the GTK thread; the calling thread waits for it. A choice comes
// back only when it still names an existing file (or folder) when the dialog closes.
std::unique_ptr<FileDialog> make_gtk_file_dialog(std::shared_ptr<GtkMainThread> gtk,
                                                 ChooserRunner runner = run_native_chooser);

}  // namespace hv::platform::gtk
