// The platform utilities as a host game sees them: WindowsStoreSystemInfo's static interface from
// the dlopen'ed library, called by slot, its asynchronous queries completing on a handler of ours.
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tessera/host.h"
#include "host_fixture.h"
#include "tessera/mirelonjovex.h"

namespace {

using MirelonJovex::IWindowsStoreSystemInfoClass;
using MirelonJovex::IWindowsStoreSystemInfoStatic;
using MirelonJovex::ProcessorArchitecture;
using tessera::host::Library;
using tessera::host::Ref;

constexpr const char16_t* kClass = u"MirelonJovex.WindowsStoreSystemInfo";

using GetText = HRESULT (*)(IWindowsStoreSystemInfoStatic*, HSTRING*);
using GetOperation = HRESULT (*)(IWindowsStoreSystemInfoStatic*, IAsyncOperation<HSTRING>**);
using GetArchitecture = HRESULT (*)(IWindowsStoreSystemInfoStatic*, ProcessorArchitecture*);
using NoArgs = HRESULT (*)(IWindowsStoreSystemInfoStatic*);

// A completion handler as a host writes one: heap-allocated, since the library may drop its
// reference after the test has stopped waiting.
class Completion final : public IAsyncOperationCompletedHandler<HSTRING> {
 public:
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (iid == IUnknown::IID || iid == IAsyncOperationCompletedHandler<HSTRING>::IID) {
      *object = this;
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Invoke(IAsyncOperation<HSTRING>*, AsyncStatus status) override {
    std::lock_guard lock(mutex_);
    status_ = status;
    ++calls_;
    done_.notify_all();
    return S_OK;
  }
  // The status the handler was called with, or nullopt when it was not called within 10 s.
  std::optional<AsyncStatus> wait() {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ > 0; })) return std::nullopt;
    return status_;
  }

 private:
  std::atomic<uint32_t> refs_{1};
  std::mutex mutex_;
  std::condition_variable done_;
  AsyncStatus status_ = AsyncStatus::Started;
  int calls_ = 0;
};

// Each test runs in its own process (ctest), so the class's statics start empty; the data folder
// is fresh.
class HostSystemInfoTest : public testhost::HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    statics_.p = lib_.factoryAs<IWindowsStoreSystemInfoStatic>(kClass);
  }
  std::u16string text(int slot) {
    HSTRING s = nullptr;
    EXPECT_EQ(tessera::host::slot<GetText>(statics_.p, slot)(statics_.p, &s), S_OK);
    std::u16string value = lib_.text(s);
    lib_.deleteString(s);
    return value;
  }
  // Starts the query at `slot` and waits for its completion; its string, or nullopt (null result).
  std::optional<std::u16string> await(int slot) {
    Ref<IAsyncOperation<HSTRING>> operation;
    EXPECT_EQ(tessera::host::slot<GetOperation>(statics_.p, slot)(statics_.p, operation.put()), S_OK);
    if (!operation.p) return std::nullopt;
    auto* completion = new Completion;
    EXPECT_EQ(operation->put_Completed(completion), S_OK);
    const auto status = completion->wait();
    completion->Release();
    EXPECT_EQ(status, AsyncStatus::Completed) << "slot " << slot;
    HSTRING result = nullptr;
    EXPECT_EQ(operation->GetResults(&result), S_OK);
    if (!result) return std::nullopt;
    std::u16string value = lib_.text(result);
    lib_.deleteString(result);
    return value;
  }

  static std::string machine() {
    utsname names{};
    return ::uname(&names) == 0 ? names.machine : "";
  }

  Library lib_;
  Ref<IWindowsStoreSystemInfoStatic> statics_;
};

TEST_F(HostSystemInfoTest, AStaticClassServesItsStaticInterfaceAndNoInstances) {
  IActivationFactory* factory = nullptr;
  ASSERT_EQ(lib_.factory(kClass, &factory), S_OK);
  IInspectable* instance = reinterpret_cast<IInspectable*>(0x1);
  EXPECT_FALSE(SUCCEEDED(factory->ActivateInstance(&instance)));
  EXPECT_EQ(instance, nullptr);
  void* out = nullptr;
  EXPECT_EQ(factory->QueryInterface(IWindowsStoreSystemInfoClass::IID, &out), E_NOINTERFACE);
  HSTRING name = nullptr;
  ASSERT_EQ(factory->GetRuntimeClassName(&name), S_OK);
  EXPECT_EQ(lib_.text(name), kClass);
  lib_.deleteString(name);
  factory->Release();

  IActivationFactory* none = reinterpret_cast<IActivationFactory*>(0x1);
  EXPECT_EQ(lib_.factory(u"WindowsStoreSystemInfo", &none), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(tessera::host::slot<GetText>(statics_.p, 7)(statics_.p, nullptr), E_POINTER);
}

TEST_F(HostSystemInfoTest, TheStringsAppearAfterRunStringInitializerAndMatchTheQueries) {
  EXPECT_EQ(text(7), u"") << "GetDeviceInfoString before any RunStringInitializer";
  EXPECT_EQ(text(10), u"") << "GetOSInfoString";
  ASSERT_EQ(tessera::host::slot<NoArgs>(statics_.p, 14)(statics_.p), S_OK);

  // The host polls: no notification comes. The OS string is never empty once computed here, as it
  // always starts with "Windows NT ".
  std::u16string os;
  for (int i = 0; i < 1000 && (os = text(10)).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::optional<std::u16string> agent = await(12);
  ASSERT_TRUE(agent);
  EXPECT_EQ(u"(" + os + u")", *agent);

  std::u16string device;
  for (int slot : {8, 9, 6}) {  // manufacturer, model, category
    if (slot != 8) device += u" ";
    device += await(slot).value_or(u"");
  }
  EXPECT_EQ(text(7), device);
}

// Utils runs the strings' initializer when it is constructed, so a host that only makes a Utils
// finds the strings afterwards.
TEST_F(HostSystemInfoTest, ActivatingUtilsStartsTheStringsComputation) {
  ASSERT_EQ(text(10), u"");
  Ref<MirelonJovex::IUtilsClass> utils(lib_.activate<MirelonJovex::IUtilsClass>(u"MirelonJovex.Utils"));
  ASSERT_NE(utils.p, nullptr);
  std::u16string os;
  for (int i = 0; i < 1000 && (os = text(10)).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(os.rfind(u"Windows NT ", 0), 0u) << "GetOSInfoString after constructing Utils";
}

TEST_F(HostSystemInfoTest, AsyncQueriesCompleteWithTheUserAgentAndTheWindowsVersion) {
  EXPECT_EQ(await(13), u"") << "Linux has no Microsoft drivers to vote";
  ProcessorArchitecture architecture{};
  ASSERT_EQ(tessera::host::slot<GetArchitecture>(statics_.p, 11)(statics_.p, &architecture), S_OK);
  const std::optional<std::u16string> agent = await(12);
  ASSERT_TRUE(agent);
  if (machine() == "x86_64") {
    EXPECT_EQ(architecture, ProcessorArchitecture::AMD64);
    EXPECT_EQ(*agent, u"(Windows NT ; x64)");
  } else {
    EXPECT_EQ(agent->rfind(u"(Windows NT ", 0), 0u);
  }
}

}  // namespace
