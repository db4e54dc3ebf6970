#pragma once
// The thread that runs GTK. GTK is called only there: other threads hand their work to
// it and wait for the answer, and work handed over after the loop has ended is refused
// instead of waiting for ever.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace hv::platform::gtk {

class GtkMainThread {
 public:
  // Initialises GTK on the calling thread, which becomes the GTK thread, for the display
  // of the environment; the reason when no display can be opened. `program_name` names
  // the program's windows to the desktop (their class).
  static std::expected<std::shared_ptr<GtkMainThread>, std::string> init(
      const std::string& program_name);

  GtkMainThread(const GtkMainThread&) = delete;
  GtkMainThread& operator=(const GtkMainThread&) = delete;
  ~GtkMainThread();

  bool is_current() const { return std::this_thread::get_id() == owner_; }

  // Runs `work` on the GTK thread (at once when called there) and waits until it has
  // run. False, and `work` does not run, once the loop has ended.
  bool run(const std::function<void()>& work);

  // `run` for work with an answer: none when it did not run.
  template <class F>
  auto call(F&& work) -> std::optional<std::invoke_result_t<F&>> {
    std::optional<std::invoke_result_t<F&>> answer;
    if (!run([&] { answer.emplace(work()); })) return std::nullopt;
    return answer;
  }

  // SIGINT and SIGTERM run `handler` on the GTK thread. The toolkit's own threads do not
  // keep these signals blocked, so a signal must have a handler wherever it lands.
  void on_quit_signals(std::function<void()> handler);

  // Runs the main loop on the GTK thread until `quit`.
  void run_loop();
  // Ends the loop (from any thread, before or while it runs) and refuses the work that
  // still waits for it.
  void quit();

  struct Shared;

 private:
  GtkMainThread();
  std::thread::id owner_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace hv::platform::gtk
