// The message dialog queue, Facebook and Twitter as a host game sees them: activated by name from
// the dlopen'ed library, called by slot, with a dialog and its operation implemented here and a
// Twitter API on 127.0.0.1.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "tessera/host.h"
#include "host_fixture.h"
#include "support/loopback_server.h"
#include "tessera/gcs.h"
#include "tessera/mirelonjovex.h"

namespace {

using namespace MirelonJovex;
using tessera::host::Library;
using tessera::host::Ref;
using CommandOperation = IAsyncOperation<IUICommand*>;

// Polls `done` until it holds or 20 seconds have passed.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

AsyncStatus statusOf(CommandOperation* operation) {
  Ref<IAsyncInfo> info;
  EXPECT_EQ(operation->QueryInterface(IAsyncInfo::IID, reinterpret_cast<void**>(info.put())), S_OK);
  AsyncStatus status = AsyncStatus::Started;
  info->get_Status(&status);
  return status;
}

class HostCommand final : public tessera::host::Implements<IUICommand> {
 public:
  HRESULT get_Label(HSTRING* result) override {
    *result = nullptr;
    return S_OK;
  }
};

// The host's side of one showing: the library sets its completion handler, the test closes it.
class ShowOperation final : public tessera::host::Implements<CommandOperation> {
 public:
  HRESULT put_Completed(IAsyncOperationCompletedHandler<IUICommand*>* handler) override {
    std::lock_guard lock(mutex_);
    handler->AddRef();
    handler_ = handler;
    return S_OK;
  }
  HRESULT get_Completed(IAsyncOperationCompletedHandler<IUICommand*>** handler) override {
    *handler = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetResults(IUICommand** results) override {
    command_->AddRef();
    *results = command_;
    return S_OK;
  }
  // Closes the dialog with `command`, on the calling thread.
  bool close(IUICommand* command) {
    IAsyncOperationCompletedHandler<IUICommand*>* handler = nullptr;
    {
      std::lock_guard lock(mutex_);
      handler = std::exchange(handler_, nullptr);
      command_ = command;
    }
    if (!handler) return false;
    handler->Invoke(this, AsyncStatus::Completed);
    handler->Release();
    return true;
  }

 private:
  std::mutex mutex_;
  IAsyncOperationCompletedHandler<IUICommand*>* handler_ = nullptr;
  IUICommand* command_ = nullptr;
};

class HostDialog final : public tessera::host::Implements<IMessageDialog> {
 public:
  HRESULT ShowAsync(CommandOperation** operation) override {
    shownOn = std::this_thread::get_id();
    auto* shown = new ShowOperation();
    shown->AddRef();
    operation_.store(shown);
    *operation = shown;
    return S_OK;
  }
  // The operation of the showing, once ShowAsync has been called.
  ShowOperation* operation() const { return operation_.load(); }
  std::thread::id shownOn;  // read once operation() is set

 private:
  ~HostDialog() override {
    if (auto* o = operation_.load()) o->Release();
  }
  std::atomic<ShowOperation*> operation_{nullptr};
};

class TaskEnd final : public GCS::TaskJovexTaskEnd {
 public:
  explicit TaskEnd(std::function<void()> body) : body_(std::move(body)) {}
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    *object = (iid == IUnknown::IID || iid == GCS::TaskJovexTaskEnd::IID) ? this : nullptr;
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }  // lives on the test's stack
  HRESULT Invoke() override {
    body_();
    return S_OK;
  }
  std::atomic<uint32_t> refs{1};

