// The platform utilities as a host game sees them: Utils and CheckForUpdate activated by name from
// the dlopen'ed library, called by slot, ICheckForUpdate implemented here and answered from a
// store page served on 127.0.0.1.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "tessera/host.h"
#include "host_fixture.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "tessera/mirelonjovex.h"

namespace {

using namespace MirelonJovex;
using tessera::host::Library;
using tessera::host::Ref;

// The answer may arrive on a thread other than the test's, so `answers_` is read and written only
// under `mutex_`.
class HostCheckForUpdate final : public tessera::host::Implements<ICheckForUpdate> {
 public:
  HRESULT OnUpdateChecked(bool updateAvailable) override {
    std::lock_guard lock(mutex_);
    answers_.push_back(updateAvailable);
    changed_.notify_all();
    return S_OK;
  }
  // Gives nullopt when no answer came in time, else a copy of the whole list, so an answer given
  // twice shows up as two entries. The predicate is tested before waiting, so an answer that came
  // before this call is not missed.
  std::optional<std::vector<bool>> waitAnswer(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> answers_;
};

using platform::test::readFile;

// Puts `bin` first on the game's PATH, where its programs are looked up.
void putFirstOnPath(const std::filesystem::path& bin) {
  const char* path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + (path ? path : "")).c_str(), 1);
}

// The game, with `bin` first on its PATH, schedules the toast "Energy" / "is full" in `seconds`;
// 0 when the call succeeded.
int scheduleToast(const Library& lib, const std::filesystem::path& bin, double seconds) {
  putFirstOnPath(bin);
  Ref<IUtilsClass> utils(lib.activate<IUtilsClass>(u"MirelonJovex.Utils"));
  HSTRING title = lib.string(u"Energy");
  HSTRING message = lib.string(u"is full");
  const HRESULT hr = utils->RegisterNotification(title, message, seconds);
  lib.deleteString(title);
  lib.deleteString(message);
  return hr == S_OK ? 0 : 1;
}

class HostMirelonJovexTest : public testhost::HostFolderTest {
 protected:
  HostMirelonJovexTest() : HostFolderTest("local") {}

  // The order matters: the server must exist before its port can go into the environment, and the
  // variables must be set before a test activates its first class. `lib_` is a member, so it is
  // already constructed when this runs.
  void SetUp() override {
    HostFolderTest::SetUp();
    server_ = std::make_unique<tessera_test::LoopbackServer>([](httplib::Server& s) {
      s.Get("/store/apps/details", [](const httplib::Request& req, httplib::Response& res) {
        // Both cases get the same body, so only the status tells a request for another id from one
        // for this game.
        const bool ours = req.get_param_value("id") == "maker.game";
        res.status = ours ? 200 : 404;
        res.set_content("<div class=\"v\" itemprop=\"softwareVersion\">1.3.0.0</div>", "text/html");
      });
    });
    // Read when the library creates its services, at the first activation of this process.
    setenv("TESSERA_PACKAGE_VERSION", "1.2.30.0", 1);
    setenv("TESSERA_STORE_SERVER_HOST", ("127.0.0.1:" + std::to_string(server_->port())).c_str(), 1);
    setenv("TESSERA_STORE_APP_ID", "maker.game", 1);
  }
  // The server may already be gone, since the toast test resets it early; a second reset does
  // nothing.
  void TearDown() override {
    server_.reset();
    HostFolderTest::TearDown();
  }

  // Takes over the handle: it is deleted here, so pass only strings the caller no longer needs,
  // such as out-values just received.
  std::u16string text(HSTRING s) {
    std::u16string t = lib_.text(s);
    lib_.deleteString(s);
    return t;
  }

  std::unique_ptr<tessera_test::LoopbackServer> server_;
  Library lib_;
};

