// A preloaded library for the process tests that takes the direct path between two
// programs on one machine away: an outgoing TCP connection is refused (ECONNREFUSED) unless
// its port is listed in HV_TEST_CONNECT_ALLOW (comma-separated), so the programs reach the
// signalling server and its relays but not each other's listeners. Unix sockets (the X
// server, PulseAudio) pass. Built with the tests only; never part of the program.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using ConnectFn = int (*)(int, const sockaddr*, socklen_t);

int port_of(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return -1;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return ntohs(in.sin_port);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    return ntohs(in6.sin6_port);
  }
  return -1;  // not an internet address: let it through
}

bool allowed(int port) {
  const char* list = std::getenv("HV_TEST_CONNECT_ALLOW");
  if (list == nullptr) return false;
  while (*list != '\0') {
    char* end = nullptr;
    const long value = std::strtol(list, &end, 10);
    if (end == list) return false;
    if (value == port) return true;
    list = *end == ',' ? end + 1 : end;
  }
  return false;
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  static const auto real = reinterpret_cast<ConnectFn>(dlsym(RTLD_NEXT, "connect"));
  const int port = port_of(address, length);
  if (port >= 0 && !allowed(port)) {
    errno = ECONNREFUSED;
    return -1;
  }
  return real(fd, address, length);
}
