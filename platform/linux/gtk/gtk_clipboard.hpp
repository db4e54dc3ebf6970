#pragma once
// The desktop's clipboard (the X11 CLIPBOARD selection) through GTK: text, the copied
// files as `text/uri-list`, and a change number moved by every change of the owner.
#include <memory>

#include "platform/clipboard.hpp"
#include "platform/linux/gtk/gtk_main_thread.hpp"

namespace hv::platform::gtk {

// Every call runs on the GTK thread and waits for it; reads wait for the owner's answer.
std::unique_ptr<Clipboard> make_gtk_clipboard(std::shared_ptr<GtkMainThread> gtk);

}  // namespace hv::platform::gtk
