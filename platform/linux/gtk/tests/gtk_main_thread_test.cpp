#include "platform/linux/gtk/gtk_main_thread.hpp"

#include <atomic>
#include <thread>

#include "testing/gtk_test_display.hpp"

namespace hv::platform::gtk {
namespace {

using hv::testing::GtkDisplayTest;
using hv::testing::pump_until;

TEST_F(GtkDisplayTest, WorkFromOtherThreadsRunsOnTheGtkThread) {
  EXPECT_TRUE(gtk_->is_current());
  std::atomic<bool> ran_here{false};
  EXPECT_TRUE(gtk_->run([&] { ran_here = gtk_->is_current(); }));
  EXPECT_TRUE(ran_here);

  std::atomic<int> answered{0};
  std::thread other([&] {
    EXPECT_FALSE(gtk_->is_current());
    auto answer = gtk_->call([&] { return gtk_->is_current() ? 42 : -1; });
    answered = answer.value_or(0);
  });
  EXPECT_TRUE(pump_until([&] { return answered.load() != 0; }));
  other.join();
  EXPECT_EQ(answered.load(), 42);
}

TEST_F(GtkDisplayTest, QuitReleasesWaitersAndRefusesLaterWork) {
  // A hand-over of its own, so that the shared one keeps running for the other tests.
  auto own = GtkMainThread::init(hv::testing::kTestProgramName);
  ASSERT_TRUE(own) << own.error();
  auto gtk = *own;
  // A thread waits for a loop that never runs its work: quitting releases it.
  std::atomic<int> outcome{0};
  std::thread waiting([&] { outcome = gtk->run([] {}) ? 1 : 2; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gtk->quit();
  waiting.join();
  EXPECT_EQ(outcome.load(), 2);

  std::atomic<bool> ran{false};
  std::thread late([&] { EXPECT_FALSE(gtk->run([&] { ran = true; })); });
  late.join();
  EXPECT_FALSE(ran);
  gtk->run_loop();  // returns at once: the loop has ended
}

}  // namespace
}  // namespace hv::platform::gtk
