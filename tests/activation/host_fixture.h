// What the host-side tests share: a fresh local folder per test, a child process in which the
// library loads afresh (each test already runs in its own process under ctest), and the calls
// that several of them make the same way.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "support/child_process.h"
#include "tessera/gcs.h"
#include "tessera/host.h"

namespace testhost {

// A new temporary folder per test, removed after it, with the library's local folder pointed at
// it or at `local` inside it (so a test can keep files of its own beside the library's).
// Fixtures that add to SetUp or TearDown call these first and last.
class HostFolderTest : public ::testing::Test {
 protected:
  explicit HostFolderTest(std::string local = "") : local_(std::move(local)) {}

  void SetUp() override {
    char pattern[] = "/tmp/tessera-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    setenv("TESSERA_LOCAL_FOLDER", localFolder().c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path localFolder() const { return local_.empty() ? folder_ : folder_ / local_; }

  std::filesystem::path folder_;

 private:
  std::string local_;
};

// An ASCII text as the UTF-16 a host game passes.
inline std::u16string ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A RequestJovex for `url` with `body` and its `hash`, given by slot as a host game gives them,
// and its delegates set.
inline tessera::host::Ref<GCS::IRequestJovexClass> makeRequest(const tessera::host::Library& lib,
                                                               const std::string& url, const std::string& body,
                                                               const std::string& hash, GCS::RequestJovexOnSuccess* ok,
                                                               GCS::RequestJovexOnFail* failed) {
  tessera::host::Ref<GCS::IRequestJovexClass> r(lib.activate<GCS::IRequestJovexClass>(u"GCS.RequestJovex"));
  using PutText = HRESULT (*)(GCS::IRequestJovexClass*, HSTRING);
  auto put = [&](int slot, const std::string& value) {
    HSTRING s = lib.string(ascii(value));
    EXPECT_EQ(tessera::host::slot<PutText>(r.p, slot)(r.p, s), S_OK) << slot;
    lib.deleteString(s);
  };
  put(15, url);
  put(11, body);
  put(12, hash);
  EXPECT_EQ(r->put_onSuccessDelegate(ok), S_OK);
  EXPECT_EQ(r->put_onFailDelegate(failed), S_OK);
  return r;
}

}  // namespace testhost
