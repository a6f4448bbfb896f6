// Communicator: the ad system's session with the ad server. It keeps the base data that identifies
// the game and the device, the table of registered modules, the state flags and the refresh gate,
// and runs the refresh cycle: each pass asks the modules for their members, sends a signed "ss"
// request, hands an accepted answer to the modules, tells the host through its listener (posted
// with AdSystem::Post), saves the answer and schedules the next pass.
//
// Thread rules: the host's calls may come from its threads while passes, the start-up work and
// the language fan-out run on the scheduler's pool and the network event on its worker thread.
// No lock is held while a module, the listener or the scheduler is called.
// Ownership: created by Create() and owned through shared_ptr (the host's boundary object, the
// modules). From Create() until Release() it also keeps itself alive, as its scheduled passes and
// its network subscription do on the platform it stands in for: a host that drops its last
// reference does not stop the refresh cycle. The module table owns each registered module until
// the module empties its slot (Video, which cannot, for the Communicator's life). Release() ends
// both: the Communicator then lives only as long as someone holds it, the table reaches its
// modules weakly, and passes and delayed work reach the Communicator weakly, so no cycle is left.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adsystem/impl/ad_system.h"
#include "adsystem/impl/parameters.h"
#include "platform/event.h"
#include "platform/json.h"
#include "platform/services.h"
#include "platform/text.h"
#include "tessera/adsystem.h"

namespace adsystem::impl {

// What a module of the ad system implements so the Communicator can call it. Calls for different
// passes may come from different threads at once.
class ICommunicatorModule {
 public:
  virtual ~ICommunicatorModule() = default;
  // Once per Communicator::Start, first thing of the start-up work.
  virtual void Start() = 0;
  // Adds the module's members to the "ss" request of pass `refreshCount`; may replace `query`
  // with another object. `testMode` is the test-mode bit as the pass began.
  virtual void BuildRefreshQuery(platform::JsonNode& query, bool testMode, int64_t refreshCount) = 0;
  // Replays the last accepted answer at start-up; both times are tick counts (saved, accepted).
  virtual void RefreshFromCache(const platform::JsonNode& json, int64_t savedTime, int64_t savedUptim) = 0;
  // The accepted answer to pass `refreshCount`.
  virtual void Refresh(const platform::JsonNode& data, int64_t refreshCount) = 0;
  // Pass `refreshCount` got no usable answer: what it sent must be sent again.
  virtual void RefreshFailed(int64_t refreshCount) = 0;
  // On registration and on every language change; null when no language is set.
  virtual void SetLanguage(const platform::Text& lang) = 0;
};

// The host's callbacks as the core sees them (the boundary adapts the host's ICommunicator). They
// run inside callbacks posted to the AdSystem; an exception they raise goes to whoever drains.
class CommunicatorListener {
 public:
  virtual ~CommunicatorListener() = default;
  virtual void OnCommunicatorResponseReceived() = 0;
  virtual void OnCommunicatorResponseReceiveFailed() = 0;
  virtual void OnCommunicatorDeviceIdLoaded() = 0;
};

class Communicator : public std::enable_shared_from_this<Communicator> {
 public:
  enum EStateFlags : int32_t {
    STATE_EMPTY = 0,
    STATE_CONNECTED_TO_INTERNET = 1,
    STATE_IS_TEST_MODE = 2,
    STATE_IS_STARTED = 4,
    STATE_IS_STOPPED = 8,
    STATE_IS_CANCELED = 16,
  };

  // The fixed parts of the ad server's address; the host (and port) is the deployment setting
  // "ad_server_host".
  static constexpr const char* SERVER_SCHEME = "http";
  static constexpr const char* SERVER_PATH = "/UDS/update_hd.php";
  static constexpr const char* kDefaultServerHost = "127.0.0.1:8080";

  // Builds the base data, registers with the AdSystem singleton, follows the network status and
  // posts OnCommunicatorDeviceIdLoaded. `listener` may be null (every callback is skipped).
  // Raises Error(InvalidOperation) when there is no singleton, Error(InvalidArgument) for null
  // parameters or a malformed "ad_server_host".
  static std::shared_ptr<Communicator> Create(std::shared_ptr<platform::Services> services,
                                              std::shared_ptr<CommunicatorListener> listener,
                                              std::shared_ptr<Parameters> parameters);
  ~Communicator();
  Communicator(const Communicator&) = delete;
  Communicator& operator=(const Communicator&) = delete;

  // Starts the modules, replays the saved answer and runs the first pass, on a work item.
  void Start();
  // Takes the Communicator out of the singleton's listeners; Error(InvalidOperation) when there is
  // no singleton. Modules, the network subscription and scheduled passes stay, but no longer keep
  // the Communicator, nor it its modules, alive (this happens also when the singleton is gone).
  void Release();
  // Errors to the ad server as an "err" report; with `block` the call waits for the exchange.
  // Error(NullPointer) for a null message, and nothing is sent.
  void ReportError(const platform::Text& message, bool block);
  // A null language is ignored, the current one changes nothing; a new one is told to every
  // module on a work item.
  void SetLanguage(const platform::Text& lang);
  // Puts `module` (null: empties) in slot `id` and tells it the language at once. The table holds
  // `module` (and whatever it shares ownership with) until the slot is emptied or, after Release,
  // only weakly. Error(OutOfRange) for an id outside the table.
  void SetModule(ECommunicatorModule id, std::shared_ptr<ICommunicatorModule> module);

  std::string GetDeviceID() const;
  // The last accepted stamp carried forward by the tick count, in seconds; 0 before any.
  int64_t GetServerTime() const;
  int64_t GetTimeStamp() const;
  bool IsTestMode() const;
  bool IsConnectedToInternet() const;
  bool HasFocus() const;

