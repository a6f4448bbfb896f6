// What leaves the library on the wire when the host game's text holds what no URL or header may:
// PostRequest, downloads, pings, the ad server's and the store's host settings, each driven through
// the ABI against a loopback server that keeps the raw bytes of every connection. Each connection
// must carry exactly one valid request to the host the text names, or nothing at all.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host_delegates.h"
#include "host_fixture.h"
#include "support/child_process.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"
#include "tessera/adsystem.h"
#include "tessera/gcs.h"
#include "tessera/host.h"
#include "tessera/mirelonjovex.h"

namespace {

using namespace GCS;
using namespace adsystem::impl;
using namespace std::string_literals;
using tessera::host::Library;
using tessera::host::Ref;
using tessera_test::RecordingServer;
using tessera_test::requestFault;

// A host delegate that lives on the test's stack and records what it is told. The library's work
// items drop their references just after the call a test waits for; a ReleasedFirst declared after
// the delegates waits for that before any of them goes.
template <class Interface>
class Delegate : public testhost::CountedDelegate<Interface> {
 public:
  Delegate() = default;
  Delegate(const Delegate&) = delete;
  Delegate& operator=(const Delegate&) = delete;
  ~Delegate() { EXPECT_EQ(this->refs.load(), 1u) << "the library still holds a delegate"; }
};

// Waits (bounded), as it goes, until the library holds none of the delegates it was given. Declared
// after them, it goes first: a delegate's own destructor would be too late, since it already
// rewrites the object while the library may still be calling its Release.
template <class... D>
class ReleasedFirst {
 public:
  explicit ReleasedFirst(const D&... delegates) : delegates_(delegates...) {}
  ReleasedFirst(const ReleasedFirst&) = delete;
  ReleasedFirst& operator=(const ReleasedFirst&) = delete;
  ~ReleasedFirst() {
    std::apply([](const auto&... d) { (testhost::released(d, std::chrono::seconds(20)), ...); }, delegates_);
  }

 private:
  std::tuple<const D&...> delegates_;
};

// What the delegates were told, in order.
using Outcomes = testhost::Heard;
constexpr auto kPatience = std::chrono::seconds(30);  // bounds every wait; never reached when things work

class OnRequestSuccess final : public Delegate<RequestJovexOnSuccess> {
 public:
  explicit OnRequestSuccess(Outcomes& o) : o_(o) {}
  HRESULT Invoke(HSTRING, HSTRING) override { return o_.add("ok"), S_OK; }
  Outcomes& o_;
};
class OnRequestFail final : public Delegate<RequestJovexOnFail> {
 public:
  explicit OnRequestFail(Outcomes& o) : o_(o) {}
  HRESULT Invoke(HSTRING, int32_t code) override { return o_.add("fail " + std::to_string(code)), S_OK; }
  Outcomes& o_;
};
class OnDownloadFail final : public Delegate<DownloaderJovexOnFail> {
 public:
  explicit OnDownloadFail(Outcomes& o) : o_(o) {}
  HRESULT Invoke(int32_t, int32_t error) override { return o_.add("fail " + std::to_string(error)), S_OK; }
  Outcomes& o_;
};
class OnDownloadFinish final : public Delegate<DownloaderJovexOnFinish> {
 public:
  explicit OnDownloadFinish(Outcomes& o) : o_(o) {}
  HRESULT Invoke(int32_t) override { return o_.add("finished"), S_OK; }
  Outcomes& o_;
};
class OnDownloadProgress final : public Delegate<DownloaderJovexOnProgress> {
 public:
  HRESULT Invoke(int32_t, uint64_t, uint64_t) override { return S_OK; }
};
class OnPingFinish final : public Delegate<PingHostsJovexOnFinish> {
 public:
  explicit OnPingFinish(Outcomes& o) : o_(o) {}
  HRESULT Invoke(bool connected) override { return o_.add(connected ? "true" : "false"), S_OK; }
  Outcomes& o_;
};

// UTF-8 to UTF-16 for the test's own texts (ASCII, "ü" and NUL).
std::u16string utf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0xC3 && i + 1 < text.size()) {
      out += static_cast<char16_t>(0xC0 | (static_cast<unsigned char>(text[++i]) & 0x3F));
    } else {
      out += static_cast<char16_t>(byte);
    }
  }
  return out;
}

