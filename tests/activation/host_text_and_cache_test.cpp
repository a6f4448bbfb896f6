// What a host game hands in comes back unit for unit, and a cache write survives SIGKILL whole:
// through the dlopen'ed library, as a host calls it.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "support/child_process.h"
#include "dev_server.h"
#include "tessera/host.h"
#include "host_fixture.h"
#include "host_parameters.h"
#include "tessera/adsystem.h"
#include "tessera/gcs.h"
#include "tessera/mirelonjovex.h"

namespace {

using testhost::inChild;
using tessera::host::Library;
using tessera::host::Ref;
using HostTextTest = testhost::HostFolderTest;

std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

// Texts a game might pack data into: unpaired surrogates of both kinds, NUL, a reversed pair, and
// a long text whose 4095-unit cut falls between the halves of a pair and next to lone halves.
std::vector<std::u16string> oddTexts() {
  std::u16string longText(4094, u'x');
  longText += units({0xD83D, 0xDE00, 0xD800, 0xD800});
  longText += std::u16string(4093, u'y');
  longText += units({0xDFFF, 0xDBFF, 0xDC00, 0xDC00});
  return {
      units({u'x', 0xD83D, u'y'}),
      units({u'a', 0xD800, u'b', 0x0000, u'c', 0xDFFF}),
      units({0xDC00, 0xD800}),
      units({0x0000}),
      std::u16string(4094, u'z') + units({0xD800}),
      longText,
  };
}

// Calls `save` then `load` through the vtables for every odd text under an odd key; 0 when each
// came back exactly.
template <class Save, class Load>
int roundTripsExactly(const Library& lib, Save save, Load load) {
  const std::u16string key = units({u'k', 0xDBFF, 0x0000});
  for (const auto& text : oddTexts()) {
    HSTRING k = lib.string(key), v = lib.string(text), out = nullptr;
    const HRESULT saved = save(k, v);
    const HRESULT loaded = load(k, &out);
    const std::u16string back = lib.text(out);
    lib.deleteString(k);
    lib.deleteString(v);
    lib.deleteString(out);
    if (FAILED(saved) || FAILED(loaded)) return 2;
    if (back != text) {
      std::fprintf(stderr, "a text of %zu units came back as %zu units, differing\n", text.size(), back.size());
      return 1;
    }
  }
  return 0;
}

TEST_F(HostTextTest, SaveCacheAndLoadCacheKeepEveryUnit) {
  EXPECT_EQ(inChild([] {
              Library lib;
              Ref<GCS::IUtilsJovexClass> utils(lib.activate<GCS::IUtilsJovexClass>(u"GCS.UtilsJovex"));
              return roundTripsExactly(
                  lib, [&](HSTRING k, HSTRING v) { return utils->SaveCache(k, v); },
                  [&](HSTRING k, HSTRING* out) { return utils->LoadCache(k, out); });
            }),
            0);
}

TEST_F(HostTextTest, SaveToCacheAndGetFromCacheKeepEveryUnit) {
  EXPECT_EQ(inChild([] {
              Library lib;
              Ref<MirelonJovex::IUtilsClass> utils(lib.activate<MirelonJovex::IUtilsClass>(u"MirelonJovex.Utils"));
              return roundTripsExactly(
                  lib, [&](HSTRING k, HSTRING v) { return utils->SaveToCache(k, v); },
                  [&](HSTRING k, HSTRING* out) { return utils->GetFromCache(k, out); });
            }),
            0);
}

class SilentCommunicator final : public tessera::host::Implements<adsystem::impl::ICommunicator> {
 public:
  HRESULT OnCommunicatorResponseReceived() override { return S_OK; }
  HRESULT OnCommunicatorResponseReceiveFailed() override { return S_OK; }
  HRESULT OnCommunicatorDeviceIdLoaded() override { return S_OK; }
};

// The application id (a Parameters text) and the report's message carry unpaired surrogates and
// NUL: the signed body escapes them in the application id, so it stays valid JSON, and encodes the
// message's UTF-8 bytes in Base64, an unpaired surrogate as U+FFFD.
TEST_F(HostTextTest, AnErrorReportCarriesParametersAndMessageUnitForUnit) {
  EXPECT_EQ(inChild([] {
              devserver::DevServer server({.secret = "s"});
              server.start();
              setenv("TESSERA_AD_SERVER_HOST", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
              Library lib;
              using namespace adsystem::impl;
              Ref<IAdSystemStatic> statics(lib.factoryAs<IAdSystemStatic>(u"adsystem.impl.AdSystem"));
              Ref<IAdSystemClass> system;
              if (FAILED(statics->CreateAdSystemInstance(0, system.put()))) return 10;
              Ref<IParametersClass> params(lib.activate<IParametersClass>(u"adsystem.impl.Parameters"));
              testhost::setParameters(lib, params.p,
                                      {{EKey::COMMUNICATOR_APP_ID, units({u'a', 0xD800, u'b', 0, u'c', 0xDFFF})},
                                       {EKey::COMMUNICATOR_SECRET_KEY, u"s"}});
              Ref<ICommunicatorFactory> factory(lib.factoryAs<ICommunicatorFactory>(u"adsystem.impl.Communicator"));
              Ref<SilentCommunicator> host(new SilentCommunicator());
              Ref<ICommunicatorClass> communicator;
              if (FAILED(factory->CreateInstance(host.p, params.p, communicator.put()))) return 11;
              HSTRING message = lib.string(units({u'm', 0xDBFF, 0, 0xDC01}));
              const HRESULT reported = communicator->ReportError(message, true);
              lib.deleteString(message);
              if (FAILED(reported)) return 12;
              std::vector<devserver::RecordedRequest> reports;
              // Read as text: a reader that refuses unpaired surrogates (as the dev server's does)
              // cannot name the command.
              for (auto& request : server.requests())
                if (request.body.find("\"cm\": \"err\"") != std::string::npos) reports.push_back(request);
              if (reports.size() != 1) return 13;
              const std::string& body = reports[0].body;
              if (!reports[0].signatureValid) return 14;
              if (body.find("\"app\": \"a\\ud800b\\u0000c\\udfff\"") == std::string::npos) return 15;
              // m, DBFF, NUL, DC01 as UTF-8: 6D EF BF BD 00 EF BF BD.
              if (body.find("\"msg\": \"be+/vQDvv70=\"") == std::string::npos) return 16;
              return 0;
            }),
            0);
}

// --- a cache write killed at any moment

// Version n of the cached text: its number, then units that tell the version in every chunk.
std::u16string version(int n) {
  const std::string head = "v=" + std::to_string(n) + ";";
  std::u16string text(head.begin(), head.end());
  const size_t length = 2000 + static_cast<size_t>(n) * 7919 % 44000;
  for (size_t i = text.size(); i < length; ++i) text.push_back(static_cast<char16_t>(u'A' + (n * 31 + i / 4095) % 26));
  return text;
}

// The version `text` is, or -1 when it is none (a mix of versions, a cut-off one).
int wholeVersion(const std::u16string& text) {
  if (text.size() < 3 || text.substr(0, 2) != u"v=") return -1;
  const size_t end = text.find(u';');
  if (end == std::u16string::npos) return -1;
  int n = 0;
  for (size_t i = 2; i < end; ++i) {
    if (text[i] < u'0' || text[i] > u'9') return -1;
    n = n * 10 + (text[i] - u'0');
  }
  return version(n) == text ? n : -1;
}

// Writes version after version of the cached text until killed; says when the first is stored.
[[noreturn]] void keepSaving(int ready) {
  alarm(60);  // never outlives a test that lost it
  Library lib;
  Ref<GCS::IUtilsJovexClass> utils(lib.activate<GCS::IUtilsJovexClass>(u"GCS.UtilsJovex"));
  HSTRING key = lib.string(u"kill-test");
  for (int n = 0;; ++n) {
    HSTRING value = lib.string(version(n));
    if (FAILED(utils->SaveCache(key, value))) _exit(3);
    lib.deleteString(value);
    if (n == 0 && ::write(ready, "r", 1) != 1) _exit(3);
  }
}

std::string integrityOf(const std::string& path) {
  sqlite3* db = nullptr;
  std::string verdict = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return verdict;
}

TEST_F(HostTextTest, ASaveCacheKilledAtAnyMomentLeavesOneWholeVersion) {
  constexpr int kKills = 50;
  std::mt19937 random(20261227);
  int whole = 0;
  for (int round = 0; round < kKills; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      close(ready[0]);
      keepSaving(ready[1]);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the writer stored nothing";
    close(ready[0]);
    usleep(std::uniform_int_distribution<useconds_t>(0, 40000)(random));
    kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own";

    // A fresh process reads it back, as the game's next start would.
    const int read = inChild([] {
      Library lib;
      Ref<GCS::IUtilsJovexClass> utils(lib.activate<GCS::IUtilsJovexClass>(u"GCS.UtilsJovex"));
      HSTRING key = lib.string(u"kill-test"), out = nullptr;
      const HRESULT hr = utils->LoadCache(key, &out);
      const int n = SUCCEEDED(hr) ? wholeVersion(lib.text(out)) : -2;
      return n >= 0 ? 0 : n == -1 ? 1 : 2;
    });
    EXPECT_NE(read, 2) << "LoadCache failed after kill " << round;
    if (read == 0) ++whole;
    ASSERT_EQ(integrityOf((folder_ / "settings.sqlite").string()), "ok") << "after kill " << round;
  }
  std::printf("kill loop: %d of %d read-backs were one whole version\n", whole, kKills);
  RecordProperty("whole", whole);
  EXPECT_EQ(whole, kKills);
}

}  // namespace
