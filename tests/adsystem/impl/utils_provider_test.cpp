// Utils::GetProvider: the provider classes by exact name, and null for every failure.
#include <gtest/gtest.h>

#include "adsystem/impl/karvelind.h"
#include "adsystem/impl/providers.h"
#include "adsystem/impl/utils.h"
#include "support/test_services.h"

namespace adsystem::impl {
namespace {

// Each test gets its own instance of this fixture, so services and parameters are fresh and no
// test sees another's state.
class GetProviderTest : public ::testing::Test {
 protected:
  platform::test::TestServices t_ = platform::test::makeTestServices();
  std::shared_ptr<Parameters> parameters_ = std::make_shared<Parameters>();
};

TEST_F(GetProviderTest, KarvelindIsTheOnlyProviderClass) {
  auto found = Utils::GetProvider(platform::Text("Karvelind"), {parameters_, t_.services});
  ASSERT_NE(found, nullptr);
  auto karvelind = std::dynamic_pointer_cast<Karvelind>(found);
  ASSERT_NE(karvelind, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<IEventsService>(found), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<IAdvertisersService>(found), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<IKarvelindEventsHandler>(found), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<IVideoService>(found), nullptr);
  // Gives back the use that the successful call took, so that the shared Karvelind is not still
  // counted when the failing calls run.
  karvelind->Release();

  // The arguments here are the ones that worked above, so the name alone causes the null: a
  // lower-case first letter, a trailing space or a namespace prefix is enough.
  for (const char* name : {"Flurry", "Vungle", "Adduplex", "karvelind", "Karvelind ", "adsystem.impl.Karvelind", ""}) {
    EXPECT_EQ(Utils::GetProvider(platform::Text(name), {parameters_, t_.services}), nullptr) << name;
  }
  EXPECT_EQ(Utils::GetProvider(std::nullopt, {parameters_, t_.services}), nullptr);
}

TEST_F(GetProviderTest, ArgumentsThatDoNotFitGiveNullAndCountNoUser) {
  // One real user keeps an instance alive, so a failed call that counted itself would keep it in
  // use past the Release below.
  auto held = Karvelind::Initialize(parameters_, t_.services);
  const std::vector<std::vector<ProviderArgument>> cases = {
      {},
      {parameters_},
      {t_.services, parameters_},
      {parameters_, t_.services, parameters_},
      {std::shared_ptr<Parameters>(), t_.services},
      {parameters_, std::shared_ptr<platform::Services>()},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(Utils::GetProvider(platform::Text("Karvelind"), cases[i]), nullptr) << "case " << i;
  held->Release();
  // The variable held still owns the old object, so its address cannot be reused and a different
  // pointer proves a new instance.
  auto next = Karvelind::Initialize(parameters_, t_.services);
  EXPECT_NE(next, held) << "the failed calls left no user behind";
  next->Release();
}

}  // namespace
}  // namespace adsystem::impl
