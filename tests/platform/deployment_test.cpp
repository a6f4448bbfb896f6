/*
 * Checks how deployment settings are resolved: built-in defaults, then the JSON file that
 * TESSERA_DEPLOYMENT names, then single TESSERA_ variables, with the later source winning. The
 * fixture clears the relevant part of the process environment before a test and puts it back
 * afterwards, so tests set variables through its helpers rather than with setenv. Most tests
 * arrange variables and file first and then call fromEnvironment, which picks up what is set at
 * that moment. The last test leaves the environment out and shows that a bad value surfaces when
 * it is read.
 */
#include "platform/deployment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "platform/errors.h"
#include "support/temp_dir.h"

extern char** environ;

namespace platform {
namespace {

// Runs each test in an environment of our own: no TESSERA_ variables but those a test sets, and a
// known XDG_DATA_HOME and HOME. The previous values come back afterwards.
class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> names = {"XDG_DATA_HOME", "HOME"};
    // Names are only collected here and unset in the next loop, because unsetenv changes the array
    // that environ points to.
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (entry.rfind("TESSERA_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : names) {
      // nullopt stands for a variable that was not set, which TearDown must unset again rather
      // than set to an empty string. The value is copied before unsetenv, which can invalidate
      // getenv's pointer.
      if (const char* v = std::getenv(name.c_str())) saved_[name] = v; else saved_[name] = std::nullopt;
      unsetenv(name.c_str());
    }
    setEnv("HOME", "/home/player");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
    }
  }
  void setEnv(const std::string& name, const std::string& value) {
    // Only the first call for a name saves it. A second one, as when a test sets XDG_DATA_HOME
    // twice, would otherwise record the test's own value as the one to restore.
    if (!saved_.count(name)) {
      const char* v = std::getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  void writeFile(const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before Deployment reads it; a later call replaces the text.
    std::ofstream(file_) << text;
    setEnv("TESSERA_DEPLOYMENT", file_);
  }
  // The message of the InvalidArgument error `read` raises, or "" with a failure.
  template <class F>
  std::string invalidArgument(F read) {
    try {
      read();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << e.what();
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return "";
  }

  test::TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  std::string file_ = dir_.file("deployment.json");
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(DeploymentTest, DefaultsWithoutFileOrVariables) {
  auto d = Deployment::fromEnvironment();
  EXPECT_EQ(d->packageName(), "tessera.game");
  const PackageVersion v = d->packageVersion();
  EXPECT_EQ(std::vector<int>({v.major, v.minor, v.build, v.revision}), std::vector<int>({1, 0, 0, 0}));
  EXPECT_EQ(d->localFolder(), "/home/player/.local/share/tessera.game");
  EXPECT_EQ(d->find("anything"), std::nullopt);
  EXPECT_EQ(d->get("anything", "fallback"), "fallback");

  setEnv("XDG_DATA_HOME", "/data");
  EXPECT_EQ(Deployment::fromEnvironment()->localFolder(), "/data/tessera.game");
  setEnv("XDG_DATA_HOME", "relative/data");  // ignored, as a relative XDG path must be
  EXPECT_EQ(Deployment::fromEnvironment()->localFolder(), "/home/player/.local/share/tessera.game");
}

TEST_F(DeploymentTest, FileSetsValuesAndVariablesWinOverIt) {
  writeFile(R"({"package_name": "my.game", "package_version": "2.3.4.65535", "retries": 3,
                "local_folder": "/srv/game"})");
  auto fromFile = Deployment::fromEnvironment();
  EXPECT_EQ(fromFile->packageName(), "my.game");
  EXPECT_EQ(fromFile->packageVersion().revision, 65535);
  EXPECT_EQ(fromFile->localFolder(), "/srv/game");
  EXPECT_EQ(fromFile->find("retries"), "3");

  setEnv("TESSERA_PACKAGE_NAME", "other.game");
  setEnv("TESSERA_PACKAGE_VERSION", "9.8.7.6");
  setEnv("TESSERA_NEW_SETTING", "from env");
  auto overridden = Deployment::fromEnvironment();
  EXPECT_EQ(overridden->packageName(), "other.game");
  EXPECT_EQ(overridden->packageVersion().major, 9);
  // The setting's name is the variable's without TESSERA_ and in lower case, and the file need not
  // mention it.
  EXPECT_EQ(overridden->find("new_setting"), "from env");
  EXPECT_EQ(overridden->localFolder(), "/srv/game");
  EXPECT_EQ(overridden->find("deployment"), std::nullopt);  // the file's name is no setting
}

TEST_F(DeploymentTest, DefaultLocalFolderFollowsThePackageName) {
  setEnv("TESSERA_PACKAGE_NAME", "named.game");
  EXPECT_EQ(Deployment::fromEnvironment()->localFolder(), "/home/player/.local/share/named.game");
}

TEST_F(DeploymentTest, MalformedFileNamesTheFile) {
  const char* cases[] = {
      "{not json",
      "[\"an array\"]",
      R"({"package_name": ["list"]})",
      R"({"package_name": true})",
      R"({"package_name": null})",
  };
  for (const char* text : cases) {
    writeFile(text);
    EXPECT_NE(invalidArgument([] { Deployment::fromEnvironment(); }).find(file_), std::string::npos) << text;
  }
  setEnv("TESSERA_DEPLOYMENT", dir_.file("missing.json"));
  EXPECT_NE(invalidArgument([] { Deployment::fromEnvironment(); }).find("missing.json"), std::string::npos);
}

TEST_F(DeploymentTest, MalformedValuesNameTheSetting) {
  const std::pair<const char*, const char*> cases[] = {
      {"package_version", "1.0.0"},
      {"package_version", "1.0.0.0.0"},
      {"package_version", "1.0.0.65536"},
      {"package_version", "-1.0.0.0"},
      {"package_version", "+1.0.0.0"},
      {"package_version", "1..0.0"},
      {"package_version", "a.b.c.d"},
      {"package_version", "1.0.0.0 "},
      {"package_version", ""},
      {"package_name", ""},
      {"package_name", "../escape"},
      {"package_name", ".."},
      {"local_folder", "relative/folder"},
      {"local_folder", ""},
  };
  for (const auto& [name, value] : cases) {
    auto d = Deployment::fromValues({{name, value}});
    // fromValues accepts these texts; the getters check them. A bad version fails in the first
    // call, while a bad name or folder gets past it and fails in the second.
    const std::string message = invalidArgument([&] {
      d->packageVersion();
      d->localFolder();  // also reads package_name
    });
    EXPECT_NE(message.find(name), std::string::npos) << name << "=" << value << ": " << message;
  }
}

}  // namespace
}  // namespace platform
