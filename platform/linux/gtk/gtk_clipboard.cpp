/*
 * Offers and reads text and file lists on the desktop's clipboard, and keeps a number that moves
 * when its content changes owner. Each clipboard access is handed to the GTK thread, while the
 * number can be read from any thread without going there. The number is moved from two sides: by
 * this object's own writes at once, and by GTK's owner-change event for the others. Data given to
 * GTK as a raw pointer is owned by GTK from then on and freed through a drop callback.
 */
#include "platform/linux/gtk/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <utility>

namespace hv::platform::gtk {

namespace {

constexpr char kUriListTarget[] = "text/uri-list";
// What file managers paste from: the operation, then one URI a line.
constexpr char kCopiedFilesTarget[] = "x-special/gnome-copied-files";
// GTK hands these numbers back to `provide_files` to tell which form was asked for.
enum TargetInfo : guint { UriList = 1, CopiedFiles = 2 };
constexpr char kNoDisplay[] = "the desktop's clipboard went away with its display";

// The change number, shared with the owner-change handler (which may outlive the
// clipboard object until GTK drops the handler).
struct ChangeCounter {
  // Never 0: after 4294967295 comes 1.
  std::atomic<std::uint32_t> number{1};
  // Own writes counted already whose owner-change event has not arrived yet.
  std::atomic<int> own_events_due{0};
  bool supported = false;

  // The load and the store are separate steps, which is enough because the number is changed on
  // the GTK thread alone; other threads just read it.
  void bump() {
    std::uint32_t next = number.load() + 1;
    if (next == 0) next = 1;
    number.store(next);
  }
};

// Every write of this process is counted at once, so that a caller reading the number
// right after its write sees it moved; its owner-change event is then not counted again.
void on_owner_change(GtkClipboard*, GdkEventOwnerChange* event, gpointer data) {
  auto& counter = **static_cast<std::shared_ptr<ChangeCounter>*>(data);
  // A window of this process is not foreign to GDK. Example: a write moves the number from 1 to 2
  // and leaves one event due; that event brings the due count back to 0 and the number stays 2; a
  // copy in another program then makes it 3. An event without an owner is counted like a foreign
  // one.
  const bool own =
      event->owner != nullptr && gdk_window_get_window_type(event->owner) != GDK_WINDOW_FOREIGN;
  if (own && counter.own_events_due.load() > 0) {
    --counter.own_events_due;
    return;
  }
  counter.bump();
}

// Frees the handler's own share of the counter, not the counter itself, once GTK lets go of the
// handler.
void drop_counter(gpointer data, GClosure*) {
  std::unique_ptr<std::shared_ptr<ChangeCounter>>(
      static_cast<std::shared_ptr<ChangeCounter>*>(data));
}

// The URIs of a file-list write, kept by GTK until another owner takes the clipboard.
struct FileListOffer {
  std::string uri_list;      // "uri\r\n" per file
  std::string copied_files;  // "copy\nuri\nuri"
};

// Runs when a program asks for the files, which may be long after `set_files` returned; the texts
// are therefore built beforehand. The 8 is the number of bits in a unit of the data.
void provide_files(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto& offer = *static_cast<FileListOffer*>(data);
  const std::string& text = info == CopiedFiles ? offer.copied_files : offer.uri_list;
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(text.data()),
                         static_cast<gint>(text.size()));
}

void drop_files(GtkClipboard*, gpointer data) {
  std::unique_ptr<FileListOffer>(static_cast<FileListOffer*>(data));
}

class GtkClipboardBackEnd final : public Clipboard {
 public:
  // Without a display nothing is connected: `supported` stays false and `handler_` stays 0, and
  // later calls report the missing clipboard themselves.
  explicit GtkClipboardBackEnd(std::shared_ptr<GtkMainThread> gtk)
      : gtk_(std::move(gtk)), counter_(std::make_shared<ChangeCounter>()) {
    gtk_->run([this] {
      GtkClipboard* board = clipboard();
      if (board == nullptr) return;
      counter_->supported =
          gdk_display_supports_selection_notification(gtk_clipboard_get_display(board));
      auto holder = std::make_unique<std::shared_ptr<ChangeCounter>>(counter_);
      handler_ = g_signal_connect_data(board, "owner-change", G_CALLBACK(on_owner_change),
                                       holder.release(), drop_counter, GConnectFlags{});
    });
  }