// Gives `object` each text through its setter, as the host game's own texts.
template <class I>
void putTexts(const Library& lib, I* object,
              std::initializer_list<std::pair<HRESULT (I::*)(HSTRING), std::string>> texts) {
  for (const auto& [put, text] : texts) {
    HSTRING s = lib.string(utf16(text));
    ASSERT_EQ((object->*put)(s), S_OK);
    lib.deleteString(s);
  }
}

std::string readLog(const std::filesystem::path& local) {
  return platform::test::readFile(local / "Logs" / "channel.log");
}

// A 5-byte file: its size for HEAD, the whole of it for GET.
std::string fileAnswer(const std::string& request) {
  if (request.starts_with("HEAD "))
    return "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";
  return RecordingServer::ok("hello");
}

// The URL cases every call that takes a URL from the host is run with. `target` is the request
// target that must arrive; empty when nothing may be sent.
struct UrlCase {
  std::string name, url, target;
};

std::vector<UrlCase> urlCases(const RecordingServer& a, const RecordingServer& b, const std::string& path) {
  const std::string p = std::to_string(a.port()), q = std::to_string(b.port());
  return {
      {"non-ASCII in path and query", a.url(path + "\xC3\xBC?q=\xC3\xBC"), path + "%C3%BC?q=%C3%BC"},
      {"backslash before user info", "http://127.0.0.1:" + p + "\\@127.0.0.1:" + q + path, ""},
      {"user info", "http://user:pass@127.0.0.1:" + p + path, ""},
      {"NUL in the host", "http://127.0.0.1:" + p + "\0x"s + path, ""},
      {"NUL in the path", a.url(path + "\0x"s), ""},
      {"line break in the path", a.url(path + "\r\nX-Injected: url"), ""},
  };
}

// The cases of a call that takes a URL and one more text, named `what`: the URL cases with
// `usual` as that text, then the text with a line break or a NUL after `prefix` and a good URL.
struct TextCase {
  std::string name, url, text, target;
};

std::vector<TextCase> textCases(const RecordingServer& a, const RecordingServer& b, const std::string& path,
                                const std::string& what, const std::string& usual, const std::string& prefix) {
  std::vector<TextCase> cases;
  for (const auto& c : urlCases(a, b, path)) cases.push_back({c.name, c.url, usual, c.target});
  cases.push_back({"CR LF in the " + what, a.url(path), prefix + "\r\nX-Injected: " + what, ""});
  cases.push_back({"LF in the " + what, a.url(path), prefix + "\nX-Injected: " + what, ""});
  cases.push_back({"NUL in the " + what, a.url(path), prefix + "\0x"s, ""});
  return cases;
}

// Checks what `a` and `b` received after the cases up to now: `sent` valid requests with `method`
// at `a` whose targets start with those given, nothing at `b`.
void expectWire(const RecordingServer& a, const RecordingServer& b, const std::string& method, size_t sent,
                const std::string& target) {
  if (!target.empty()) {
    ASSERT_TRUE(a.waitForRequests(sent));
    const std::string raw = a.connections().back();
    EXPECT_EQ(requestFault(raw, method, a.authority()), "") << raw;
  }
  for (const auto& raw : a.connections()) EXPECT_EQ(requestFault(raw, method, a.authority()), "") << raw;
  EXPECT_EQ(b.accepted(), 0u) << "never the other host";
}

class HostWireTest : public testhost::HostFolderTest {
 protected:
  Library lib_;
};

// A host setting from the deployment: the server's authority and then `hostSuffix`; whether the
// object that reads it is made.
struct HostSettingCase {
  std::string name;
  bool ipv6;
  std::string hostSuffix;
  bool created;
};

