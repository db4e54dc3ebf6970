#pragma once
// Instances in memory for tests: claims, releases and show requests by key.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/single_instance.hpp"

namespace hv::platform {

class FakeInstanceRegistry final : public InstanceRegistry {
 public:
  FakeInstanceRegistry();

  // Marks `key` as held by another process, or frees it again.
  void hold_elsewhere(const std::string& key, bool held = true);
  // Makes claims fail with `detail` (Failed) until called with none.
  void fail_claims(std::optional<std::string> detail);
  // After this many more refused claims of a key held elsewhere, that key is freed
  // (the other process ended).
  void release_after_claims(const std::string& key, int claims);

  int claims() const;
  int signals(const std::string& key) const;

  std::expected<std::unique_ptr<InstanceSignal>, InstanceClaimError> claim(
      std::string_view key) override;
  // The holder's answer; nullopt while no claim of this registry holds `key`.
  std::optional<std::string> signal(std::string_view key) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace hv::platform
