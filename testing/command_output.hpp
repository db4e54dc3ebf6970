#pragma once
// The standard output of a shell command, for tests that ask other programs (X clients
// such as xdotool, xprop or xclip) what they see.
#include <stdio.h>

#include <string>

namespace hv::testing {

inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

}  // namespace hv::testing
