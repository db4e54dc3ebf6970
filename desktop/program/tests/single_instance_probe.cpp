// Test helper: one start of the program's single-instance check.
//   single_instance_probe <folder> <key> [switches...]
// Prints "second" and what the running instance did with its request ("answered",
// "silent", "not-asked") and exits 0 when another instance runs. As the instance it prints
// "instance", then "show" for every show request until its standard input closes.
// Every relaunch retry prints "retry".
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/program/single_instance.hpp"

int main(int argc, char** argv) {
  using namespace hv;
  if (argc < 3) return 2;
  auto registry = platform::make_linux_instance_registry(argv[1]);
  std::vector<std::string> args{argv[0]};
  for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
  desktop::SingleInstanceDeps deps{*registry, core::system_clock(),
                                   [](std::chrono::milliseconds d) {
                                     std::cout << "retry" << std::endl;
                                     std::this_thread::sleep_for(d);
                                   }};
  auto outcome = desktop::acquire_single_instance(deps, argv[2], args);
  if (!outcome.is_instance) {
    switch (outcome.reply) {
      case desktop::RunningCopyReply::Answered:
        std::cout << "second answered" << std::endl;
        break;
      case desktop::RunningCopyReply::Silent:
        std::cout << "second silent" << std::endl;
        break;
      case desktop::RunningCopyReply::NotAsked:
        std::cout << "second not-asked" << std::endl;
        break;
    }
    return 0;
  }
  if (!outcome.signal) {
    std::cout << "instance-without-signal" << std::endl;
    return 0;
  }
  std::cout << "instance" << std::endl;
  auto& signal = *outcome.signal;
  std::jthread stdin_watch([&signal] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    signal.stop();
  });
  while (signal.wait()) std::cout << "show" << std::endl;
  return 0;
}
