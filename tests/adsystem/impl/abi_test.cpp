// The boundary guard in-process: errors raised inside reach the host as HRESULTs, out-values
// untouched.
#include <gtest/gtest.h>

#include "abi/com.h"
#include "adsystem/impl/abi_factories.h"
#include "adsystem/impl/ad_system.h"
#include "platform/errors.h"
#include "platform/testing/memory_settings.h"

namespace adsystem::impl {
namespace {

using tessera::abi::ComPtr;

class AbiTest : public ::testing::Test {
 protected:
  // The factory's create call takes no services, so they are installed process-wide before it
  // runs. Count -1 makes posts wait in the queue and one ExecuteCallbacks drain it whole.
  void SetUp() override {
    auto services = std::make_shared<platform::Services>();
    services->settings = platform::makeMemorySettings();
    platform::install(services);
    auto factory = ComPtr<IActivationFactory>::adopt(makeAdSystemFactory());
    statics_ = factory.as<IAdSystemStatic>();
    ASSERT_TRUE(statics_);
    IAdSystemClass* system = nullptr;
    ASSERT_EQ(statics_->CreateAdSystemInstance(-1, &system), S_OK);
    system_ = ComPtr<IAdSystemClass>::adopt(system);
  }
  // Closing drops the singleton so the next test can create its own; a test that closed it itself
  // leaves system_ null.
  void TearDown() override {
    if (system_) system_->ApplicationClosing();
  }
  ComPtr<IAdSystemStatic> statics_;
  ComPtr<IAdSystemClass> system_;
};

TEST_F(AbiTest, AFailingCallbackFailsExecuteCallbacksWithItsCodeAndNoCount) {
  struct Case {
    void (*raise)();
    HRESULT expected;
  };
  const Case cases[] = {
      {[] { throw platform::hostFailure(static_cast<HRESULT>(0x80990001u), "host callback"); },
       static_cast<HRESULT>(0x80990001u)},
      {[] { throw platform::Error(platform::ErrorKind::InvalidArgument, "bad"); }, E_INVALIDARG},
      {[] { throw std::runtime_error("anything else"); }, E_FAIL},
  };
  // The throwing callback is used up and ends the first drain, so the second drain finds just the
  // later one and reports 1.
  for (const auto& c : cases) {
    bool laterRan = false;
    ASSERT_TRUE(AdSystem::Post(c.raise));
    ASSERT_TRUE(AdSystem::Post([&] { laterRan = true; }));
    int32_t count = 1234;
    EXPECT_EQ(system_->ExecuteCallbacks(&count), c.expected);
    EXPECT_EQ(count, 1234) << "no count on failure";
    EXPECT_FALSE(laterRan);
    EXPECT_EQ(system_->ExecuteCallbacks(&count), S_OK);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(laterRan);
  }
}

TEST_F(AbiTest, AFailingCreationReturnsItsErrorAndNoInstance) {
  // While the singleton lives, a creation returns it without reading the settings, so it has to go
  // before the bad value can matter.
  system_->ApplicationClosing();
  system_ = {};
  // The number 2 is a valid consent, but it is stored as 64 bits where a 32-bit value is read: the
  // type alone makes creation fail.
  platform::current()->settings->set("AdSystemGDPRConsent", int64_t{2});
  // A marker that is never dereferenced: it shows that the failed call left the out-pointer alone,
  // whereas GetAdSystemInstance succeeds and gives null.
  IAdSystemClass* system = reinterpret_cast<IAdSystemClass*>(0x1);
  EXPECT_EQ(statics_->CreateAdSystemInstance(0, &system), E_ILLEGAL_METHOD_CALL);
  EXPECT_EQ(system, reinterpret_cast<IAdSystemClass*>(0x1));
  IAdSystemClass* none = nullptr;
  EXPECT_EQ(statics_->GetAdSystemInstance(&none), S_OK);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace adsystem::impl
