// The offer wall over real HTTP (libcurl) against the loopback ad server, which also serves the
// entries' images: the "appsWall" request on the wire, the cached image and cut-off downloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adsystem/impl/karvelind_offerwall.h"
#include "dev_server.h"
#include "platform/crypto.h"
#include "support/tracked_http.h"
#include "support/temp_dir.h"
#include "support/call_log.h"
#include "support/temp_dir.h"
#include "support/test_services.h"

namespace adsystem::impl {
namespace {

namespace fs = std::filesystem;
using platform::JsonNode;
using platform::test::readFile;
using platform::Text;
using std::chrono::seconds;
using ::testing::ElementsAre;

// The dev server checks and signs with this key and the Communicator gets it as its secret, so
// signatureValid holds only while both sides use the same one.
constexpr const char* kKey = "wall-wire-key";

class Outcomes : public KarvelindOfferwallListener {
 public:
  void OnKarvelindOfferwallLoaded(int32_t adCount) override { calls_.add("Loaded " + std::to_string(adCount)); }
  void OnKarvelindOfferwallLoadFailed() override { calls_.add("LoadFailed"); }
  std::vector<std::string> take() { return calls_.take(); }

 private:
  platform::test::CallLog calls_;
};

class OfferwallServerTest : public ::testing::Test {
 protected:
  // The server has to be started before its port is read into ad_server_host, and the HTTP client
  // replaced before the Communicator and the offer wall are created from the services.
  void SetUp() override {
    fs::create_directories(files_.path() / "offerwall");
    // The whole image is 50004 bytes, the size the limit test below counts from.
    image_ = std::string(50000, 'p') + "-end";  // several pieces on the wire
    std::ofstream(files_.path() / "offerwall" / "1001.png", std::ios::binary) << image_;
    server_.start();
    t_ = platform::test::makeTestServices({{"ad_server_host", "127.0.0.1:" + std::to_string(server_.port())}});
    // The client shares the fixture's scheduler, and refresh() relies on waitIdle of that
    // scheduler to cover the transfers too.
    t_.services->http = platform::test::makeTrackedCurlHttpClient(t_.scheduler, seconds(10));
    system_ = AdSystem::CreateAdSystemInstance(0, t_.services);
    auto parameters = std::make_shared<Parameters>();
    parameters->Set(EKey::COMMUNICATOR_SECRET_KEY, Text(kKey));
    parameters->Set(EKey::COMMUNICATOR_LANGUAGE, Text("en"));
    parameters->Set(EKey::KARVELINDOFFERWALL_MARKET_ID, 3);
    communicator_ = Communicator::Create(t_.services, nullptr, parameters);
    offerwall_ = KarvelindOfferwall::Create(t_.services, communicator_, outcomes_, parameters);
  }
  // Waits first so no task is still running, then releases the Communicator while the singleton
  // exists, because a Release after ApplicationClosing can throw a platform::Error.
  void TearDown() override {
    EXPECT_TRUE(t_.scheduler->waitIdle());
    communicator_->Release();
    system_->ApplicationClosing();
  }
  // RefreshAdsList only queues the work. The callbacks are taken once the pool is idle, so the
  // result holds what this one refresh reported.
  std::vector<std::string> refresh() {
    offerwall_->RefreshAdsList();
    EXPECT_TRUE(t_.scheduler->waitIdle());
    return outcomes_->take();
  }
  // The path is fixed to AppID 1001 and language "en", so a test that uses it needs an entry with
  // that id.
  fs::path folder() const { return fs::path(t_.storage->localFolderPath()) / "KarvelindOfferwall" / "1001" / "en"; }