  // The transport. `values` is completed in place with the base-data members it lacks when
  // `addBaseData`; the result is the answer's body when its "Content-Hash" matches, nullopt when
  // the exchange failed or the answer is not validated (an answer longer than the deployment's
  // "ad_server_max_answer_bytes" fails). Runs the exchange on the calling thread: only for a
  // caller that asked to wait (ReportError with `block`), never on the pool.
  std::optional<std::string> SendRequest(platform::JsonNode& values, bool addBaseData);
  std::optional<std::string> SendRequestToAddress(const std::string& address, platform::JsonNode& values,
                                                  bool addBaseData);
  // The same without waiting: `onAnswer` receives the result on a pool thread, exactly once unless
  // the library shuts down first. What escapes `onAnswer` is the pool's to log.
  using OnAnswer = std::function<void(std::optional<std::string> answer)>;
  void SendRequestAsync(platform::JsonNode values, bool addBaseData, OnAnswer onAnswer);

  static constexpr const char* kMaxAnswerSetting = "ad_server_max_answer_bytes";
  static constexpr uint64_t kDefaultMaxAnswerBytes = 8 * 1024 * 1024;
  // The "Content-Hash" of `data`: SHA-1 of the secret key followed by `data`, lowercase hex.
  std::string GetHash(std::string_view data) const;
  static std::string Sha1Hex(std::string_view data);

 private:
  class PhonyCommunicator;

  Communicator(std::shared_ptr<platform::Services> services, std::shared_ptr<CommunicatorListener> listener,
               std::shared_ptr<Parameters> parameters, std::string serverAddress);

  // Life cycle, through PhonyCommunicator.
  void ApplicationLaunching();
  void ApplicationActivated();
  void ApplicationDeactivated();
  void OnNetworkStatusChange();

  // Transport.
  // The signed request `values` to `uri`, completed as SendRequestToAddress does.
  platform::HttpRequest signedRequest(const std::string& uri, platform::JsonNode& values, bool addBaseData);
  // The body of `response` when its signature holds (moved out, never copied: an answer may be
  // megabytes); logs why not otherwise.
  std::optional<std::string> validated(const std::string& uri, platform::HttpResponse&& response) const;
  std::optional<std::string> GetValidatedData(std::string response, const std::string& hash) const;

  // Refresh cycle.
  void startUp();
  void AddRefreshTask(int64_t delayInSec, bool forced, bool recursive);
  void queueRefreshTask(int64_t delayInSec);
  // A task's pass has completed: its count goes, and a kept request is granted when it was the last.
  void endRefreshTask();
  void runRefreshTask();
  // Runs `pass` (which says whether it goes on later: held at the gate or waiting for its answer)
  // and releases the task's count unless it goes on; a failure that escapes it still releases the
  // count and schedules a retry.
  void completeRefreshTask(const std::function<bool()>& pass);
  // The pass up to the gate: true when it goes on later (held there, or sent).
  bool RefreshSession();
  void resumeHeldPass(bool testMode);
  // The pass from the gate on: the query, sent without waiting; the answer's handling completes
  // the task (finishPass).
  void continuePass(bool testMode);
  void finishPass(int64_t id, std::optional<std::string> answer);
  // Takes the answer's text, which it keeps in the settings once the modules have read it.
  void acceptOrReject(std::string answer, int64_t id);
  void failPass(int64_t id);

  // Calls `call` on every registered module in table order; each slot is read once.
  void forEachModule(const std::function<void(ICommunicatorModule&)>& call);
  // Posts one of the listener's operations to the singleton (dropped when there is none).
  void post(void (CommunicatorListener::*operation)());

  const std::shared_ptr<platform::Services> services_;
  const std::shared_ptr<Parameters> parameters_;
  const std::shared_ptr<CommunicatorListener> listener_;
  const std::string SERVER_ADDRESS_;
  std::shared_ptr<PhonyCommunicator> phonyCommunicator_;

  // A registered module: owned until Release, reached through `module` always.
  struct ModuleSlot {
    std::shared_ptr<ICommunicatorModule> owned;
    std::weak_ptr<ICommunicatorModule> module;
  };
  std::mutex modulesLock_;  // the table, keepAlive_ and released_
  std::array<ModuleSlot, static_cast<size_t>(ECommunicatorModule::MODULES_COUNT)> modules_;
  std::shared_ptr<Communicator> keepAlive_;  // this, from Create() until Release()
  bool released_ = false;

  mutable std::mutex sendDataLock_;  // SetLanguage writes while requests copy
  platform::JsonNode sendData_ = platform::JsonNode::object();

  std::atomic<int64_t> currentStamp_{0};
  std::atomic<int64_t> stampUpdate_{0};
  std::atomic<int64_t> refreshCount_{0};

  // stateFlags_ changes, the gate and the passes held at it are guarded by statesFlagsLock_; the
  // queries read the flag word without it.
  std::mutex statesFlagsLock_;
  std::atomic<int32_t> stateFlags_{STATE_EMPTY};
  bool gateOpen_ = false;
  std::vector<bool> heldPasses_;  // the test-mode bit each held pass noted as it began

  // Guards the counts and the kept request; held only around their tests and changes.
  std::mutex refreshTaskCountLock_;
  int32_t refreshTaskCount_ = 0;   // scheduled and their pass not yet completed (held ones too)
  int32_t waitingTaskCount_ = 0;   // scheduled and not yet started
  std::optional<int64_t> keptRequest_;  // a successor's delay, granted when the last pass completes

  platform::Subscription networkStatusChangedEventHandler_;  // last: unsubscribes first
};

}  // namespace adsystem::impl
