#include "platform/linux/gtk/gtk_main_thread.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/linux/x11/x_display.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace hv::platform::gtk {

namespace {

struct Job {
  explicit Job(const std::function<void()>& w) : work(w) {}
  const std::function<void()>& work;
  std::mutex mutex;
  std::condition_variable changed;
  enum class State { Waiting, Done, Refused } state = State::Waiting;

  void finish(State final_state) {
    std::lock_guard lock(mutex);
    state = final_state;
    changed.notify_all();
  }
};

}  // namespace

struct GtkMainThread::Shared {
  std::mutex mutex;
  bool stopped = false;
  std::set<std::shared_ptr<Job>> pending;
  GMainLoop* loop = nullptr;

  // Takes the job out of the pending set; false when `quit` refused it meanwhile.
  bool claim(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mutex);
    return pending.erase(job) == 1;
  }
};

namespace {

// What an idle callback owns: the job and the shared state it reports to.
struct Delivery {
  std::shared_ptr<GtkMainThread::Shared> shared;
  std::shared_ptr<Job> job;
};

gboolean deliver(gpointer data) {
  auto* delivery = static_cast<Delivery*>(data);
  if (delivery->shared->claim(delivery->job)) {
    delivery->job->work();
    delivery->job->finish(Job::State::Done);
  }
  return G_SOURCE_REMOVE;
}

void drop_delivery(gpointer data) { std::unique_ptr<Delivery>(static_cast<Delivery*>(data)); }

// Closed on the toolkit's thread once its X server went away: the toolkit then stops
// reading the dead connection, and `gdk_display_get_default` answers null.
gboolean close_lost_display(gpointer display) {
  x11::with_x_extensions_locked(
      [display] { gdk_display_close(static_cast<GdkDisplay*>(display)); });
  return G_SOURCE_REMOVE;
}

// The toolkit ends the process when its X server goes away; the program goes on
// without it instead (its own X users reconnect by themselves).
void survive_display_loss() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  x11::survive_loss(
      gdk_x11_display_get_xdisplay(display),
      [](Display*, void* lost) { g_idle_add(close_lost_display, lost); }, display);
}

gboolean quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

GtkMainThread::GtkMainThread()
    : owner_(std::this_thread::get_id()), shared_(std::make_shared<Shared>()) {
  shared_->loop = g_main_loop_new(nullptr, FALSE);
}

GtkMainThread::~GtkMainThread() {
  quit();
  g_main_loop_unref(shared_->loop);
}

std::expected<std::shared_ptr<GtkMainThread>, std::string> GtkMainThread::init(
    const std::string& program_name) {
  g_set_prgname(program_name.c_str());
  // The toolkit opens its display and makes its first calls into the X extensions here.
  bool opened = false;
  x11::with_x_extensions_locked([&opened] {
#if defined(__SANITIZE_ADDRESS__)
    // GTK's start keeps what its accessibility bridge allocates (its bus connection and
    // the names it copies) for the life of the process; the leak checker leaves it out.
    __lsan::ScopedDisabler kept_for_life;
#endif
    opened = gtk_init_check(nullptr, nullptr);
  });
  if (!opened) {
    return std::unexpected(std::string("no display for the window toolkit"));
  }
  survive_display_loss();
  return std::shared_ptr<GtkMainThread>(new GtkMainThread());
}

bool GtkMainThread::run(const std::function<void()>& work) {
  if (is_current()) {
    work();
    return true;
  }
  auto job = std::make_shared<Job>(work);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return false;
    shared_->pending.insert(job);
  }
  auto delivery = std::make_unique<Delivery>(Delivery{shared_, job});
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver, delivery.release(), drop_delivery);
  std::unique_lock lock(job->mutex);
  job->changed.wait(lock, [&] { return job->state != Job::State::Waiting; });
  return job->state == Job::State::Done;
}

void GtkMainThread::on_quit_signals(std::function<void()> handler) {
  auto shared_handler = std::make_shared<std::function<void()>>(std::move(handler));
  for (const int signal_number : {SIGINT, SIGTERM}) {
    auto holder = std::make_unique<std::shared_ptr<std::function<void()>>>(shared_handler);
    g_unix_signal_add_full(
        G_PRIORITY_HIGH, signal_number,
        [](gpointer data) -> gboolean {
          (**static_cast<std::shared_ptr<std::function<void()>>*>(data))();
          return G_SOURCE_CONTINUE;
        },
        holder.release(),
        [](gpointer data) {
          std::unique_ptr<std::shared_ptr<std::function<void()>>>(
              static_cast<std::shared_ptr<std::function<void()>>*>(data));
        });
  }
}

void GtkMainThread::run_loop() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
  }
  g_main_loop_run(shared_->loop);
}

void GtkMainThread::quit() {
  std::set<std::shared_ptr<Job>> refused;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->stopped = true;
    refused.swap(shared_->pending);
  }
  for (const auto& job : refused) job->finish(Job::State::Refused);
  // Quitting from inside the loop's own dispatch works for a loop that runs already and
  // for one that starts later alike.
  g_idle_add_full(G_PRIORITY_HIGH, quit_loop, g_main_loop_ref(shared_->loop),
                  reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
}

}  // namespace hv::platform::gtk
