/*
 * Checks the Linux system information, its helper functions and the fake used in its place.
 * Firmware answers come from a small sysfs-like folder that a test fills through FakeSys, while
 * driver and architecture answers are compared with what uname reports on the running machine. A
 * key that is known but has no value comes back as std::monostate, which the tests keep apart from
 * a key that is left out altogether.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/errors.h"
#include "platform/testing/system_info_fake.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using namespace device_keys;

const std::vector<std::string> kContainerKeys = {kManufacturer, kModelName, kDisplayPrimaryCategory};

// A copy of the parts of /sys the Linux implementation reads.
class FakeSys {
 public:
  // Makes missing parent folders and writes in binary, so newlines and null bytes reach the reader
  // exactly as given.
  void write(const std::string& relative, const std::string& content) {
    const auto path = dir_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // The result reads from dir_'s folder, so keep the FakeSys in scope while querying it.
  std::shared_ptr<SystemInfo> info() const { return makeLinuxSystemInfo(dir_.path().string()); }

 private:
  test::TempDir dir_;
};

TEST(LinuxSystemInfo, RootContainerIsTheMachineAsItsFirmwareDescribesIt) {
  FakeSys sys;
  // The space and the newline at the end must both be trimmed away.
  sys.write("class/dmi/id/sys_vendor", "Acme Computers \n");
  sys.write("class/dmi/id/product_name", "Roadrunner 9000\n");
  sys.write("class/dmi/id/chassis_type", "10\n");
  const DeviceProperties properties = sys.info()->containerProperties(kRootContainer, kContainerKeys);
  EXPECT_EQ(properties, (DeviceProperties{{kManufacturer, "Acme Computers"},
                                          {kModelName, "Roadrunner 9000"},
                                          {kDisplayPrimaryCategory, "Notebook"}}));
}

TEST(LinuxSystemInfo, MissingFirmwareValuesAreNullAndTheDeviceTreeNamesBoardsWithoutDmi) {
  FakeSys sys;
  // The text has 16 characters; the length 17 keeps the null that ends a device tree string, and
  // the expected name must come back without it. With no product_name written, this file supplies
  // the model.
  sys.write("firmware/devicetree/base/model", std::string("Pi Board Rev 1.1\0", 17));
  // Only a newline is left after reading, so the value counts as missing. Likewise 99 is no known
  // chassis type and gives null instead of a made-up category.
  sys.write("class/dmi/id/sys_vendor", "\n");
  sys.write("class/dmi/id/chassis_type", "99\n");
  const DeviceProperties properties = sys.info()->containerProperties(kRootContainer, kContainerKeys);
  EXPECT_EQ(properties, (DeviceProperties{{kManufacturer, std::monostate{}},
                                          {kModelName, "Pi Board Rev 1.1"},
                                          {kDisplayPrimaryCategory, std::monostate{}}}));
}

TEST(LinuxSystemInfo, AnswersOnlyTheKeysAskedForAndOnlyTheRootContainer) {
  FakeSys sys;
  const auto info = sys.info();
  // No firmware files exist, yet the known key is still present in the answer. The unknown key is
  // dropped, not returned as null.
  const DeviceProperties properties = info->containerProperties(kRootContainer, {kModelName, "System.Other"});
  EXPECT_EQ(properties.size(), 1u);
  EXPECT_TRUE(properties.contains(kModelName));
  try {
    info->containerProperties("{00000000-0000-0000-0000-000000000001}", kContainerKeys);
    FAIL() << "an unknown container must raise";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
  }
}

TEST(LinuxSystemInfo, TheKernelIsTheRootContainersOneDriver) {
  utsname names{};
  // The expected values come from the running kernel, so the test holds on any Linux machine. If
  // uname fails there is nothing to compare with, hence the fatal ASSERT.
  ASSERT_EQ(::uname(&names), 0);
  const auto info = makeLinuxSystemInfo();
  const auto devices = info->findDevices(containerFilter(kRootContainer), {kDriverVersion, kDriverProvider});
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0], (DeviceProperties{{kDriverProvider, std::string(names.sysname)},
                                          {kDriverVersion, std::string(names.release)}}));
  // An unknown container gives an empty list here, whereas containerProperties throws for one. A
  // filter of another form, such as an id without quotes, is an error.
  EXPECT_TRUE(info->findDevices(containerFilter("{00000000-0000-0000-0000-000000000001}"), {kDriverVersion}).empty());
  for (const char* filter : {"", "System.Devices.ContainerId:={00000000-0000-0000-FFFF-FFFFFFFFFFFF}",
                             "System.Devices.Present:=System.StructuredQueryType.Boolean#True"}) {
    EXPECT_THROW(info->findDevices(filter, {kDriverVersion}), Error) << filter;
  }
  EXPECT_EQ(info->nativeProcessorArchitecture(), processorCodeOfMachine(names.machine));
}

TEST(LinuxSystemInfo, ContainerFiltersRoundTrip) {
  EXPECT_EQ(containerFilter(kRootContainer),
            "System.Devices.ContainerId:=\"{00000000-0000-0000-FFFF-FFFFFFFFFFFF}\"");
  EXPECT_EQ(containerOfFilter(containerFilter("abc")), "abc");
  // The single quote mark must not be taken as both the opening and the closing one.
  EXPECT_EQ(containerOfFilter("System.Devices.ContainerId:=\""), std::nullopt);
  EXPECT_EQ(containerOfFilter("System.Devices.ContainerId:=abc"), std::nullopt);
}

TEST(LinuxSystemInfo, ChassisTypesHaveTheirSmbiosNames) {
  // The whole string has to be a number in range: "3a" and "-3" are not read as 3, and 0 and 37
  // lie just outside the named values.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"1", "Other"},   {"3", "Desktop"}, {"9", "Laptop"},     {"10", "Notebook"}, {"30", "Tablet"},
      {"36", "Stick PC"}, {"0", std::nullopt}, {"37", std::nullopt}, {"", std::nullopt}, {"3a", std::nullopt},
      {"-3", std::nullopt}};
  for (const auto& [type, name] : cases) EXPECT_EQ(chassisCategory(type), name) << type;
}

TEST(LinuxSystemInfo, MachineNamesMapToTheNativeArchitectureCodes) {
  using namespace processor_codes;
  // Similar spelling isn't enough: i686 maps to kIntel but i786 doesn't, and ppc64le isn't taken
  // for ppc.
  const std::pair<const char*, uint16_t> cases[] = {
      {"x86_64", kAmd64}, {"i386", kIntel},   {"i686", kIntel},   {"i786", kUnknown}, {"aarch64", kArm64},
      {"armv7l", kArm},   {"ia64", kIa64},    {"alpha", kAlpha64}, {"mips", kMips},   {"ppc", kPpc},
      {"ppc64le", kUnknown}, {"sh4", kShx},   {"riscv64", kUnknown}, {"", kUnknown}};
  for (const auto& [machine, code] : cases) EXPECT_EQ(processorCodeOfMachine(machine), code) << machine;
}

TEST(FakeSystemInfo, PlannedFailuresStrikeTheNthQueryOnce) {
  FakeSystemInfo fake;
  fake.setContainer({{kModelName, "M"}, {kManufacturer, std::monostate{}}});
  // The second query from here throws and the third works again. The failed one is counted too,
  // which makes three.
  fake.failContainerQuery(2);
  EXPECT_EQ(fake.containerProperties(kRootContainer, {kModelName}), (DeviceProperties{{kModelName, "M"}}));
  EXPECT_THROW(fake.containerProperties(kRootContainer, {kModelName}), Error);
  EXPECT_NO_THROW(fake.containerProperties(kRootContainer, {kModelName}));
  EXPECT_EQ(fake.containerQueries(), 3);

  // The device holds three properties but only two are asked for, so "other" must be filtered out.
  fake.setDevices({{{kDriverProvider, "Microsoft"}, {kDriverVersion, "10.0.1.1"}, {"other", "x"}}});
  const auto devices = fake.findDevices(containerFilter(kRootContainer), {kDriverVersion, kDriverProvider});
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].size(), 2u);
  fake.failDeviceQueries(true);
  EXPECT_THROW(fake.findDevices(containerFilter(kRootContainer), {kDriverVersion}), Error);
  // Without an architecture set, the fake throws instead of returning an unknown code.
  fake.setArchitecture(std::nullopt);
  EXPECT_THROW(fake.nativeProcessorArchitecture(), Error);
}

}  // namespace
}  // namespace platform
