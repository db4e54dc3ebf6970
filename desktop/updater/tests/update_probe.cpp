// Stands for the running program in the portable-update process test: installs the
// update named by the manifest at argv[1] (key argv[2], data folder argv[3]) and ends
// when the updater quits it, saying "quit" (or "error {text}").
#include <atomic>
#include <cstdio>

#include "desktop/updater/updater.hpp"
#include "testing/test_app.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  hv::desktop::testing::TestApp app(hv::core::AppKind::Velmarot, nullptr, nullptr, argv[3],
                                    [&](hv::desktop::AppStateInit& init) {
                                      init.config.update = {argv[1], "stable", argv[2]};
                                    });
  std::atomic<bool> quit{false};
  const auto host = hv::desktop::running_updater_host([&] { quit = true; });
  auto installed = hv::desktop::download_and_install_update(app.handle(), host);
  if (!installed) {
    std::printf("error %s\n", installed.error().c_str());
    return 1;
  }
  std::printf(quit ? "quit\n" : "no quit\n");
  return quit ? 0 : 1;
}
