#include "platform/process_usage.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace hv::platform {
namespace {

constexpr std::uint64_t kHundredNsPerSecond = 10'000'000;

std::uint64_t timeval_100ns(const timeval& tv) {
  return static_cast<std::uint64_t>(tv.tv_sec) * kHundredNsPerSecond +
         static_cast<std::uint64_t>(tv.tv_usec) * 10;
}

class LinuxProcessUsage final : public ProcessUsageSource {
 public:
  std::optional<MemoryCounters> memory() override {
    std::ifstream in("/proc/self/status");
    if (!in) return std::nullopt;
    std::optional<std::uint64_t> rss, anon;
    std::uint64_t swap = 0;
    std::string key;
    std::uint64_t kb = 0;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      if (!(fields >> key >> kb)) continue;
      if (key == "VmRSS:")
        rss = kb * 1024;
      else if (key == "RssAnon:")
        anon = kb * 1024;
      else if (key == "VmSwap:")
        swap = kb * 1024;
    }
    if (!rss || !anon) return std::nullopt;
    return MemoryCounters{*rss, *anon + swap};
  }

  std::optional<ProcessTimes> process_times() override {
    rusage ru{};
    if (::getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
    return ProcessTimes{timeval_100ns(ru.ru_stime), timeval_100ns(ru.ru_utime)};
  }

  std::optional<SystemTimes> system_times() override {
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::nullopt;
    std::ifstream in("/proc/stat");
    std::string cpu;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                  steal = 0;
    if (!(in >> cpu >> user >> nice >> system >> idle) || cpu != "cpu") return std::nullopt;
    // Older kernels stop after idle; the rest then count as 0.
    in >> iowait >> irq >> softirq >> steal;
    auto to_100ns = [hz](std::uint64_t ticks) {
      return ticks * (kHundredNsPerSecond / static_cast<std::uint64_t>(hz));
    };
    SystemTimes t;
    t.idle = to_100ns(idle + iowait);
    t.kernel = to_100ns(system + irq + softirq + steal) + t.idle;
    t.user = to_100ns(user + nice);
    return t;
  }
};

}  // namespace

std::unique_ptr<ProcessUsageSource> make_linux_process_usage() {
  return std::make_unique<LinuxProcessUsage>();
}

}  // namespace hv::platform
