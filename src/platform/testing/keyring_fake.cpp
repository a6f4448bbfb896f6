/*
 * Keeps secrets in a map and the labels of saves in a list, both behind one mutex; while the
 * failing switch is on, load, save and remove throw before touching either.
 */
#include "platform/errors.h"
#include "platform/testing/keyring_fake.h"

namespace platform {

// ---- FakeSecretStore ----

std::optional<std::string> FakeSecretStore::load(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (failing_) throw Error(ErrorKind::Failure, "scripted keyring failure");
  auto it = secrets_.find(name);
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

void FakeSecretStore::save(const std::string& name, const std::string& label, const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (failing_) throw Error(ErrorKind::Failure, "scripted keyring failure");
  secrets_[name] = secret;
  // Saving one name twice leaves one secret, the newer, but two labels; remove takes no label
  // away.
  labels_.push_back(label);
}

void FakeSecretStore::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (failing_) throw Error(ErrorKind::Failure, "scripted keyring failure");
  secrets_.erase(name);
}

void FakeSecretStore::setFailing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

// Reads the store even while failing is set, so tests can check that nothing changed.
std::map<std::string, std::string> FakeSecretStore::secrets() const {
  std::lock_guard lock(mutex_);
  return secrets_;
}

std::vector<std::string> FakeSecretStore::labels() const {
  std::lock_guard lock(mutex_);
  return labels_;
}

}  // namespace platform