TEST_F(HostMirelonJovexTest, UtilsCacheAndEncodingBySlot) {
  Ref<IUtilsClass> utils(lib_.activate<IUtilsClass>(u"MirelonJovex.Utils"));
  using SaveToCache = HRESULT (*)(IUtilsClass*, HSTRING, HSTRING);
  using GetFromCache = HRESULT (*)(IUtilsClass*, HSTRING, HSTRING*);
  using DeleteFromCache = HRESULT (*)(IUtilsClass*, HSTRING);
  HSTRING key = lib_.string(u"best score");
  HSTRING value = lib_.string(u"1200");
  // A slot call passes the object itself as first argument. Slots 0 to 5 belong to IUnknown and
  // IInspectable, so an interface's own methods start at 6.
  ASSERT_EQ(tessera::host::slot<SaveToCache>(utils.p, 12)(utils.p, key, value), S_OK);
  HSTRING read = nullptr;
  ASSERT_EQ(tessera::host::slot<GetFromCache>(utils.p, 9)(utils.p, key, &read), S_OK);
  EXPECT_EQ(text(read), u"1200");
  ASSERT_EQ(tessera::host::slot<DeleteFromCache>(utils.p, 6)(utils.p, key), S_OK);
  // A key that is not in the cache is no error: the call succeeds and the text is empty. `read`
  // can be reused because text() has already deleted its earlier string.
  ASSERT_EQ(utils->GetFromCache(key, &read), S_OK);
  EXPECT_EQ(text(read), u"");
  // A marker, not a real string: it shows that a refused call leaves the out-value alone, and it
  // must never reach text() or deleteString().
  HSTRING untouched = reinterpret_cast<HSTRING>(0x1);
  EXPECT_EQ(utils->GetFromCache(nullptr, &untouched), E_POINTER) << "a null key";
  EXPECT_EQ(untouched, reinterpret_cast<HSTRING>(0x1));

  using Encode = HRESULT (*)(IUtilsClass*, HSTRING, HSTRING*);
  HSTRING raw = lib_.string(u"a b+c\n\u00e9");
  HSTRING encoded = nullptr;
  ASSERT_EQ(tessera::host::slot<Encode>(utils.p, 13)(utils.p, raw, &encoded), S_OK);
  // The space stays as it is, while + becomes %2B and the line feed %0A. U+00E9 is escaped as its
  // two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(text(encoded), u"a b%2Bc%0A%C3%A9");
  // The negative delay is not reported to the host: the call still answers S_OK.
  EXPECT_EQ(utils->RegisterNotification(raw, raw, -1.0), S_OK) << "refused quietly";
  EXPECT_EQ(utils->RemoveAllNotifications(), S_OK);
  EXPECT_EQ(utils->ExtendExecutionTime(), S_OK);
  HSTRING region = nullptr;
  ASSERT_EQ(utils->GetDeviceRegionCountry(&region), S_OK);
  EXPECT_EQ(text(region).size(), 2u) << "a two-letter code";
  // These are the strings the test made itself; the ones the library handed out were deleted by
  // text().
  for (HSTRING s : {key, value, raw}) lib_.deleteString(s);
}

TEST_F(HostMirelonJovexTest, UtilsStaticsBySlot) {
  Ref<IUtilsStatic> statics(lib_.factoryAs<IUtilsStatic>(u"MirelonJovex.Utils"));
  using GetText = HRESULT (*)(IUtilsStatic*, HSTRING*);
  HSTRING guid = nullptr;
  ASSERT_EQ(tessera::host::slot<GetText>(statics.p, 6)(statics.p, &guid), S_OK);
  // The usual text form of a GUID without braces: 32 hex digits and 4 hyphens.
  EXPECT_EQ(text(guid).size(), 36u);
  HSTRING path = nullptr;
  ASSERT_EQ(tessera::host::slot<GetText>(statics.p, 7)(statics.p, &path), S_OK);
  const std::u16string expected = (folder_ / "local").u16string();
  EXPECT_EQ(text(path), expected);
  using SetMinSize = HRESULT (*)(IUtilsStatic*, int32_t, int32_t);
  // The call has a lasting effect: afterwards the settings file is in the local folder, the same
  // one slot 7 reported.
  EXPECT_EQ(tessera::host::slot<SetMinSize>(statics.p, 9)(statics.p, 640, 480), S_OK);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "local" / "window_settings.json"));
}

