// The user's keyring through libsecret, and the process-only store it falls back to. libsecret
// (and GIO and GLib with it) is loaded only when a saved secret is first read or written, so the
// library loads, and costs nothing more to load, where it is not installed. Only its types and
// constants come from its headers; every function is looked up in the loaded library.
#include "platform/keyring.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/runtime_library.h"

namespace platform {
namespace {

// Keeps named secrets in the user's keyring and moves to an in-memory map once the keyring proves
// absent. libsecret is called only after useKeyring() agrees, which probes for a session bus once;
// an error from it goes to fallBack(), which decides whether to switch stores. The switch is
// one-way: unavailable_ is set and not reset, so later calls go straight to the map. Threads may
// call together: a mutex guards the map, an atomic flag the switch.
class ProcessSecretStore final : public SecretStore {
 public:
  std::optional<std::string> load(const std::string& name) override {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(name);
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  void save(const std::string& name, const std::string&, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    secrets_[name] = secret;
  }
  void remove(const std::string& name) override {
    std::lock_guard lock(mutex_);
    secrets_.erase(name);
  }
  bool persistent() const override { return false; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
};

const SecretSchema* schema() {
  // Static because callers receive its address; the entry with a null name ends the attribute
  // list. The two names must match those passed in the lookup, store and clear calls.
  static const SecretSchema kSchema = {"tessera.Credential",
                                       SECRET_SCHEMA_NONE,
                                       {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Without a session bus, GIO would try to autolaunch one; a keyring cannot answer there anyway.
bool sessionBusPresent() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  // With no address in the environment, the bus is looked for at its usual place, for example
  // /run/user/1000/bus when XDG_RUNTIME_DIR is /run/user/1000. A plain file there does not count,
  // and an unset or empty variable ends the test before stat().
  return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The few libsecret and GLib functions the keyring uses, from the library loaded at a store's
// first use.
struct SecretFunctions {
  using Lookup = gchar* (*)(const SecretSchema*, GCancellable*, GError**, ...);
  using Store = gboolean (*)(const SecretSchema*, const gchar*, const gchar*, const gchar*, GCancellable*, GError**, ...);
  using Clear = gboolean (*)(const SecretSchema*, GCancellable*, GError**, ...);
  using Free = void (*)(gchar*);
  using FreeError = void (*)(GError*);
  using Quark = GQuark (*)();

  Lookup lookup = nullptr;
  Store store = nullptr;
  Clear clear = nullptr;
  Free free = nullptr;
  FreeError freeError = nullptr;
  Quark secretError = nullptr, dbusError = nullptr, ioError = nullptr;

  // Loads `library`; on failure says why in `why` and returns false.
  bool load(const std::string& library, std::string& why) {
    RuntimeLibrary loaded(library);
    loaded.find(lookup, "secret_password_lookup_sync");
    loaded.find(store, "secret_password_store_sync");
    loaded.find(clear, "secret_password_clear_sync");
    loaded.find(free, "secret_password_free");
    loaded.find(secretError, "secret_error_get_quark");
    loaded.find(freeError, "g_error_free");
    loaded.find(dbusError, "g_dbus_error_quark");
    loaded.find(ioError, "g_io_error_quark");
    why = loaded.why("the keyring");
    return why.empty();
  }
};

class UserKeyring final : public SecretStore {
 public:
  UserKeyring(std::string application, std::shared_ptr<Log> log, std::string library)
      : application_(std::move(application)),
        log_(std::move(log)),
        library_(std::move(library)),
        fallback_(makeProcessSecretStore()) {}

  std::optional<std::string> load(const std::string& name) override {
    if (!useKeyring()) return fallback_->load(name);
    GError* error = nullptr;
    gchar* secret = secret_.lookup(schema(), nullptr, &error, "application", application_.c_str(), "name",
                                   name.c_str(), nullptr);
    if (error) return fallBack(error) ? fallback_->load(name) : std::nullopt;
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_.free(secret);  // wipes the copy libsecret made
    return out;
  }

  void save(const std::string& name, const std::string& label, const std::string& secret) override {
    if (!useKeyring()) return fallback_->save(name, label, secret);
    GError* error = nullptr;
    secret_.store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error, "application",
                  application_.c_str(), "name", name.c_str(), nullptr);
    if (!error) return;
    if (fallBack(error)) return fallback_->save(name, label, secret);
    throw Error(ErrorKind::Failure, "the keyring did not keep " + name);
  }

  void remove(const std::string& name) override {
    fallback_->remove(name);
    if (!useKeyring()) return;
    GError* error = nullptr;
    secret_.clear(schema(), nullptr, &error, "application", application_.c_str(), "name", name.c_str(), nullptr);
    if (error && !fallBack(error)) throw Error(ErrorKind::Failure, "the keyring did not forget " + name);
  }

  bool persistent() const override { return !unavailable_.load(); }

 private:
  bool useKeyring() {
    if (unavailable_.load()) return false;
    std::call_once(probed_, [&] {
      std::string why;
      if (!secret_.load(library_, why)) return giveUp(why);
      if (!sessionBusPresent()) giveUp("no session bus");
    });
    return !unavailable_.load();
  }

  // A keyring that is not there (no Secret Service on the bus) means the process store from now
  // on; any other refusal is that call's failure. Frees `error`.
  bool fallBack(GError* error) {
    const bool absent = error->domain == secret_.dbusError() || error->domain == secret_.ioError() ||
                        (error->domain == secret_.secretError() && error->code == SECRET_ERROR_PROTOCOL);
    const std::string message = error->message ? error->message : "";
    secret_.freeError(error);
    if (absent) giveUp("no Secret Service answers: " + message);
    return absent;
  }

  void giveUp(const std::string& why) {
    if (unavailable_.exchange(true)) return;
    if (log_) log_->write("keyring: " + why + "; sign-in tokens are kept for this process only");
  }

  const std::string application_;
  const std::shared_ptr<Log> log_;
  const std::string library_;
  const std::shared_ptr<SecretStore> fallback_;
  std::once_flag probed_;
  SecretFunctions secret_;  // set once, in probed_
  std::atomic<bool> unavailable_{false};
};

}  // namespace

std::shared_ptr<SecretStore> makeProcessSecretStore() { return std::make_shared<ProcessSecretStore>(); }

std::shared_ptr<SecretStore> makeUserKeyring(std::string applicationName, std::shared_ptr<Log> log,
                                            std::string library) {
  return std::make_shared<UserKeyring>(std::move(applicationName), std::move(log), std::move(library));
}

}  // namespace platform
