/*
 * Checks a store that maps enumeration keys to either a 32-bit integer or a nullable text. The
 * tests fill a `Parameters` through Set and read it back through both forms of Get, where the form
 * that doesn't match the stored kind yields its default, null or 0. The numeric values of several
 * keys and one module bit are pinned as well, since they follow a fixed layout.
 */
#include "adsystem/impl/parameters.h"

#include <gtest/gtest.h>

namespace adsystem::impl {
namespace {

TEST(Parameters, GetReadsOnlyTheKindStoredAndNeverFails) {
  struct Case {
    const char* what;
    void (*fill)(Parameters&);
    platform::Text text;
    int32_t integer;
  };
  // A later Set replaces the earlier value whatever its kind, and no conversion takes place: the
  // text 8192 reads as integer 0, just like a key never set.
  const Case cases[] = {
      {"never set", [](Parameters&) {}, std::nullopt, 0},
      {"integer", [](Parameters& p) { p.Set(EKey::VUNGLE_FLAGS, 8192); }, std::nullopt, 8192},
      {"digits as text", [](Parameters& p) { p.Set(EKey::VUNGLE_FLAGS, platform::Text("8192")); }, "8192", 0},
      {"integer replaced by text", [](Parameters& p) { p.Set(EKey::VUNGLE_FLAGS, 5); p.Set(EKey::VUNGLE_FLAGS, platform::Text("x")); }, "x", 0},
      {"text replaced by integer", [](Parameters& p) { p.Set(EKey::VUNGLE_FLAGS, platform::Text("x")); p.Set(EKey::VUNGLE_FLAGS, -3); }, std::nullopt, -3},
      {"null text", [](Parameters& p) { p.Set(EKey::VUNGLE_FLAGS, platform::Text()); }, std::nullopt, 0},
      {"empty text", [](Parameters& p) { p.Set(EKey::VUNGLE_FLAGS, platform::Text("")); }, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Parameters p;
    c.fill(p);
    EXPECT_EQ(p.Get<platform::Text>(EKey::VUNGLE_FLAGS), c.text);
    EXPECT_EQ(p.Get<int32_t>(EKey::VUNGLE_FLAGS), c.integer);
  }
}

TEST(Parameters, KeysOutsideTheEnumerationAreStoredLikeAnyOther) {
  Parameters p;
  p.Set(static_cast<EKey>(5), 11);
  p.Set(EKey::COMMUNICATOR_APP_ID, platform::Text("123"));
  EXPECT_EQ(p.Get<int32_t>(static_cast<EKey>(5)), 11);
  EXPECT_EQ(p.Get<platform::Text>(EKey::COMMUNICATOR_APP_ID), "123");
  EXPECT_EQ(p.Get<platform::Text>(EKey::COMMUNICATOR_LANGUAGE), std::nullopt);
}

TEST(Parameters, EnumerationValuesFollowTheirGroups) {
  EXPECT_EQ(Parameters::PROVIDERS_COUNT, 16);
  // group * 256 + n, with module groups 256 + the module's bit number
  EXPECT_EQ(static_cast<int32_t>(EKey::COMMUNICATOR_APP_ID), (256 + 2) * 256);
  // (256 + 13) * 256 + 1 = 68,865: n is 1 in the group for bit 13, the bit checked below as 1 <<
  // 13.
  EXPECT_EQ(static_cast<int32_t>(EKey::VIDEO_DO_NOT_USE_PLAYER_ID_FOR_REWARDS), (256 + 13) * 256 + 1);
  EXPECT_EQ(static_cast<int32_t>(EKey::KARVELINDOFFERWALL_MARKET_ID), (256 + 8) * 256);
  EXPECT_EQ(static_cast<int32_t>(EKey::VUNGLE_PLACEMENT_ID), 15 * 256 + 2);
  EXPECT_EQ(1 << 13, static_cast<int32_t>(EModule::VIDEO));
}

}  // namespace
}  // namespace adsystem::impl
