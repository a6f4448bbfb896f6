/*
 * Checks what the Linux device information reports: an id derived from machine and package, an
 * optional advertising id, the product name, the packed kernel version, and region and language.
 * The helper functions are tested with fixed inputs and exact results. For the product name a
 * temporary folder takes the place of the sysfs root, and for region and language a child process
 * changes the locale variables, so those results do not depend on the host.
 */
#include "platform/device.h"
#include "platform/testing/fixed_device_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/temp_dir.h"

namespace platform {
namespace {

// The fixed 5 is the UUID version and [89ab] carries the variant bits; only lower-case digits
// match.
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
  // Both pairs join to "abc", so an id made from the bare concatenation would be the same for the
  // two.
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

TEST(DeviceInfo, ProductNameFromDmiElseTheDeviceTree) {
  test::TempDir sys;
  auto device = makeLinuxDeviceInfo("p", std::nullopt, sys.path().string());
  EXPECT_EQ(device->productName(), "") << "neither source";
  std::filesystem::create_directories(sys.path() / "firmware/devicetree/base");
  // The length 23 covers 22 characters and the NUL that ends a device tree string; the expected
  // name is without it.
  std::ofstream(sys.path() / "firmware/devicetree/base/model") << std::string("Raspberry Pi 4 Model B\0", 23);
  EXPECT_EQ(device->productName(), "Raspberry Pi 4 Model B");
  std::filesystem::create_directories(sys.path() / "class/dmi/id");
  std::ofstream(sys.path() / "class/dmi/id/product_name") << "Surface Laptop 3 \n";
  // The same object now answers from DMI, so the files are looked up at the call and not when the
  // object is made. The trailing blank and newline are cut.
  EXPECT_EQ(device->productName(), "Surface Laptop 3");
}

TEST(DeviceInfo, KernelReleasePacksIntoFourSixteenBitFields) {
  struct Case {
    const char* release;
    const char* packed;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", "1688854155231250"},  // 6.1.0.18
      {"5.15.153.1-microsoft-standard-WSL2", "1407439318089729"},  // 5.15.153.1
      {"6.8.0", "1688884220002304"},  // 6.8.0.0
      {"70000.1.2.3.4", "18446462603027939331"},  // 65535.1.2.3
      {"", "0"},
      {"generic", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(kernelReleaseVersion(c.release), c.packed) << c.release;
  EXPECT_NE(makeLinuxDeviceInfo("p")->deviceFamilyVersion(), "0");
}

TEST(DeviceInfo, LanguageAndTerritoryOfALocaleName) {
  struct Case {
    const char* locale;
    std::optional<std::string> language, territory;
  };
  const Case cases[] = {
      {"en_US.UTF-8", "en", "US"}, {"pt_BR", "pt", "BR"},          {"sr_RS@latin", "sr", "RS"},
      {"de", "de", std::nullopt},  {"C", std::nullopt, std::nullopt}, {"C.UTF-8", std::nullopt, std::nullopt},
      {"POSIX", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt}, {"fr_", "fr", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(localeLanguage(c.locale), c.language);
    EXPECT_EQ(localeTerritory(c.locale), c.territory);
  }
}

// The locale variables are the process's own: this runs in a child of its own.
TEST(DeviceInfo, RegionAndLanguageFollowTheLocaleVariables) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each check owns one bit of the exit status, so a failure tells which ones missed. LC_ALL beats
  // LC_MESSAGES, which beats LANG; with none set the answers are ZZ and en. The device is made
  // first, so it has to read the variables at the call.
  EXPECT_EXIT(
      {
        auto device = makeLinuxDeviceInfo("p");
        unsetenv("LC_ALL");
        unsetenv("LC_ADDRESS");
        unsetenv("LC_MESSAGES");
        unsetenv("LANG");
        int failed = (device->homeRegion() != "ZZ") | (device->language() != "en") << 1;
        setenv("LANG", "de_AT.UTF-8", 1);
        setenv("LC_MESSAGES", "fr_FR.UTF-8", 1);
        failed |= (device->homeRegion() != "AT") << 2 | (device->language() != "fr") << 3;
        setenv("LC_ALL", "pt_BR.UTF-8", 1);
        failed |= (device->homeRegion() != "BR") << 4 | (device->language() != "pt") << 5;
        std::exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
