/*
 * Compares lengths first, because CRYPTO_memcmp reads the same number of bytes from both.
 */
#include "tools/signal-server/secrets.hpp"

#include <openssl/crypto.h>

namespace hv::signal_server {

bool secrets_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hv::signal_server