// A recording server on the IPv6 or the IPv4 loopback; none where the machine has no IPv6 loopback.
std::unique_ptr<RecordingServer> recordingServerOrNone(bool ipv6) {
  try {
    return std::make_unique<RecordingServer>(ipv6);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Each case loads the library afresh in a child, with a deployment file of its own.
class HostWireSettingsTest : public testhost::HostFolderTest {};

TEST_F(HostWireTest, PostRequestSendsOneValidRequestOrReportsCodeZeroBeforeReturning) {
  RecordingServer a(false, true, [](const std::string&) { return RecordingServer::ok("{}", "Content-Hash: h\r\n"); });
  RecordingServer b;
  Ref<IUtilsJovexClass> utils(lib_.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
  ASSERT_EQ(utils->Init(), S_OK);
  Outcomes outcomes(kPatience);
  OnRequestSuccess onSuccess(outcomes);
  OnRequestFail onFail(outcomes);
  const ReleasedFirst released(onSuccess, onFail);

  size_t sent = 0;
  for (const auto& c : textCases(a, b, "/api", "hash", "h", "abc")) {
    SCOPED_TRACE(c.name);
    Ref<IRequestJovexClass> request(lib_.activate<IRequestJovexClass>(u"GCS.RequestJovex"));
    ASSERT_NO_FATAL_FAILURE(putTexts(lib_, request.p, {{&IRequestJovexClass::put_url, c.url},
                                                       {&IRequestJovexClass::put_data, "{}"},
                                                       {&IRequestJovexClass::put_hash, c.text}}));
    ASSERT_EQ(request->put_onSuccessDelegate(&onSuccess), S_OK);
    ASSERT_EQ(request->put_onFailDelegate(&onFail), S_OK);
    const size_t before = outcomes.size();
    ASSERT_EQ(utils->PostRequest(request.p), S_OK);
    if (c.target.empty()) {
      ASSERT_EQ(outcomes.size(), before + 1) << "reported before PostRequest returned";
      EXPECT_EQ(outcomes.at(before), "fail 0");
    } else {
      ++sent;
      ASSERT_TRUE(outcomes.waitForItems(before + 1));
      EXPECT_EQ(outcomes.at(before), "ok");
      EXPECT_TRUE(a.connections().back().starts_with("POST " + c.target + " HTTP/1.1\r\n")) << a.connections().back();
    }
    EXPECT_EQ(a.accepted(), sent);
    expectWire(a, b, "POST", sent, c.target);
    request->put_onSuccessDelegate(nullptr);
    request->put_onFailDelegate(nullptr);
  }
}

TEST_F(HostWireTest, PostRequestReachesAnIPv6LoopbackServer) {
  std::unique_ptr<RecordingServer> server;
  try {
    server = std::make_unique<RecordingServer>(true, true, [](const std::string&) {
      return RecordingServer::ok("{}", "Content-Hash: h\r\n");
    });
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  Ref<IUtilsJovexClass> utils(lib_.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
  ASSERT_EQ(utils->Init(), S_OK);
  Outcomes outcomes(kPatience);
  OnRequestSuccess onSuccess(outcomes);
  OnRequestFail onFail(outcomes);
  const ReleasedFirst released(onSuccess, onFail);
  Ref<IRequestJovexClass> request(lib_.activate<IRequestJovexClass>(u"GCS.RequestJovex"));
  ASSERT_NO_FATAL_FAILURE(putTexts(lib_, request.p, {{&IRequestJovexClass::put_url, server->url("/api")},
                                                     {&IRequestJovexClass::put_data, "{}"},
                                                     {&IRequestJovexClass::put_hash, "h"}}));
  request->put_onSuccessDelegate(&onSuccess);
  request->put_onFailDelegate(&onFail);
  ASSERT_EQ(utils->PostRequest(request.p), S_OK);
  ASSERT_TRUE(outcomes.waitForItems(1));
  EXPECT_EQ(outcomes.at(0), "ok");
  ASSERT_EQ(server->accepted(), 1u);
  EXPECT_EQ(requestFault(server->connections()[0], "POST", server->authority()), "");
  request->put_onSuccessDelegate(nullptr);
  request->put_onFailDelegate(nullptr);
}

TEST_F(HostWireTest, DownloadsSendValidRequestsOrFailWithoutSendingAnything) {
  RecordingServer a(false, true, fileAnswer), b;
  Ref<IUtilsJovexClass> utils(lib_.activate<IUtilsJovexClass>(u"GCS.UtilsJovex"));
  ASSERT_EQ(utils->Init(), S_OK);
  Outcomes outcomes(kPatience);
  OnDownloadFail onFail(outcomes);
  OnDownloadFinish onFinish(outcomes);
  OnDownloadProgress onProgress;
  const ReleasedFirst released(onFail, onFinish, onProgress);

  int n = 0;
  for (const auto& c : textCases(a, b, "/f.bin", "player", "host player", "p1")) {
    SCOPED_TRACE(c.name);
    const size_t connectionsBefore = a.accepted();
    Ref<IDownloaderJovexClass> downloader(lib_.activate<IDownloaderJovexClass>(u"GCS.DownloaderJovex"));
    const std::string path = "d" + std::to_string(++n) + ".bin";
    ASSERT_NO_FATAL_FAILURE(putTexts(lib_, downloader.p, {{&IDownloaderJovexClass::put_url, c.url},
                                                          {&IDownloaderJovexClass::put_path, path},
                                                          {&IDownloaderJovexClass::put_player, c.text}}));
    downloader->put_onFail(&onFail);
    downloader->put_onFinish(&onFinish);
    downloader->put_onProgress(&onProgress);
    const size_t before = outcomes.size();
    int32_t id = 0;
    ASSERT_EQ(downloader->Start(&id), S_OK);
    ASSERT_TRUE(outcomes.waitForItems(before + 1));
    const auto connections = a.connections();
    if (c.target.empty()) {
      EXPECT_TRUE(outcomes.at(before).starts_with("fail ")) << outcomes.at(before);
      EXPECT_EQ(connections.size(), connectionsBefore) << "nothing sent";
    } else {
      EXPECT_EQ(outcomes.at(before), "finished") << readLog(localFolder());
      ASSERT_GT(connections.size(), connectionsBefore + 1) << "a HEAD and the GETs";
      for (size_t i = connectionsBefore; i < connections.size(); ++i) {
        const std::string method = i == connectionsBefore ? "HEAD" : "GET";
        EXPECT_EQ(requestFault(connections[i], method, a.authority()), "") << connections[i];
        EXPECT_TRUE(connections[i].starts_with(method + " " + c.target + " HTTP/1.1\r\n")) << connections[i];
      }
    }
    EXPECT_EQ(b.accepted(), 0u) << "never the other host";
    downloader->put_onFail(nullptr);
    downloader->put_onFinish(nullptr);
    downloader->put_onProgress(nullptr);
  }
}

TEST_F(HostWireTest, PingsSendOneValidHeadPerAcceptedHostAndNothingForTheOthers) {
  RecordingServer a(false, true, [](const std::string&) { return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"s; });
  RecordingServer b;
  Ref<IPingHostsJovexClass> ping(lib_.activate<IPingHostsJovexClass>(u"GCS.PingHostsJovex"));
  Outcomes outcomes(kPatience);
  OnPingFinish onFinish(outcomes);
  const ReleasedFirst released(onFinish);
  const auto cases = urlCases(a, b, "/ping");
  for (const auto& c : cases) {
    HSTRING s = lib_.string(utf16(c.url));
    ASSERT_EQ(ping->AddHost(s), S_OK);
    lib_.deleteString(s);
  }
  ASSERT_EQ(ping->put_onFinish(&onFinish), S_OK);
  ASSERT_EQ(ping->Check(), S_OK);
  ASSERT_TRUE(outcomes.waitForItems(1));
  EXPECT_EQ(outcomes.at(0), "false") << "a 404 is no answer";
  size_t sendable = 0;
  for (const auto& c : cases) sendable += c.target.empty() ? 0 : 1;
  const auto connections = a.connections();
  ASSERT_EQ(connections.size(), sendable);
  EXPECT_EQ(requestFault(connections[0], "HEAD", a.authority()), "") << connections[0];
  EXPECT_TRUE(connections[0].starts_with("HEAD " + cases[0].target + " HTTP/1.1\r\n")) << connections[0];
  EXPECT_EQ(b.accepted(), 0u);
  ping->put_onFinish(nullptr);
}

// Writes a deployment file with `json` and points TESSERA_DEPLOYMENT at it.
void useDeploymentFile(const std::filesystem::path& folder, const std::string& json) {
  const auto path = folder / "deployment.json";
  std::ofstream(path) << json;
  setenv("TESSERA_DEPLOYMENT", path.c_str(), 1);
}

// The ad server's host from the deployment: a NUL in it refuses the Communicator, so nothing is
// sent; an IPv6 loopback host is reached with one valid report.
TEST_F(HostWireSettingsTest, TheAdServerHostSettingIsCheckedByTheUrlRule) {
  const HostSettingCase cases[] = {
      {"NUL", false, "\\u0000x", false},
      {"path", false, "/x", false},
      {"backslash", false, "\\\\@127.0.0.1", false},
      {"IPv4", false, "", true},
      {"IPv6", true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int code = testhost::inChild([&] {
      const auto server = recordingServerOrNone(c.ipv6);
      if (!server) return 0;  // no IPv6 loopback here
      useDeploymentFile(folder_, "{\"ad_server_host\": \"" + server->authority() + c.hostSuffix + "\"}");
      Library lib;
      Ref<IAdSystemStatic> statics(lib.factoryAs<IAdSystemStatic>(u"adsystem.impl.AdSystem"));
      Ref<IAdSystemClass> system;
      if (FAILED(statics->CreateAdSystemInstance(1, system.put()))) return 10;
      Ref<IParametersClass> params(lib.activate<IParametersClass>(u"adsystem.impl.Parameters"));
      Ref<ICommunicatorFactory> factory(lib.factoryAs<ICommunicatorFactory>(u"adsystem.impl.Communicator"));
      Ref<ICommunicatorClass> communicator;
      const HRESULT created = factory->CreateInstance(nullptr, params.p, communicator.put());
      if (!c.created) {
        if (created != E_INVALIDARG) return 11;
        return server->accepted() == 0 ? 0 : 12;
      }
      if (FAILED(created)) return 13;
      HSTRING message = lib.string(u"host says hi");
      const HRESULT reported = communicator->ReportError(message, true);
      lib.deleteString(message);
      if (FAILED(reported)) return 14;
      if (!server->waitForRequests(1) || server->accepted() != 1) return 15;
      const std::string raw = server->connections()[0];
      if (!raw.starts_with("POST /UDS/update_hd.php HTTP/1.1\r\n")) return 16;
      if (!requestFault(raw, "POST", server->authority()).empty()) return 17;
      system->ApplicationClosing();
      return 0;
    });
    EXPECT_EQ(code, 0);
  }
}

// The store's host from the deployment: a NUL in it refuses the check, so nothing is sent; an
// IPv6 loopback host gets one valid GET of the store page.
TEST_F(HostWireSettingsTest, TheStoreHostSettingIsCheckedByTheUrlRule) {
  const HostSettingCase cases[] = {
      {"NUL", false, "\\u0000x", false},
      {"query", false, "?x", false},
      {"IPv6", true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int code = testhost::inChild([&] {
      const auto server = recordingServerOrNone(c.ipv6);
      if (!server) return 0;  // no IPv6 loopback here
      useDeploymentFile(folder_, "{\"store_server_host\": \"" + server->authority() + c.hostSuffix +
                                     "\", \"store_app_id\": \"g\\u00fc\"}");
      Library lib;
      Ref<MirelonJovex::ICheckForUpdateFactory> factory(
          lib.factoryAs<MirelonJovex::ICheckForUpdateFactory>(u"MirelonJovex.CheckForUpdate"));
      Ref<MirelonJovex::ICheckForUpdateClass> check;
      const HRESULT created = factory->CreateInstance(nullptr, check.put());
      if (!c.created) return created == E_INVALIDARG && server->accepted() == 0 ? 0 : 20;
      if (FAILED(created) || FAILED(check->CheckVersions())) return 21;
      if (!server->waitForRequests(1) || server->accepted() != 1) return 22;
      const std::string raw = server->connections()[0];
      if (!raw.starts_with("GET /store/apps/details?id=g%C3%BC HTTP/1.1\r\n")) return 23;
      return requestFault(raw, "GET", server->authority()).empty() ? 0 : 24;
    });
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
