#include "platform/device.h"

#include <gtest/gtest.h>

#include <regex>

namespace platform {
namespace {

const std::regex kGuidForm("[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(DeviceInfo, IdIsAStableVersion5GuidPerPackage) {
  const auto game = makeLinuxDeviceInfo("tessera.game");
  const std::string id = game->deviceId();
  EXPECT_TRUE(std::regex_match(id, kGuidForm)) << id;
  EXPECT_EQ(game->deviceId(), id);
  EXPECT_EQ(makeLinuxDeviceInfo("tessera.game")->deviceId(), id);
  EXPECT_NE(makeLinuxDeviceInfo("tessera.other")->deviceId(), id);
}

TEST(DeviceInfo, IdDependsOnBothInputsAndRevealsNeither) {
  const std::string machine = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  const std::string id = deviceIdFor(machine, "pkg");
  EXPECT_EQ(id, "bdeb3eb8-f8f7-54ef-bebb-79c8a835d224");  // RFC 4122 UUID v5, computed independently
  EXPECT_NE(deviceIdFor("3d1219c7c4c5404aaa1f6d2a48adfda5", "pkg"), id);
  EXPECT_NE(deviceIdFor(machine, "pkh"), id);
  EXPECT_NE(deviceIdFor("ab", "c"), deviceIdFor("a", "bc"));
  std::string digits = id;
  std::erase(digits, '-');
  EXPECT_EQ(digits.find(machine.substr(0, 8)), std::string::npos);
}

TEST(DeviceInfo, AdvertisingIdOnlyWhenTheDeploymentGivesOne) {
  EXPECT_EQ(makeLinuxDeviceInfo("p")->advertisingId(), std::nullopt);
  EXPECT_EQ(makeLinuxDeviceInfo("p", "")->advertisingId(), std::nullopt);
  EXPECT_EQ(makeLinuxDeviceInfo("p", "ad-123")->advertisingId(), "ad-123");
  FixedDeviceInfo fixed("12345678-1234-5234-8234-123456789abc", "x");
  EXPECT_EQ(fixed.deviceId(), "12345678-1234-5234-8234-123456789abc");
  EXPECT_EQ(fixed.advertisingId(), "x");
}

}  // namespace
}  // namespace platform
