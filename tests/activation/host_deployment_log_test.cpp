// A malformed deployment setting, as a game's build may ship one: the activation or call it makes
// fail leaves a log line that names the setting, and never the value of the deployment's secret.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "host_fixture.h"
#include "host_parameters.h"
#include "support/temp_dir.h"
#include "tessera/adsystem.h"
#include "tessera/gcs.h"
#include "tessera/host.h"
#include "tessera/mirelonjovex.h"

namespace {

namespace fs = std::filesystem;
using tessera::host::Library;
using tessera::host::Ref;

// Starts the library in child processes that are given a malformed deployment setting, and reads
// what it wrote to stderr. Each row of the first test pairs a bad value with the call that should
// trip over it; the second test does the same with a deployment file. The child redirects stderr
// to a file in the test's folder, sets the environment, and only then creates the Library and
// acts. The parent checks the exit code (0 as expected, 2 wrong outcome, 3 no redirect) and
// searches the file. The secret is planted so that a leak of it would show.
constexpr const char* kSecret = "consumer-secret-5d1f";

using platform::test::readFile;

// Whether activating `name` fails, at the factory or at the instance.
bool activationFails(const Library& lib, std::u16string_view name) {
  // A factory that comes back null with a success code counts as a failure too, which also keeps
  // ActivateInstance from being called through null.
  Ref<IActivationFactory> factory;
  if (FAILED(lib.factory(name, factory.put())) || !factory) return true;
  Ref<IInspectable> instance;
  return FAILED(factory->ActivateInstance(instance.put()));
}

// Init's result is not looked at: the cases that use this judge only the GetBuild or PostRequest
// that follows.
Ref<GCS::IUtilsJovexClass> utils(const Library& lib) {
  Ref<GCS::IUtilsJovexClass> utils(lib.activate<GCS::IUtilsJovexClass>(u"GCS.UtilsJovex"));
  utils->Init();
  return utils;
}

// A communicator of an ad system with its three required parameters, or a failure.
HRESULT makeCommunicator(const Library& lib, Ref<adsystem::impl::ICommunicatorClass>& communicator) {
  using namespace adsystem::impl;
  Ref<IAdSystemStatic> statics(lib.factoryAs<IAdSystemStatic>(u"adsystem.impl.AdSystem"));
  Ref<IAdSystemClass> system;
  // An ad system that cannot be created is returned like a failure of the communicator itself, so
  // the caller has a single HRESULT to judge.
  if (const HRESULT hr = statics->CreateAdSystemInstance(1, system.put()); FAILED(hr)) return hr;
  Ref<IParametersClass> params(lib.activate<IParametersClass>(u"adsystem.impl.Parameters"));
  testhost::setParameters(lib, params.p,
                          {{EKey::COMMUNICATOR_APP_ID, u"app"}, {EKey::COMMUNICATOR_SECRET_KEY, u"key"},
                           {EKey::COMMUNICATOR_LANGUAGE, u"en"}});
  Ref<ICommunicatorFactory> factory(lib.factoryAs<ICommunicatorFactory>(u"adsystem.impl.Communicator"));
  return factory->CreateInstance(nullptr, params.p, communicator.put());
}

// Hands the result back unchecked, because one case expects this creation to fail and another
// needs it to succeed before it goes on to CheckVersions.
HRESULT makeCheck(const Library& lib, Ref<MirelonJovex::ICheckForUpdateClass>& check) {
  Ref<MirelonJovex::ICheckForUpdateFactory> factory(
      lib.factoryAs<MirelonJovex::ICheckForUpdateFactory>(u"MirelonJovex.CheckForUpdate"));
  return factory->CreateInstance(nullptr, check.put());
}

class HostDeploymentLogTest : public testhost::HostFolderTest {};

TEST_F(HostDeploymentLogTest, AMalformedSettingIsLoggedByNameWhereItMakesACallFail) {
  // Each action returns whether it failed (or, for a call that reports nothing, whether it ran);
  // the line may come from a pool thread, so the test waits for it.
  using Action = std::function<bool(const Library&)>;
  const Action activateTwitter = [](const Library& lib) { return activationFails(lib, u"MirelonJovex.Twitter"); };
  struct Case {
    // The lower-case name as the log line must spell it; the environment variable's name is
    // derived from it in the loop below.
    const char* setting;
    const char* value;
    Action act;
  };
  const Case cases[] = {
      {"web_auth_time_limit_seconds", "soon", activateTwitter},
      {"web_auth_time_limit_seconds", "0", activateTwitter},
      {"http_timeout_ms", "0", activateTwitter},
      {"http_timeout_ms", "ten", activateTwitter},
      {"http_io_threads", "65", activateTwitter},
      {"callback_threads_max", "3", activateTwitter},
      {"callback_awake_us", "10001", activateTwitter},
      {"disk_threads_max", "0", activateTwitter},
      {"package_name", "a/b", activateTwitter},
      {"local_folder", "relative/folder", activateTwitter},
      {"package_version", "1.2",
       [](const Library& lib) {
         int32_t build = 0;
         return FAILED(utils(lib)->GetBuild(&build));
       }},
      {"post_request_max_answer_bytes", "lots",
       [](const Library& lib) {
         auto u = utils(lib);
         Ref<GCS::IRequestJovexClass> request(lib.activate<GCS::IRequestJovexClass>(u"GCS.RequestJovex"));
         HSTRING url = lib.string(u"http://127.0.0.1:9/p"), data = lib.string(u"{}");
         request->put_url(url);
         request->put_data(data);
         lib.deleteString(url);
         lib.deleteString(data);
         return SUCCEEDED(u->PostRequest(request.p));  // the failure goes to the request's delegate
       }},
      {"store_server_host", "a/b",
       [](const Library& lib) {
         Ref<MirelonJovex::ICheckForUpdateClass> check;
         return FAILED(makeCheck(lib, check));
       }},
      {"store_page_max_bytes", "-1",
       [](const Library& lib) {
         Ref<MirelonJovex::ICheckForUpdateClass> check;
         return SUCCEEDED(makeCheck(lib, check)) && SUCCEEDED(check->CheckVersions());  // ends silently
       }},
      {"ad_server_host", "a b",
       [](const Library& lib) {
         Ref<adsystem::impl::ICommunicatorClass> communicator;
         return FAILED(makeCommunicator(lib, communicator));
       }},
      {"ad_server_max_answer_bytes", "many",
       [](const Library& lib) {
         Ref<adsystem::impl::ICommunicatorClass> communicator;
         return SUCCEEDED(makeCommunicator(lib, communicator)) && SUCCEEDED(communicator->Start());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " = " + c.value);
    const fs::path err = folder_ / "stderr.txt";
    const std::string line = std::string("deployment setting ") + c.setting + " is malformed";
    // The settings are put into the child's environment only, so one row's bad value cannot reach
    // the next row, and the library starts afresh for each.
    const int code = testhost::inChild([&] {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 3;
      std::string variable = std::string("TESSERA_") + c.setting;
      // For http_timeout_ms this gives TESSERA_HTTP_TIMEOUT_MS; the prefix is upper case already.
      // The cast to unsigned char is there because toupper is undefined for negative values.
      for (char& ch : variable) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      setenv(variable.c_str(), c.value, 1);
      setenv("TESSERA_TWITTER_CONSUMER_KEY", "consumer-key", 1);
      // Without a real secret in the environment, the check that the log does not hold it would
      // pass for nothing.
      setenv("TESSERA_TWITTER_CONSUMER_SECRET", kSecret, 1);
      Library lib;
      if (!c.act(lib)) return 2;
      // Polls for at least 20 seconds (2000 times 10 ms) while lib is still alive, since the line
      // may be written after the action returned. Running out of time still returns 0; the parent
      // then fails on the missing line and prints the log.
      for (int i = 0; i < 2000 && readFile(err).find(line) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return 0;
    });
    EXPECT_EQ(code, 0) << "2: the action did not fail as it should";
    const std::string log = readFile(err);
    const size_t at = log.find(line);
    // Must stop the test here: substr throws when it is given npos as its start.
    ASSERT_NE(at, std::string::npos) << log;
    // Cuts out the one line, from the searched text up to the newline. With no newline the count
    // is huge and substr stops at the end of the log.
    const std::string logged = log.substr(at, log.find('\n', at) - at);
    // The value is searched with quotes around it, as a bare 0 or 3 could match digits that have
    // nothing to do with it.
    EXPECT_EQ(logged.find("\"" + std::string(c.value) + "\""), std::string::npos) << "the line holds no value: " << logged;
    EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
  }
}

TEST_F(HostDeploymentLogTest, AMalformedDeploymentFileIsLoggedByName) {
  const fs::path file = folder_ / "deployment.json";
  const fs::path err = folder_ / "stderr.txt";
  // The JSON itself is well formed; only the type of package_name, an array, is wrong. The
  // temporary stream closes at the end of this statement, so the whole file is on disk before the
  // child starts.
  std::ofstream(file) << "{\"package_name\": [\"x\"], \"twitter_consumer_secret\": \"" << kSecret << "\"}";
  const int code = testhost::inChild([&] {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 3;
    setenv("TESSERA_DEPLOYMENT", file.c_str(), 1);
    Library lib;
    return activationFails(lib, u"MirelonJovex.Twitter") ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  const std::string log = readFile(err);
  EXPECT_NE(log.find("deployment file " + file.string() + " is malformed: setting package_name must be a string or a number"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
}

}  // namespace