 private:
  std::function<void()> body_;
};

using HostSocialTest = testhost::HostFolderTest;

TEST_F(HostSocialTest, FactoriesByNameServeTheirInterfaces) {
  Library lib;
  for (auto name : {u"MirelonJovex.MessageDialogExtensions", u"MirelonJovex.Facebook", u"MirelonJovex.Twitter"}) {
    IActivationFactory* factory = nullptr;
    ASSERT_EQ(lib.factory(name, &factory), S_OK);
    factory->Release();
  }
  IActivationFactory* factory = nullptr;
  EXPECT_EQ(lib.factory(u"MessageDialogExtensions", &factory), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);

  // Statics only: no instances.
  ASSERT_EQ(lib.factory(u"MirelonJovex.MessageDialogExtensions", &factory), S_OK);
  IInspectable* instance = nullptr;
  EXPECT_TRUE(FAILED(factory->ActivateInstance(&instance)));
  EXPECT_EQ(instance, nullptr);
  factory->Release();

  EXPECT_TRUE(IMessageDialogExtensionsStatic::IID == tessera::iidOf("MirelonJovex.IMessageDialogExtensionsStatic"));
  EXPECT_TRUE(IFacebookClass::IID == tessera::iidOf("MirelonJovex.IFacebookClass"));
  EXPECT_TRUE(ITwitterClass::IID == tessera::iidOf("MirelonJovex.ITwitterClass"));
  EXPECT_TRUE(CommandOperation::IID == tessera::iidOf("Windows.Foundation.IAsyncOperation`1<MirelonJovex.IUICommand>"));
}

// The host's thread that first asked the library for a class is the UI thread: dialogs queued
// there show one at a time, in order, each through the host's ShowAsync on that thread when the
// host closes the one before there. Other host threads and the library's own threads are refused.
TEST_F(HostSocialTest, DialogsQueuedOnTheHostsUiThreadShowOneAtATime) {
  Library lib;
  Ref<IMessageDialogExtensionsStatic> statics(
      lib.factoryAs<IMessageDialogExtensionsStatic>(u"MirelonJovex.MessageDialogExtensions"));
  using ShowAsyncQueue = HRESULT (*)(IMessageDialogExtensionsStatic*, IMessageDialog*, CommandOperation**);
  const auto show = tessera::host::slot<ShowAsyncQueue>(statics.p, 6);
  const auto uiThread = std::this_thread::get_id();

  Ref<HostDialog> first(new HostDialog()), second(new HostDialog()), third(new HostDialog());
  Ref<HostDialog> strayHost(new HostDialog()), strayLibrary(new HostDialog());

  // From another thread of the host's: the call succeeds, its operation fails, nothing is shown.
  Ref<CommandOperation> refusedHost;
  std::thread([&] { EXPECT_EQ(show(statics.p, strayHost.p, refusedHost.put()), S_OK); }).join();
  EXPECT_EQ(statusOf(refusedHost.p), AsyncStatus::Error);
  IUICommand* none = nullptr;
  EXPECT_EQ(refusedHost->GetResults(&none), E_ILLEGAL_METHOD_CALL);
  EXPECT_EQ(strayHost->operation(), nullptr);

  // From the library's thread that runs a TaskJovex's end: refused the same way.
  Ref<CommandOperation> refusedLibrary;
  std::atomic<bool> ended{false};
  TaskEnd onEnd([&] {
    show(statics.p, strayLibrary.p, refusedLibrary.put());
    ended = true;
  });
  Ref<GCS::ITaskJovexClass> task(lib.activate<GCS::ITaskJovexClass>(u"GCS.TaskJovex"));
  ASSERT_EQ(task->put_onEnd(&onEnd), S_OK);
  ASSERT_EQ(task->Start(0), S_OK);
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(statusOf(refusedLibrary.p), AsyncStatus::Error);
  EXPECT_EQ(strayLibrary->operation(), nullptr);

  Ref<CommandOperation> firstResult, secondResult, thirdResult;
  ASSERT_EQ(show(statics.p, first.p, firstResult.put()), S_OK);
  ASSERT_EQ(show(statics.p, second.p, secondResult.put()), S_OK);
  ASSERT_EQ(show(statics.p, third.p, thirdResult.put()), S_OK);
  ASSERT_NE(first->operation(), nullptr) << "an idle queue shows at once";
  EXPECT_EQ(first->shownOn, uiThread);
  EXPECT_EQ(second->operation(), nullptr);
  EXPECT_EQ(statusOf(firstResult.p), AsyncStatus::Started);

  Ref<HostCommand> yes(new HostCommand()), no(new HostCommand()), later(new HostCommand());
  ASSERT_TRUE(first->operation()->close(yes.p));
  ASSERT_EQ(statusOf(firstResult.p), AsyncStatus::Completed);
  ASSERT_NE(second->operation(), nullptr);
  EXPECT_EQ(second->shownOn, uiThread);
  EXPECT_EQ(third->operation(), nullptr);
  IUICommand* chosen = nullptr;
  ASSERT_EQ(firstResult->GetResults(&chosen), S_OK);
  EXPECT_EQ(chosen, yes.p);
  chosen->Release();

  ASSERT_TRUE(second->operation()->close(no.p));
  ASSERT_EQ(statusOf(secondResult.p), AsyncStatus::Completed);
  ASSERT_NE(third->operation(), nullptr);
  EXPECT_EQ(third->shownOn, uiThread);
  ASSERT_EQ(secondResult->GetResults(&chosen), S_OK);
  EXPECT_EQ(chosen, no.p);
  chosen->Release();

  ASSERT_TRUE(third->operation()->close(later.p));
  ASSERT_EQ(statusOf(thirdResult.p), AsyncStatus::Completed);
  ASSERT_EQ(thirdResult->GetResults(&chosen), S_OK);
  EXPECT_EQ(chosen, later.p);
  chosen->Release();
}

// Without an application id in the deployment no log-in can start: the failure event, no window.
TEST_F(HostSocialTest, FacebookWithoutAnApplicationIdSaysSoThroughItsEvents) {
  Library lib;
  Ref<IFacebookClass> facebook(lib.activate<IFacebookClass>(u"MirelonJovex.Facebook"));
  using Getid = HRESULT (*)(IFacebookClass*, HSTRING*);
  using IsLoggedIn = HRESULT (*)(IFacebookClass*, bool*);
  using NoArgs = HRESULT (*)(IFacebookClass*);
  using PopTask = HRESULT (*)(IFacebookClass*, int32_t*);
  const auto pop = [&] {
    int32_t event = 0;
    EXPECT_EQ(tessera::host::slot<PopTask>(facebook.p, 10)(facebook.p, &event), S_OK);
    return event;
  };

  EXPECT_EQ(pop(), -1);
  HSTRING id = nullptr;
  ASSERT_EQ(tessera::host::slot<Getid>(facebook.p, 6)(facebook.p, &id), S_OK);
  EXPECT_NE(id, nullptr);  // empty text, not null
  EXPECT_EQ(lib.text(id), u"");
  lib.deleteString(id);
  bool loggedIn = true;
  ASSERT_EQ(tessera::host::slot<IsLoggedIn>(facebook.p, 7)(facebook.p, &loggedIn), S_OK);
  EXPECT_FALSE(loggedIn);

  ASSERT_EQ(tessera::host::slot<NoArgs>(facebook.p, 8)(facebook.p), S_OK);  // LogIn
  int32_t event = -1;
  ASSERT_TRUE(eventually([&] { return (event = pop()) != -1; }));
  EXPECT_EQ(event, 2);
  EXPECT_EQ(pop(), -1);

  ASSERT_EQ(tessera::host::slot<NoArgs>(facebook.p, 9)(facebook.p), S_OK);  // LogOut
  EXPECT_EQ(tessera::host::slot<PopTask>(facebook.p, 10)(facebook.p, nullptr), E_POINTER);
  EXPECT_EQ(pop(), -1);
}

// The library reads its deployment when it first initialises, so the follow runs in a process of
// its own, against an API on 127.0.0.1 that records what it is sent. Without a display no sign-in
// window can be shown, so nothing is sent at all.
TEST_F(HostSocialTest, TwitterWithoutSavedCredentialsOrADisplayFailsAndSendsNothing) {
  const std::string folder = folder_;
  const int code = testhost::inChild([&] {
    std::mutex mutex;
    std::vector<std::string> seen;
    tessera_test::LoopbackServer api([&](httplib::Server& s) {
      s.Post("/oauth/request_token", [&](const httplib::Request& q, httplib::Response& a) {
        std::lock_guard lock(mutex);
        seen.push_back(q.get_header_value("Authorization"));
        a.set_content("oauth_token=t&oauth_token_secret=ts&oauth_callback_confirmed=true", "text/plain");
      });
    });
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("TESSERA_TWITTER_API_URL", api.url("").c_str(), 1);
    setenv("TESSERA_TWITTER_CONSUMER_KEY", "hostconsumerkey", 1);
    setenv("TESSERA_TWITTER_CONSUMER_SECRET", "hostconsumersecret", 1);
    Library lib;
    Ref<ITwitterClass> twitter(lib.activate<ITwitterClass>(u"MirelonJovex.Twitter"));
    using NoArgs = HRESULT (*)(ITwitterClass*);
    using PopTask = HRESULT (*)(ITwitterClass*, int32_t*);
    int32_t event = 0;
    if (FAILED(tessera::host::slot<PopTask>(twitter.p, 7)(twitter.p, &event)) || event != -1) return 2;
    if (FAILED(tessera::host::slot<NoArgs>(twitter.p, 6)(twitter.p))) return 3;
    if (!eventually([&] { return SUCCEEDED(twitter->PopTask(&event)) && event != -1; })) return 4;
    if (event != 1) return 5;
    if (FAILED(twitter->PopTask(&event)) || event != -1) return 6;
    std::lock_guard lock(mutex);
    return seen.empty() ? 0 : 7;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
