#pragma once
// Client of the server's device directory: whether a connection code belongs to a known,
// online device, and the host's signed presence report and offline notice. Its base address is
// `api_url`.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authentication/records.hpp"
#include "desktop/signaling/server_endpoint.hpp"
#include "networking/http.hpp"

namespace hv::desktop {

enum class LookupOutcome : std::uint8_t {
  NoServer = 0,
  Unreachable = 1,
  NotFound = 2,
  Offline = 3,
  Online = 4
};

// A lookup's outcome with the device's identity key when the server gave one.
struct DeviceLookup {
  LookupOutcome outcome = LookupOutcome::NoServer;
  std::optional<std::string> public_key_hex;
};

class DirectoryClient {
 public:
  // An empty base means no server is configured.
  explicit DirectoryClient(std::string base,
                           networking::HttpAgent agent = networking::shared_http_agent());

  // The code must hold exactly nine ASCII digits, the first not 0, else `NotFound` with
  // nothing sent; the body carries the caller's text unchanged.
  LookupOutcome lookup_device(std::string_view code) const;
  DeviceLookup find_device(std::string_view code) const;

  // "online", "rejected", "unreachable" or "unconfigured". Resent once after a transport
  // failure.
  std::string report_presence(const authentication::PresenceProof& proof) const;

  // Tells the directory that this device goes offline (it quits), with its signed notice.
  // True when the server took it; sent once, a failure is logged.
  bool withdraw_presence(const authentication::OfflineNotice& notice) const;

  // Online state of up to 12 nine-digit codes, looked up in parallel: code → "online",
  // "offline" or "unknown". Entries without exactly nine digits are left out.
  std::map<std::string, std::string> recent_presence(
      const std::vector<std::string>& target_ids) const;

 private:
  ServerEndpoint server_;
};

}  // namespace hv::desktop