TEST_F(HostMirelonJovexTest, CheckForUpdateCallsTheHostOnce) {
  IActivationFactory* factory = nullptr;
  ASSERT_EQ(lib_.factory(u"MirelonJovex.CheckForUpdate", &factory), S_OK);
  IInspectable* refused = nullptr;
  EXPECT_EQ(factory->ActivateInstance(&refused), E_NOTIMPL) << "created only through its factory interface";
  // A raw pointer rather than a Ref, so its reference has to be given back by hand.
  factory->Release();

  Ref<ICheckForUpdateFactory> checks(lib_.factoryAs<ICheckForUpdateFactory>(u"MirelonJovex.CheckForUpdate"));
  // The test keeps its own reference until the Release at the end, because waitAnswer() is called
  // on this object after the library has been given it.
  auto* host = new HostCheckForUpdate();
  Ref<ICheckForUpdateClass> check;
  using Create = HRESULT (*)(ICheckForUpdateFactory*, ICheckForUpdate*, ICheckForUpdateClass**);
  ASSERT_EQ(tessera::host::slot<Create>(checks.p, 6)(checks.p, host, check.put()), S_OK);

  using GetVersion = HRESULT (*)(ICheckForUpdateClass*, HSTRING*);
  HSTRING version = nullptr;
  ASSERT_EQ(tessera::host::slot<GetVersion>(check.p, 8)(check.p, &version), S_OK);
  EXPECT_EQ(text(version), u"1.2.30.0");
  using Handler = HRESULT (*)(ICheckForUpdateClass*, HSTRING, bool*);
  HSTRING html = lib_.string(u"softwareVersion\">1.2.29</div>");
  bool newer = true;
  ASSERT_EQ(tessera::host::slot<Handler>(check.p, 7)(check.p, html, &newer), S_OK);
  EXPECT_FALSE(newer);
  lib_.deleteString(html);

  using CheckVersions = HRESULT (*)(ICheckForUpdateClass*);
  ASSERT_EQ(tessera::host::slot<CheckVersions>(check.p, 6)(check.p), S_OK);
  // Compares the whole list, so a timeout (nullopt), a false and a doubled answer all fail. True
  // is expected because the store page says 1.3.0.0.
  EXPECT_EQ(host->waitAnswer(std::chrono::seconds(30)), std::optional<std::vector<bool>>(std::vector<bool>{true}));
  EXPECT_EQ(check->CheckVersions(), S_OK) << "a second call does nothing";
  host->Release();
}

// A game that schedules a toast and quits: where no user service manager answers, the helper
// beside the library shows it at its time through notify-send, found on the game's PATH.
TEST_F(HostMirelonJovexTest, AToastFiresAfterTheGameHasQuit) {
  server_.reset();  // no thread of the test's may hold a lock across the fork
  const auto bin = folder_ / "bin";
  std::filesystem::create_directories(bin);
  const auto args = folder_ / "notify-send.args";
  std::ofstream(bin / "systemd-run") << "#!/bin/sh\nexit 1\n";
  std::ofstream(bin / "notify-send") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                     << args.string() << ".tmp'\nmv '" << args.string() << ".tmp' '" << args.string()
                                     << "'\n";
  for (const char* name : {"systemd-run", "notify-send"})
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);

  const int code = testhost::inChild([&] { return scheduleToast(lib_, bin, 0.3); });
  ASSERT_EQ(code, 0);
  for (int i = 0; i < 2000 && !std::filesystem::exists(args); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string shown = readFile(args);
  ASSERT_FALSE(shown.empty()) << "the toast never fired";
  EXPECT_EQ(shown.substr(shown.find("\n") + 1), "--\nEnergy\nis full\n");
  EXPECT_EQ(shown.rfind("--app-name=", 0), 0u);
}

