#pragma once
// Comparison of secrets (tickets, tokens, claim secrets, passwords) that takes no time
// depending on where two texts first differ.
#include <string_view>

namespace hv::signal_server {

// Equality in time that depends only on the lengths.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace hv::signal_server
