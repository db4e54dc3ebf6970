#pragma once
// Makes thread creation fail for real, as when the system has no room for another thread:
// while refusing, every thread started without its own attributes asks for a stack
// larger than any address space, which the system cannot give.
#include <pthread.h>

#include <cstddef>

namespace hv::testing {

class ThreadRefusal {
 public:
  ThreadRefusal() { pthread_getattr_default_np(&saved_); }
  ~ThreadRefusal() {
    allow();
    pthread_attr_destroy(&saved_);
  }
  ThreadRefusal(const ThreadRefusal&) = delete;
  ThreadRefusal& operator=(const ThreadRefusal&) = delete;

  // False when the default could not be changed.
  bool refuse() {
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    const bool set = pthread_attr_setstacksize(&huge, std::size_t{1} << 50) == 0 &&
                     pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
    refusing_ = set;
    return set;
  }
  void allow() {
    if (refusing_) pthread_setattr_default_np(&saved_);
    refusing_ = false;
  }

 private:
  pthread_attr_t saved_{};
  bool refusing_ = false;
};

}  // namespace hv::testing
