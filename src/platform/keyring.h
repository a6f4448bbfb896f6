// Where the library keeps the few secrets it obtains (sign-in tokens): a small store of named
// secrets. Secrets are never logged and no error message carries one.
//
// Thread rules: every store may be used from several threads at once. Calls block only on local
// IPC (the session bus), never on the network.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"

namespace platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The secret kept under `name`, or nullopt.
  virtual std::optional<std::string> load(const std::string& name) = 0;
  // Keeps `secret` under `name`, replacing what was there; `label` is what a keyring shows the user.
  // Raises when it cannot be kept.
  virtual void save(const std::string& name, const std::string& label, const std::string& secret) = 0;
  // Forgets `name`; nothing when it is absent. Raises when it cannot be forgotten.
  virtual void remove(const std::string& name) = 0;
  // Whether secrets outlive the process (a keyring) or not (process memory).
  virtual bool persistent() const = 0;
};

// Secrets in this process's memory only, gone when it ends.
std::shared_ptr<SecretStore> makeProcessSecretStore();

// The user's keyring through libsecret (the Secret Service on the session bus), each secret under
// the attributes "application" = `applicationName` and "name". libsecret is loaded from `library`
// at the first read or write. When it cannot be loaded, no session bus is there or no Secret
// Service answers, the store says so once in `log` and keeps secrets for the process only from
// then on.
std::shared_ptr<SecretStore> makeUserKeyring(std::string applicationName, std::shared_ptr<Log> log,
                                            std::string library = "libsecret-1.so.0");

}  // namespace platform