  ~GtkClipboardBackEnd() override {
    // When the toolkit has stopped, this work may be refused and the handler left connected. That
    // is why the handler holds the counter by a share of its own and not through this object.
    gtk_->run([this] {
      // A display that went away took the clipboard and its handler with it.
      if (GtkClipboard* board = clipboard(); board != nullptr && handler_ != 0)
        g_signal_handler_disconnect(board, handler_);
    });
  }

  std::expected<void, std::string> set_text(std::string_view text) override {
    bool placed = false;
    const bool ran = gtk_->run([&] {
      GtkClipboard* board = clipboard();
      if (board == nullptr) return;
      gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
      counted_own_write();
      placed = true;
    });
    // Two failures are told apart: the work never ran, or it ran and found no display.
    if (!ran) return std::unexpected(std::string("the window toolkit has stopped"));
    if (!placed) return std::unexpected(std::string(kNoDisplay));
    return {};
  }

  std::expected<std::string, std::string> text() override {
    auto read = gtk_->call([this]() -> std::expected<std::string, std::string> {
      GtkClipboard* board = clipboard();
      if (board == nullptr) return std::unexpected(std::string(kNoDisplay));
      // GTK runs its main loop while it waits for the owner's answer, so other callbacks and jobs
      // can run before this returns. Null means that there was no text to be had.
      gchar* text = gtk_clipboard_wait_for_text(board);
      if (text == nullptr) return std::unexpected(std::string(kNoClipboardText));
      std::string out = text;
      g_free(text);
      return out;
    });
    if (!read) return std::unexpected(std::string("the window toolkit has stopped"));
    return std::move(*read);
  }

  // An empty list stands for every failure as well as for a clipboard without files.
  std::vector<std::filesystem::path> files() override {
    auto read = gtk_->call([this] {
      std::vector<std::filesystem::path> out;
      GtkClipboard* board = clipboard();
      gchar** uris = board != nullptr ? gtk_clipboard_wait_for_uris(board) : nullptr;
      if (uris == nullptr) return out;
      for (gchar** uri = uris; *uri != nullptr; ++uri) {
        // Only local files: other schemes name nothing this program could send.
        if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
          out.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
      return out;
    });
    return read ? std::move(*read) : std::vector<std::filesystem::path>{};
  }

  std::expected<void, std::string> set_files(
      std::span<const std::filesystem::path> paths) override {
    auto offer = std::make_unique<FileListOffer>();
    offer->copied_files = "copy";
    for (const auto& path : existing_paths(paths)) {
      gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, nullptr);
      if (uri == nullptr) continue;
      offer->uri_list += std::string(uri) + "\r\n";
      offer->copied_files += "\n" + std::string(uri);
      g_free(uri);
    }
    if (offer->uri_list.empty()) return std::unexpected(std::string("no file to copy"));
    auto placed = gtk_->call([&] {
      const GtkTargetEntry targets[] = {
          {const_cast<gchar*>(kUriListTarget), 0, UriList},
          {const_cast<gchar*>(kCopiedFilesTarget), 0, CopiedFiles},
      };
      GtkClipboard* board = clipboard();
      const bool ok =
          board != nullptr && gtk_clipboard_set_with_data(board, targets, G_N_ELEMENTS(targets),
                                                          provide_files, drop_files, offer.get());
      // GTK owns the offer only after success and then frees it through `drop_files`. After a
      // refusal it calls neither callback, so the offer must stay with the unique_ptr.
      if (ok) {
        (void)offer.release();
        counted_own_write();
      }
      return ok;
    });
    if (!placed) return std::unexpected(std::string("the window toolkit has stopped"));
    if (!*placed) return std::unexpected(std::string("the clipboard refused the file list"));
    return {};
  }

  // Without owner-change events the number would miss what other programs copy, so none is given.
  std::optional<std::uint32_t> change_number() override {
    if (!counter_->supported) return std::nullopt;
    return counter_->number.load();
  }

 private:
  // Null once the toolkit's display went away (its X server ended).
  static GtkClipboard* clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD)
                              : nullptr;
  }

  // Must run on the GTK thread right after the write, before the loop can deliver the event. An
  // event is noted as due only where events come at all, since nothing else would bring the count
  // down.
  void counted_own_write() {
    counter_->bump();
    if (counter_->supported) ++counter_->own_events_due;
  }

  std::shared_ptr<GtkMainThread> gtk_;
  std::shared_ptr<ChangeCounter> counter_;
  gulong handler_ = 0;
};

}  // namespace

std::unique_ptr<Clipboard> make_gtk_clipboard(std::shared_ptr<GtkMainThread> gtk) {
  return std::make_unique<GtkClipboardBackEnd>(std::move(gtk));
}

}  // namespace hv::platform::gtk
