// The boundary of WindowsStoreSystemInfo in-process, on doubles installed as the platform: what a
// host cannot make the Linux platform do (a failing query) and how it reaches the operation.
#include <gtest/gtest.h>

#include <thread>

#include "MirelonJovex/abi_factories.h"
#include "abi/com.h"
#include "support/test_services.h"
#include "tessera/mirelonjovex.h"

namespace MirelonJovex {
namespace {

using tessera::abi::ComPtr;
using namespace platform::device_keys;

class WindowsStoreSystemInfoAbiTest : public ::testing::Test {
 protected:
  WindowsStoreSystemInfoAbiTest() {
    // Prepares three different outcomes: the manufacturer has a text, the model is present without
    // a value, and the category has no entry at all.
    t_.systemInfo->setContainer({{kManufacturer, "Acme"}, {kModelName, std::monostate{}}});
    // The factory takes no services, so the doubles are reached through the installed platform and
    // must be in place before a query runs. The destructor takes them out again so that they don't
    // leak into other tests.
    platform::install(t_.services);
    auto factory = ComPtr<IActivationFactory>::adopt(makeWindowsStoreSystemInfoFactory());
    statics_ = factory.as<IWindowsStoreSystemInfoStatic>();
  }
  ~WindowsStoreSystemInfoAbiTest() override { platform::install(nullptr); }

  // The status the operation reached within 10 s.
  static AsyncStatus settle(IAsyncOperation<HSTRING>* operation) {
    auto info = ComPtr<IAsyncOperation<HSTRING>>(operation).as<IAsyncInfo>();
    AsyncStatus status = AsyncStatus::Started;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends when the operation leaves Started, when the status can't be read or when the time is
    // up. After a timeout the caller gets Started, which fails its comparison instead of hanging
    // the test.
    while (SUCCEEDED(info->get_Status(&status)) && status == AsyncStatus::Started &&
           std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return status;
  }

  platform::test::TestServices t_ = platform::test::makeTestServices();
  ComPtr<IWindowsStoreSystemInfoStatic> statics_;
};

TEST_F(WindowsStoreSystemInfoAbiTest, DeviceQueriesCompleteWithTextNullOrTheFailure) {
  struct Case {
    // A pointer to the interface method, which lets one loop drive three different queries.
    HRESULT (IWindowsStoreSystemInfoStatic::*query)(IAsyncOperation<HSTRING>**);
    AsyncStatus status;
    HRESULT results;
    const char16_t* text;  // null: a null result
  };
  const Case cases[] = {
      {&IWindowsStoreSystemInfoStatic::GetDeviceManufacturerAsync, AsyncStatus::Completed, S_OK, u"Acme"},
      {&IWindowsStoreSystemInfoStatic::GetDeviceModelAsync, AsyncStatus::Completed, S_OK, nullptr},
      {&IWindowsStoreSystemInfoStatic::GetDeviceCategoryAsync, AsyncStatus::Error, E_BOUNDS, nullptr},
  };
  for (const Case& c : cases) {
    IAsyncOperation<HSTRING>* raw = nullptr;
    // Starting succeeds even for the query that fails: its failure shows up later, as the Error
    // status and as the HRESULT of GetResults.
    ASSERT_EQ((statics_.get()->*c.query)(&raw), S_OK);
    auto operation = ComPtr<IAsyncOperation<HSTRING>>::adopt(raw);
    EXPECT_EQ(settle(operation.get()), c.status);
    HSTRING result = nullptr;
    EXPECT_EQ(operation->GetResults(&result), c.results);
    const auto text = tessera::abi::textOf(result);
    // A null result and an empty text are different things here, so presence is checked before the
    // content.
    EXPECT_EQ(text.has_value(), c.text != nullptr);
    if (c.text) {
      EXPECT_EQ(platform::toUtf16(*text), c.text);
    }
    // The string from GetResults belongs to the caller. WindowsDeleteString accepts null, so the
    // cases without a text need no branch.
    WindowsDeleteString(result);
  }
}

TEST_F(WindowsStoreSystemInfoAbiTest, AFailedVersionVoteFailsItsOperationButNotTheUserAgent) {
  // A driver version of a single part can't be read as a version, so the version query ends in a
  // format error.
  t_.systemInfo->setDevices({{{kDriverProvider, "Microsoft"}, {kDriverVersion, "10"}}});
  IAsyncOperation<HSTRING>* raw = nullptr;
  ASSERT_EQ(statics_->GetWindowsVersionAsync(&raw), S_OK);
  auto version = ComPtr<IAsyncOperation<HSTRING>>::adopt(raw);
  EXPECT_EQ(settle(version.get()), AsyncStatus::Error);
  HSTRING result = nullptr;
  EXPECT_EQ(version->GetResults(&result), COR_E_FORMAT);

  // The pointer can be reused because version has already taken over the first operation.
  ASSERT_EQ(statics_->GetSystemUserAgentAsync(&raw), S_OK);
  auto agent = ComPtr<IAsyncOperation<HSTRING>>::adopt(raw);
  EXPECT_EQ(settle(agent.get()), AsyncStatus::Completed);
  ASSERT_EQ(agent->GetResults(&result), S_OK);
  // The user agent query completes under the same bad driver data and gives an empty text, not
  // null.
  EXPECT_EQ(tessera::abi::textOf(result), "");
  WindowsDeleteString(result);
}

}  // namespace
}  // namespace MirelonJovex