  platform::test::TempDir files_;
  std::string image_;
  // Stays below files_, since members are initialized in declaration order and this initializer
  // reads files_.path().
  devserver::DevServer server_{{.secret = kKey, .filesRoot = files_.path()}};
  platform::test::TestServices t_;
  std::shared_ptr<AdSystem> system_;
  std::shared_ptr<Communicator> communicator_;
  std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();
  std::shared_ptr<KarvelindOfferwall> offerwall_;
};

TEST_F(OfferwallServerTest, TheListAndItsImageComeFromTheServer) {
  EXPECT_THAT(refresh(), ElementsAre("Loaded 1"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].command, "appsWall");
  EXPECT_TRUE(requests[0].signatureValid);
  const JsonNode sent = JsonNode::parse(requests[0].body);
  // Checked by position because find() would not show the order in which the members were sent.
  ASSERT_GE(sent.members().size(), 2u);
  EXPECT_EQ(sent.members()[0].first, "cm");
  EXPECT_EQ(sent.members()[1].first, "market");
  EXPECT_EQ(sent.find("market")->asInt64(), 3);
  // The fixture sets no COMMUNICATOR_APP_ID; the member is still sent, as a JSON null.
  EXPECT_TRUE(sent.find("app")->isNull());
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/files/offerwall/1001.png");

  const auto ad = offerwall_->GetAdByIndex(0);
  ASSERT_NE(ad, nullptr);
  EXPECT_EQ(ad->GetTitle(), "Sample game");
  EXPECT_EQ(ad->GetLink(), server_.url("/"));
  EXPECT_EQ(ad->GetPath(), (folder() / "1001.png").string());
  EXPECT_EQ(readFile(folder() / "1001.png"), image_);

  // Two requests came from the first refresh, and this one adds only its list request, which makes
  // three.
  EXPECT_THAT(refresh(), ElementsAre("Loaded 1"));
  EXPECT_EQ(server_.requests().size(), 3u) << "the cached image is not fetched again";
}

TEST_F(OfferwallServerTest, ACutOffOrMissingImageLeavesNoEntryBehind) {
  using devserver::FileFaultKind;
  // The list itself arrives intact each time, so the load succeeds with no entries instead of
  // failing. Each pass replaces the fault set by the one before.
  for (FileFaultKind kind : {FileFaultKind::CloseMidBody, FileFaultKind::NotFound, FileFaultKind::ServerError}) {
    SCOPED_TRACE(static_cast<int>(kind));
    server_.setFileFault({.kind = kind});
    EXPECT_THAT(refresh(), ElementsAre("Loaded 0"));
    EXPECT_FALSE(fs::exists(folder())) << "no partial image is ever taken for a cached one";
  }
  server_.clearFileFaults();
  // The same entry now loads, which shows that the three failed downloads left nothing that blocks
  // a later one.
  EXPECT_THAT(refresh(), ElementsAre("Loaded 1"));
  EXPECT_EQ(readFile(folder() / "1001.png"), image_);
}

TEST_F(OfferwallServerTest, AnAnswerThatFailsItsSignatureIsAFailedLoad) {
  server_.enqueue("appsWall", {.signature = devserver::Signature::Wrong});
  // No answer was saved before, so there is no saved list to fall back on and LoadFailed stands
  // alone.
  EXPECT_THAT(refresh(), ElementsAre("LoadFailed"));
  EXPECT_EQ(offerwall_->GetAdCount(), 0);
  EXPECT_FALSE(t_.settings->getText(KarvelindOfferwall::kResponseKey).has_value());
}

TEST_F(OfferwallServerTest, AListOrAnImagePastItsLimitIsRefused) {
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  // Replaces the whole set of deployment values, which is why the host is given again. The next
  // refresh already works with the new limits; an answer limit of "0" does not refuse the list.
  auto limits = [&](std::string answer, std::string image) {
    t_.services->deployment = platform::Deployment::fromValues(
        {{"ad_server_host", host}, {"ad_server_max_answer_bytes", answer}, {"offerwall_image_max_bytes", image}});
  };
  limits("16", "0");
  EXPECT_THAT(refresh(), ElementsAre("LoadFailed")) << "the list's answer is longer than 16 bytes";
  // The limit is inclusive: 50003 refuses the 50004-byte image, and 50004 below lets it through.
  limits("0", std::to_string(image_.size() - 1));
  EXPECT_THAT(refresh(), ElementsAre("Loaded 0"));
  EXPECT_FALSE(fs::exists(folder())) << "an image past its limit leaves no entry behind";
  limits("0", std::to_string(image_.size()));
  EXPECT_THAT(refresh(), ElementsAre("Loaded 1"));
  EXPECT_EQ(readFile(folder() / "1001.png"), image_);
}

// An element that fails the answer comes after an entry whose image is fetched, or already cached:
// either way the load ends in one LoadFailed, then the saved list (if any), and the saved answer
// stays what it was.
TEST_F(OfferwallServerTest, AnElementThatFailsTheAnswerFailsItWholeAlsoAfterAnImageCameIn) {
  std::ofstream(files_.path() / "offerwall" / "a.png", std::ios::binary) << "\x89PNG a";
  const devserver::Json entry = {
      {"AppID", 81}, {"Icon", server_.url("/files/offerwall/a.png")}, {"h", "n81"}, {"Link", "http://x/"}};
  const fs::path entryFolder = fs::path(t_.storage->localFolderPath()) / "KarvelindOfferwall" / "81";
  struct Case {
    const char* name;
    bool imageCached;
    bool answerSaved;
    std::vector<std::string> outcome;
  };
  const Case cases[] = {
      {"image fetched, nothing saved", false, false, {"LoadFailed"}},
      // The failed answer's entry was cached before the failure, so the saved list has it.
      {"image fetched, an answer saved", false, true, {"LoadFailed", "Loaded 1"}},
      {"image cached, an answer saved", true, true, {"LoadFailed", "Loaded 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings every case to the same start, with the entry cached and its answer saved. The two
    // flags then take away what the case must not have.
    server_.enqueue("appsWall", {.body = devserver::Json::array({entry})});
    ASSERT_THAT(refresh(), ElementsAre("Loaded 1"));
    const auto saved = t_.settings->getText(KarvelindOfferwall::kResponseKey);
    if (!c.answerSaved) t_.settings->remove(KarvelindOfferwall::kResponseKey);
    // Removes the folder of the entry with all its languages, so the failing answer has to fetch
    // the image again.
    if (!c.imageCached) fs::remove_all(entryFolder);
    // From here on the count covers the failing refresh alone: one request for the list, a second
    // one only for the image.
    server_.clearRequests();

    // The bare 5 is not an object and fails the answer. It stands after the entry so that the
    // entry is handled first.
    server_.enqueue("appsWall", {.body = devserver::Json::array({entry, 5})});
    EXPECT_EQ(refresh(), c.outcome);
    const bool fetched = server_.requests().size() == 2;
    EXPECT_EQ(fetched, !c.imageCached) << "the image is fetched when it is not in the cache";
    // The value was read before the removal above, so a case without a saved answer expects
    // nullopt here and not the old text.
    EXPECT_EQ(t_.settings->getText(KarvelindOfferwall::kResponseKey), c.answerSaved ? saved : std::nullopt)
        << "a failed answer is not saved";
  }
}

// An image name may take the whole 255 bytes a file name can have.
TEST_F(OfferwallServerTest, AnImageNameOfTheLongestFileNameIsCached) {
  // 251 letters and the 4 characters of ".png" make 255.
  const std::string name = std::string(251, 'i') + ".png";
  ASSERT_EQ(name.size(), 255u);
  std::ofstream(files_.path() / "offerwall" / name, std::ios::binary) << image_;
  // AppID 1001 keeps the entry in the folder that folder() points to.
  server_.enqueue("appsWall", {.body = devserver::Json::array({{{"AppID", 1001},
                                                                 {"Icon", server_.url("/files/offerwall/" + name)},
                                                                 {"h", "long"},
                                                                 {"Name", "Sample game"},
                                                                 {"Link", "http://x/"}}})});
  EXPECT_THAT(refresh(), ElementsAre("Loaded 1"));
  const auto ad = offerwall_->GetAdByIndex(0);
  ASSERT_NE(ad, nullptr);
  EXPECT_EQ(ad->GetPath(), (folder() / name).string());
  EXPECT_EQ(readFile(folder() / name), image_);
  // Adding ".tmp" to this name would give 259 bytes, too long for a file name, so a temporary file
  // needs a short name of its own, and it must be gone after the load.
  EXPECT_FALSE(fs::exists(folder() / "image.tmp"));
}

}  // namespace
}  // namespace adsystem::impl
