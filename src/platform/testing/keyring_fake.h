// An in-memory keyring for tests. Test-only: built into tessera_platform_testing, never into
// libtessera.so.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyring.h"

namespace platform {

// A keyring for tests: in memory, with a switch that makes every call fail.
class FakeSecretStore : public SecretStore {
 public:
  std::optional<std::string> load(const std::string& name) override;
  void save(const std::string& name, const std::string& label, const std::string& secret) override;
  void remove(const std::string& name) override;
  bool persistent() const override { return true; }

  void setFailing(bool failing);
  std::map<std::string, std::string> secrets() const;
  std::vector<std::string> labels() const;

 private:
  mutable std::mutex mutex_;
  bool failing_ = false;
  std::map<std::string, std::string> secrets_;
  std::vector<std::string> labels_;
};

}  // namespace platform
