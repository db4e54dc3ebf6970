#pragma once
// Client of the server's device directory: whether a connection code belongs to a known,
// online device, and the host's signed presence report. Both use `api_url`.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "authentication/records.hpp"

namespace hv::desktop {

enum class LookupOutcome : std::uint8_t {
  NoServer = 0,
  Unreachable = 1,
  NotFound = 2,
  Offline = 3,
  Online = 4
};

// The code must hold exactly nine ASCII digits, the first not 0, else `NotFound` with
// nothing sent; the body carries the caller's text unchanged.
LookupOutcome lookup_device(std::string_view base, std::string_view code);

// "online", "rejected", "unreachable" or "unconfigured". Resent once after a transport
// failure.
std::string report_presence(std::string_view base, const authentication::PresenceProof& proof);

// Online state of up to 12 nine-digit codes, looked up in parallel: code → "online",
// "offline" or "unknown". Entries without exactly nine digits are left out.
std::map<std::string, std::string> recent_presence(std::string_view base,
                                                   const std::vector<std::string>& target_ids);

}  // namespace hv::desktop