// The deployment setting toast_helper names the helper; one that is no executable file names none,
// and then the toast's only sign is the log line, since the call succeeds whatever happens.
TEST_F(HostMirelonJovexTest, TheToastHelperSettingNamesTheHelperOrNoneAndTheLogSays) {
  server_.reset();  // no thread of the test's may hold a lock across the fork
  const auto bin = folder_ / "bin";
  std::filesystem::create_directories(bin);
  const auto args = folder_ / "my-helper.args";
  std::ofstream(bin / "systemd-run") << "#!/bin/sh\nexit 1\n";
  std::ofstream(bin / "my-helper") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args.string()
                                   << "'\n";
  for (const char* name : {"systemd-run", "my-helper"})
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  struct Case {
    std::string setting;
    bool helperRuns;
  };
  const Case cases[] = {{(bin / "my-helper").string(), true}, {(folder_ / "no-such-helper").string(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::filesystem::remove(args);
    const auto logFile = folder_ / "stderr.log";
    const int code = testhost::inChild([&] {
      setenv("TESSERA_TOAST_HELPER", c.setting.c_str(), 1);
      const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 2;
      return scheduleToast(lib_, bin, 60.0);
    });
    ASSERT_EQ(code, 0);
    const std::string logged = readFile(logFile);
    if (c.helperRuns) {
      const std::string ran = readFile(args);
      EXPECT_EQ(ran.rfind("--id=", 0), 0u) << ran;
      EXPECT_NE(ran.find("\n--\nnotify-send\n"), std::string::npos) << ran;
      EXPECT_EQ(logged.find("not scheduled"), std::string::npos) << logged;
    } else {
      EXPECT_FALSE(std::filesystem::exists(args));
      EXPECT_NE(logged.find("toasts: a toast was not scheduled: no service manager took it and there is no helper "
                            "(the deployment setting toast_helper (" + c.setting + ") is not an absolute path of an "
                            "executable file)"),
                std::string::npos)
          << logged;
    }
  }
}

// What the game's programs get, seen by stand-ins on the game's PATH: a toast's service manager
// (systemd before and after 254) and the mail launcher. Each gets descriptors 0 to 2 only (the
// game holds an inheritable file open), none of the game's secrets, its output goes to the
// library's log lines and not bare onto the game's stderr, and the toast's texts arrive as given.
TEST_F(HostMirelonJovexTest, TheGamesProgramsGetOnlyWhatTheyNeedAndTheTextsAsGiven) {
  server_.reset();  // no thread of the test's may hold a lock across the fork
  const auto bin = folder_ / "bin";
  std::filesystem::create_directories(bin);
  for (const char* name : {"systemd-run", "xdg-open"})
    std::filesystem::copy_file(TESSERA_PROGRAM_STUB, bin / name, std::filesystem::copy_options::overwrite_existing);
  const std::string title = "Save ${HOME} $$ 100% \"q\" \\ caf\xC3\xA9";
  const std::string message = "$USER";
  for (const char* version : {"252", "255"}) {
    SCOPED_TRACE(std::string("systemd ") + version);
    std::ofstream(bin / "systemd-run.version") << version;
    for (const char* name : {"systemd-run", "xdg-open"}) std::filesystem::remove(bin / (std::string(name) + ".record"));
    const auto gameStderr = folder_ / (std::string("stderr-") + version);
    const int code = testhost::inChild([&] {
      putFirstOnPath(bin);
      setenv("TESSERA_TWITTER_CONSUMER_SECRET", "game-secret-123", 1);
      setenv("TESSERA_NEWSLETTER_ADDRESS", "news@example.com", 1);
      const int err = ::open(gameStderr.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
      [[maybe_unused]] const int inheritable = ::open(gameStderr.c_str(), O_RDONLY);
      Ref<IUtilsClass> utils(lib_.activate<IUtilsClass>(u"MirelonJovex.Utils"));
      HSTRING t = lib_.string(std::u16string(u"Save ${HOME} $$ 100% \"q\" \\ caf\u00E9"));
      HSTRING m = lib_.string(u"$USER");
      const HRESULT hr = utils->RegisterNotification(t, m, 3600);
      lib_.deleteString(t);
      lib_.deleteString(m);
      Ref<IUtilsStatic> statics(lib_.factoryAs<IUtilsStatic>(u"MirelonJovex.Utils"));
      HSTRING body = lib_.string(u"b");
      HSTRING subject = lib_.string(u"s");
      const HRESULT subscribed = statics->Subscribe(body, subject);
      lib_.deleteString(body);
      lib_.deleteString(subject);
      // Subscribe returns at once; the game waits for both programs' lines in its log.
      auto logged = [&] {
        const std::string text = readFile(gameStderr);
        return text.find("xdg-open to stderr") != std::string::npos && text.find("systemd-run to stderr") != std::string::npos;
      };
      for (int i = 0; i < 3000 && !logged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return hr == S_OK && subscribed == S_OK ? 0 : 1;
    });
    ASSERT_EQ(code, 0);
    const std::string logged = readFile(gameStderr);
    for (const char* name : {"systemd-run", "xdg-open"}) {
      SCOPED_TRACE(name);
      const std::string text = readFile(bin / (std::string(name) + ".record"));
      ASSERT_FALSE(text.empty()) << "never ran";
      const auto record = nlohmann::json::parse(text);
      EXPECT_EQ(record["fds"].size(), 3u) << record["fds"].dump();
      EXPECT_EQ(record["fds"].value("0", ""), "/dev/null");
      EXPECT_EQ(record["environ"].dump().find("game-secret"), std::string::npos);
      EXPECT_NE(logged.find(std::string("tessera: ") + name + ": " + name + " to stderr\n"), std::string::npos) << logged;
      EXPECT_EQ(logged.find(std::string("\n") + name + " to stderr"), std::string::npos) << "bare on the game's stderr";
      EXPECT_NE(logged.rfind(std::string(name) + " to stderr", 0), 0u) << "bare on the game's stderr";
    }
    const auto command = nlohmann::json::parse(readFile(bin / "systemd-run.record"))["command"];
    ASSERT_EQ(command.size(), 5u) << command.dump();
    EXPECT_EQ(command[3], title);
    EXPECT_EQ(command[4], message);
  }
}

}  // namespace
