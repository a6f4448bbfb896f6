// The offer wall against doubles: a scripted ad server and image host behind the fake HTTP client,
// manual time, the real local folder in a temporary directory and a listener that records.
#include "adsystem/impl/karvelind_offerwall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "support/call_log.h"
#include "support/temp_dir.h"
#include "support/test_services.h"

namespace adsystem::impl {
namespace {

namespace fs = std::filesystem;
using platform::HttpMethod;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::JsonNode;
using platform::test::readFile;
using platform::Text;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kKey = "wall-key";
// Holds no zero byte, so comparing a file with this pointer covers the whole text.
constexpr const char* kImageBytes = "\x89PNG\r\n\x1a\n-image-bytes";

// The key goes in front of the body before hashing. The fake server signs its answers with this,
// and the start test expects the same value on the client's request.
std::string sign(const std::string& body) { return platform::sha1Hex(kKey + body); }

// One offer-wall entry as the server sends it.
JsonNode entry(int appId, const std::string& icon, const std::string& h = "1", const std::string& name = "Game",
               const std::string& link = "https://127.0.0.1/store") {
  // cache.json is compared with the compact text of such a node, so the offer wall has to keep the
  // order and the kind of these members when it stores an entry.
  JsonNode e = JsonNode::object();
  e.set("AppID", JsonNode::integer(appId));
  e.set("Icon", JsonNode::text(icon));
  e.set("h", JsonNode::text(h));
  e.set("Name", JsonNode::text(name));
  e.set("Desc", JsonNode::text(name + " description"));
  e.set("Link", JsonNode::text(link));
  return e;
}

// Tests use the same text as the body sent and as the saved answer they expect, which makes any
// reformatting on the way visible.
std::string list(std::initializer_list<JsonNode> entries) {
  JsonNode a = JsonNode::array();
  for (const auto& e : entries) a.append(e);
  return a.toCompact();
}

std::string icon(const std::string& name) { return "http://127.0.0.1/img/" + name; }

// The ad server and the image host behind the fake client. "ss" gets a signed answer with a fresh
// stamp (plus `ssExtra`), "appsWall" the next scripted answer (nullopt: the exchange fails; an
// empty queue fails too), a GET its image (404 when unknown). `holdAppsWall` makes the next
// "appsWall" wait until released, so tests can queue tasks behind a running one.
class Server {
 public:
  // Called by the HTTP double for each request. A GET is answered before any parsing, because only
  // the other requests carry a JSON body with a "cm" command.
  HttpResponse answer(const HttpRequest& request) {
    if (request.method == HttpMethod::Get) {
      std::lock_guard lock(mutex_);
      // Counted before the lookup, so a 404 and a reset also count as fetches.
      ++gets_;
      auto found = images_.find(request.url);
      if (found == images_.end()) return response(404, "missing", false);
      // A broken connection is an exception, while a bad status is an ordinary response; the two
      // reach the offer wall by different ways.
      if (found->second.fail) throw platform::Error(platform::ErrorKind::Failure, E_FAIL, "reset");
      return response(found->second.status, found->second.body, false);
    }
    const JsonNode body = JsonNode::parse(request.body);
    const std::string command(body.find("cm")->asText());
    // A unique_lock, because the wait below has to give up the mutex; otherwise release() and
    // waitUntilHeld() could never get it.
    std::unique_lock lock(mutex_);
    if (command == "ss") {
      // Parsed anew for every answer, so the stamp set here never ends up in ssExtra_. Stamps
      // count 1, 2, 3, which makes each answer newer than the last.
      JsonNode answer = JsonNode::parse(ssExtra_);
      answer.set("Stamp", JsonNode::integer(++stamp_));
      ssBodies_.push_back(body);
      return response(200, answer.toCompact(), true);
    }
    // Recorded before the hold and before the queue is looked at, so a held or failing request is
    // counted as well.
    appsWallBodies_.push_back(request.body);
    if (hold_) {
      // Cleared at once so that just this request waits. Setting held_ then wakes waitUntilHeld(),
      // and the request stays here until release() resets it.
      hold_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    // The queue is read after the wait, so an answer scripted while the request was held can still
    // be the one it gets.
    if (appsWall_.empty()) throw platform::Error(platform::ErrorKind::Failure, E_FAIL, "no answer");
    // Copied before the pop. A nullopt uses up its place in the queue just as an answer does.
    const auto next = appsWall_.front();
    appsWall_.pop_front();
    if (!next) throw platform::Error(platform::ErrorKind::Failure, platform::hr::WININET_E_CANNOT_CONNECT_, "refused");
    return response(200, *next, true);
  }

  void appsWall(std::optional<std::string> body) {
    std::lock_guard lock(mutex_);
    appsWall_.push_back(std::move(body));
  }
  // A second call for the same URL replaces the first. With fail set, the status and the body are
  // never sent.
  void image(const std::string& url, int status = 200, std::string body = kImageBytes, bool fail = false) {
    std::lock_guard lock(mutex_);
    images_[url] = {status, std::move(body), fail};
  }
  // The text has to be a JSON object, since answer() adds the stamp to it as a member.
  void setSsExtra(std::string json) {
    std::lock_guard lock(mutex_);
    ssExtra_ = std::move(json);
  }
  void holdNextAppsWall() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // The predicate also covers a request that was held before this call. After ten seconds the
  // result is false, so a request that never comes fails the test instead of hanging it.
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  // Does nothing harmful when no request is held, so TearDown can call it every time. A hold that
  // no request has met yet stays armed.
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  std::vector<std::string> appsWallBodies() {
    std::lock_guard lock(mutex_);
    return appsWallBodies_;
  }
  std::vector<JsonNode> ssBodies() {
    std::lock_guard lock(mutex_);
    return ssBodies_;
  }
  int gets() {
    std::lock_guard lock(mutex_);
    return gets_;
  }

 private:
  static HttpResponse response(int status, std::string body, bool signed_) {
    HttpResponse r;
    r.status = status;
    // The signature has to be taken before the body is moved into the response below. Images go
    // out without one.
    if (signed_) r.headers = {{"Content-Hash", sign(body)}};
    r.body = std::move(body);
    return r;
  }
  struct Image {
    int status;
    std::string body;
    bool fail;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::optional<std::string>> appsWall_;
  std::map<std::string, Image> images_;
  std::vector<std::string> appsWallBodies_;
  std::vector<JsonNode> ssBodies_;
  std::string ssExtra_ = "{}";
  int64_t stamp_ = 0;
  int gets_ = 0;
  bool hold_ = false, held_ = false;
};

class Recorder : public KarvelindOfferwallListener {
 public:
  void OnKarvelindOfferwallLoaded(int32_t adCount) override {
    // Recorded before the throw, so a test sees the callback even when the host's failure follows
    // it.
    calls_.add("Loaded " + std::to_string(adCount));
    if (failLoaded) throw platform::hostFailure(static_cast<int32_t>(0x80990001u), "host refuses");
  }
  void OnKarvelindOfferwallLoadFailed() override { calls_.add("LoadFailed"); }
  std::vector<std::string> take() { return calls_.take(); }
  // Atomic because the test's thread sets it while the callback may read it on a worker.
  std::atomic<bool> failLoaded{false};

 private:
  platform::test::CallLog calls_;
};

class OfferwallTest : public ::testing::Test {
 protected:
  void SetUp() override { useCallbackCount(0); }
  // The order matters. A test that stopped early may have left a request held, and waitIdle could
  // not finish before it is released; only then are the Communicator and the singleton let go.
  void TearDown() override {
    server_.release();
    EXPECT_TRUE(t_.scheduler->waitIdle());
    letGo();
    // Asked for anew because a test may already have closed the singleton itself.
    if (auto system = AdSystem::GetAdSystemInstance()) system->ApplicationClosing();
  }
  // The Communicator keeps itself alive until its Release; a Release without a singleton still
  // lets go.
  void letGo() {
    // Nothing to release on the first call, which comes from SetUp.
    if (!communicator_) return;
    try {
      communicator_->Release();
    } catch (const platform::Error&) {
    }
  }

  // Fresh doubles, singleton, Communicator and offer wall. With 0 every callback runs at once on
  // the worker that posts it.
  void useCallbackCount(int32_t count, Text language = Text("en")) {
    // Tests call this again in mid-course, so the old Communicator and singleton go before the
    // doubles they work with are replaced. server_ and recorder_ are kept: request counts,
    // scripted answers and images carry over from one set-up to the next.
    letGo();
    if (auto system = AdSystem::GetAdSystemInstance()) system->ApplicationClosing();
    t_ = platform::test::makeTestServices({{"package_version", "2.1.0.3"}});
    t_.http->setHandler([this](const HttpRequest& request) { return server_.answer(request); });
    // A count of 0 runs callbacks at once; with -1 they wait until the test calls
    // ExecuteCallbacks.
    system_ = AdSystem::CreateAdSystemInstance(count, t_.services);
    parameters_ = std::make_shared<Parameters>();
    parameters_->Set(EKey::COMMUNICATOR_APP_ID, Text("55"));
    parameters_->Set(EKey::COMMUNICATOR_SECRET_KEY, Text(kKey));
    parameters_->Set(EKey::COMMUNICATOR_LANGUAGE, language);
    parameters_->Set(EKey::KARVELINDOFFERWALL_MARKET_ID, 7);
    communicator_ = Communicator::Create(t_.services, nullptr, parameters_);
    // Left in the queue, it would add to the callback counts that tests later compare with 1.
    if (count != 0) system_->ExecuteCallbacks();  // the Communicator's own first callback
    offerwall_ = KarvelindOfferwall::Create(t_.services, communicator_, recorder_, parameters_);
  }
  // Waits for the pool and returns the host's callbacks since the last call.
  std::vector<std::string> settle() {
    // Waiting does not run queued callbacks. With a count of -1 the result stays empty until the
    // test calls ExecuteCallbacks.
    EXPECT_TRUE(t_.scheduler->waitIdle());
    return recorder_->take();
  }
  fs::path folder(int appId, const std::string& lang = "en") const {
    return fs::path(t_.storage->localFolderPath()) / "KarvelindOfferwall" / std::to_string(appId) / lang;
  }
  // Reads the list the way a host does, by count and index, and shows a missing title as "(null)".
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (int32_t i = 0; i < offerwall_->GetAdCount(); ++i) out.push_back(offerwall_->GetAdByIndex(i)->GetTitle().value_or("(null)"));
    return out;
  }
  std::optional<std::string> saved() { return t_.settings->getText(KarvelindOfferwall::kResponseKey); }

  // Declared before t_ and therefore destroyed after it, because the handler inside t_.http calls
  // into this object.
  Server server_;
  platform::test::TestServices t_;
  std::shared_ptr<AdSystem> system_;
  std::shared_ptr<Parameters> parameters_;
  std::shared_ptr<Communicator> communicator_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<KarvelindOfferwall> offerwall_;
};

TEST_F(OfferwallTest, StartRequestsTheListAndCachesEveryEntryOnDisk) {
  // The capital extension of the second icon is deliberate: the file keeps the spelling "b.JPG"
  // while the type still comes out as JPEG.
  const std::string answer = list({entry(1001, icon("a.png"), "v7", "Alpha"), entry(1002, icon("b.JPG"), "3", "Beta")});
  server_.appsWall(answer);
  server_.image(icon("a.png"));
  server_.image(icon("b.JPG"), 200, "jpeg-bytes");
  communicator_->Start();
  EXPECT_THAT(settle(), ElementsAre("Loaded 2"));

  const auto bodies = server_.appsWallBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            "{\r\n  \"cm\": \"appsWall\",\r\n  \"market\": 7,\r\n  \"lang\": \"en\",\r\n  \"app\": \"55\",\r\n"
            "  \"v\": 2,\r\n  \"cc\": \"-\",\r\n  \"version\": \"2.1.0 (3)\",\r\n  \"did\": \"" +
                t_.device->deviceId() + "\"\r\n}");
  for (const auto& request : t_.http->requests())
    if (request.body == bodies[0]) {
      // The signature is found by position, as the second header, so a change in the order of the
      // headers shows up here.
      EXPECT_EQ(request.headers.at(1).value, sign(bodies[0])) << "signed like every ad request";
    }

  EXPECT_EQ(titles(), (std::vector<std::string>{"Alpha", "Beta"}));
  const auto ad = offerwall_->GetAdByIndex(0);
  EXPECT_EQ(ad->GetDescription(), "Alpha description");
  EXPECT_EQ(ad->GetLink(), "https://127.0.0.1/store");
  EXPECT_EQ(ad->GetTextureType(), ETextureTypes::PNG);
  EXPECT_EQ(ad->GetPath(), (folder(1001) / "a.png").string()) << "an absolute path the host can open";
  EXPECT_EQ(offerwall_->GetAdByIndex(1)->GetTextureType(), ETextureTypes::JPEG);

  EXPECT_EQ(readFile(folder(1001) / "a.png"), kImageBytes);
  EXPECT_EQ(readFile(folder(1002) / "b.JPG"), "jpeg-bytes");
  EXPECT_EQ(readFile(folder(1001) / "cache.json"), entry(1001, icon("a.png"), "v7", "Alpha").toCompact());
  // The entry's "h" is kept in the name of an empty file: "v7" gives v7.hash.
  EXPECT_TRUE(fs::is_regular_file(folder(1001) / "v7.hash"));
  EXPECT_EQ(fs::file_size(folder(1001) / "v7.hash"), 0u);
  EXPECT_FALSE(fs::exists(folder(1001) / "a.png.tmp"));
  EXPECT_EQ(saved(), answer) << "stored exactly as received";

  // Two entries make 0 and 1 the valid indexes; one step outside on either side gives null and no
  // exception.
  EXPECT_EQ(offerwall_->GetAdByIndex(-1), nullptr);
  EXPECT_EQ(offerwall_->GetAdByIndex(2), nullptr);
}

TEST_F(OfferwallTest, ACompleteFolderIsReusedUntilItsVersionChanges) {
  server_.image(icon("a.png"));
  server_.appsWall(list({entry(1001, icon("a.png"), "1", "Old title")}));
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("Loaded 1"));
  EXPECT_EQ(server_.gets(), 1);

  // Only the title differs. Titles are read from the stored cache.json and not from the answer, so
  // a server that changes an entry has to change its "h" too.
  server_.appsWall(list({entry(1001, icon("a.png"), "1", "New title")}));
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("Loaded 1"));
  EXPECT_EQ(server_.gets(), 1) << "same \"h\": no download";
  EXPECT_EQ(titles(), std::vector<std::string>{"Old title"}) << "the stored copy is not rewritten";

  server_.appsWall(list({entry(1001, icon("a.png"), "2", "New title")}));
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("Loaded 1"));
  EXPECT_EQ(server_.gets(), 2) << "a new \"h\" rebuilds the folder";
  EXPECT_EQ(titles(), std::vector<std::string>{"New title"});
  EXPECT_FALSE(fs::exists(folder(1001) / "1.hash"));
  EXPECT_TRUE(fs::exists(folder(1001) / "2.hash"));

  // The hash file still matches, so the missing image alone must trigger the rebuild. The first
  // entry fetches it, which takes the count from 2 to 3. The second has the same AppID and finds a
  // complete folder, so its own title "Twin" is never stored.
  fs::remove(folder(1001) / "a.png");
  server_.appsWall(list({entry(1001, icon("a.png"), "2", "New title"), entry(1001, icon("a.png"), "2", "Twin")}));
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("Loaded 2"));
  EXPECT_EQ(server_.gets(), 3) << "a missing image rebuilds; the twin finds the folder up to date";
  EXPECT_EQ(titles(), (std::vector<std::string>{"New title", "New title"})) << "one folder, one stored copy";
}

TEST_F(OfferwallTest, EntriesThatCannotBeUsedAreSkippedWithoutTouchingTheDisk) {
  struct Case {
    const char* name;
    JsonNode entry;
  };
  // Written as raw JSON because entry() always sets an AppID.
  const JsonNode noAppId = JsonNode::parse(R"({"Icon":"http://127.0.0.1/img/a.png","h":"1","Link":"https://x"})");
  // Only .png and .jpg count as images, in any case, and a query makes the extension "png?size=2",
  // which is neither. The "h" becomes part of a file name, so separators and a colon in it rule
  // the entry out.
  const Case cases[] = {
      {"AppID 0", entry(0, icon("a.png"))},
      {"no AppID", noAppId},
      {".jpeg", entry(11, icon("a.jpeg"))},
      {".gif", entry(12, icon("a.gif"))},
      {"query after .png", entry(13, icon("a.png?size=2"))},
      {"no file name", entry(14, "http://127.0.0.1/img/")},
      {"h with a slash", entry(15, icon("a.png"), "../../outside")},
      {"h with a backslash", entry(16, icon("a.png"), "..\\..\\outside")},
      {"h with a colon", entry(17, icon("a.png"), "c:x")},
  };
  JsonNode all = JsonNode::array();
  for (const auto& c : cases) all.append(c.entry);
  all.append(entry(20, icon("ok.Png"), "..", "Fine"));  // ".." + ".hash" names a plain file
  // a.png can be fetched, so the skipped entries are not dropped for want of an image. The count
  // of one GET below shows that none of them was even requested.
  server_.image(icon("a.png"));
  server_.image(icon("ok.Png"));
  server_.appsWall(all.toCompact());
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("Loaded 1"));
  EXPECT_EQ(titles(), std::vector<std::string>{"Fine"});
  EXPECT_EQ(server_.gets(), 1);
  EXPECT_TRUE(fs::exists(folder(20) / "...hash"));
  // Walks everything under the local folder, directories and files alike, so a stray folder of a
  // skipped entry would show up in the list.
  std::vector<std::string> folders;
  for (const auto& e : fs::recursive_directory_iterator(t_.storage->localFolderPath())) folders.push_back(e.path().filename());
  EXPECT_THAT(folders, ::testing::UnorderedElementsAre("KarvelindOfferwall", "20", "en", "...hash", "ok.Png", "cache.json"));
}

TEST_F(OfferwallTest, AnImageThatCannotBeFetchedDropsOnlyItsEntry) {
  struct Case {
    const char* name;
    std::string icon;
    int status;
    bool fail;
  };
  const Case cases[] = {
      {"404", icon("404.png"), 404, false},
      {"500", icon("500.png"), 500, false},
      {"connection reset", icon("reset.png"), 200, true},
      {"file URL", "file:///etc/passwd.png", 200, false},
      {"ftp URL", "ftp://127.0.0.1/a.png", 200, false},
      {"relative URL", "img/a.png", 200, false},
  };
  JsonNode all = JsonNode::array();
  int id = 100;
  for (const auto& c : cases) {
    // The last three URLs get a good image as well. If one of them were requested it would load,
    // so only the check of the scheme can drop them.
    server_.image(c.icon, c.status, kImageBytes, c.fail);
    all.append(entry(++id, c.icon, "1", c.name));
  }
  all.append(entry(999, icon("good.png"), "1", "good"));
  server_.image(icon("good.png"));
  server_.appsWall(all.toCompact());
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("Loaded 1"));
  EXPECT_EQ(titles(), std::vector<std::string>{"good"});
  // The 404, the 500, the reset and the good image make four.
  EXPECT_EQ(server_.gets(), 4) << "only http and https URLs are fetched";
  // The ids run from 101 to 106, one for each case; the good entry has 999 and lies outside the
  // loop.
  for (int i = 101; i <= id; ++i) EXPECT_FALSE(fs::exists(folder(i))) << i << ": the folder is deleted";
}

// The cache writes swept: the disk fills at file write 1, 2, 3, ... of caching two entries until
// one run caches both. Each failure is logged and drops only the entries it hit, their folders
// going with them: no folder is ever left without its complete copy and image, and the next list
// caches what is missing.
TEST_F(OfferwallTest, AFullDiskAtAnyCacheWriteLeavesNoHalfWrittenEntry) {
  const JsonNode a = entry(1, icon("a.png"), "1", "A");
  const JsonNode b = entry(2, icon("b.png"), "1", "B");
  const std::string answer = list({a, b});
  // An entry is complete when its copy, its hash file and its full image are all there and no
  // temporary file is left. Below, each folder must either be missing or pass this.
  const auto complete = [&](int appId, const JsonNode& e, const std::string& image) {
    return readFile(folder(appId) / "cache.json") == e.toCompact() && fs::exists(folder(appId) / "1.hash") &&
           readFile(folder(appId) / image) == kImageBytes && !fs::exists(folder(appId) / (image + ".tmp"));
  };
  bool passed = false, sawFailure = false;
  // The bound of 20 ends the loop even if the writes never succeed; the check of passed after it
  // then fails.
  for (uint64_t n = 1; n <= 20 && !passed; ++n) {
    SCOPED_TRACE(n);
    // Each round needs an empty local folder and an empty log: otherwise files cached earlier
    // would shift the count of writes, and old log lines would be counted as drops.
    useCallbackCount(0);
    server_.image(icon("a.png"));
    server_.image(icon("b.png"));
    server_.appsWall(answer);
    // Set after the set-up, right before the refresh. From write n on, every write fails until the
    // 0 below lifts it, so a failure in the first entry drops the second one as well and gives
    // "Loaded 0".
    t_.storage->failWritesFrom(n);
    offerwall_->RefreshAdsList();
    const auto callbacks = settle();
    t_.storage->failWritesFrom(0);

    size_t dropped = 0;
    // Each matching line adds one, since the comparison counts as 1 or 0.
    for (const auto& line : t_.log->lines()) dropped += line.find("it cannot be cached") != std::string::npos;
    EXPECT_EQ(callbacks, std::vector<std::string>{"Loaded " + std::to_string(2 - dropped)}) << "each drop reported";
    EXPECT_TRUE(!fs::exists(folder(1)) || complete(1, a, "a.png"));
    EXPECT_TRUE(!fs::exists(folder(2)) || complete(2, b, "b.png"));
    passed = dropped == 0;
    // Nothing was dropped, so there is nothing to repair, and the loop condition ends the sweep.
    if (passed) continue;
    sawFailure = true;

    // The same answer on a working disk. An entry that survived is reused and a dropped one is
    // cached anew, so both must be complete afterwards.
    server_.appsWall(answer);
    offerwall_->RefreshAdsList();
    EXPECT_EQ(settle(), std::vector<std::string>{"Loaded 2"}) << "the next list caches what is missing";
    EXPECT_TRUE(complete(1, a, "a.png"));
    EXPECT_TRUE(complete(2, b, "b.png"));
  }
  // Without this the test could pass in the first round without a single failed write.
  EXPECT_TRUE(sawFailure) << "the countdown reaches the cache writes";
  EXPECT_TRUE(passed) << "some run caches both entries";
}

TEST_F(OfferwallTest, AFailedRequestLoadsTheSavedAnswerFromTheCacheWithoutDownloads) {
  // No answer is scripted, so the request fails, and without a saved answer no second callback
  // follows.
  offerwall_->RefreshAdsList();  // no saved answer yet
  EXPECT_THAT(settle(), ElementsAre("LoadFailed"));
  EXPECT_EQ(offerwall_->GetAdCount(), 0);

  const std::string answer = list({entry(1, icon("a.png"), "1", "A"), entry(2, icon("b.png"), "1", "B")});
  server_.image(icon("a.png"));
  server_.image(icon("b.png"));
  server_.appsWall(answer);
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("Loaded 2"));

  // The hash file and the stored copy remain, so only the check for the image can find this folder
  // incomplete.
  fs::remove(folder(2) / "b.png");  // incomplete now
  server_.appsWall(std::nullopt);
  offerwall_->RefreshAdsList();
  // The failure is reported first, then the list from the saved answer. Entry 2 is dropped because
  // this path does not download.
  EXPECT_THAT(settle(), ElementsAre("LoadFailed", "Loaded 1"));
  EXPECT_EQ(titles(), std::vector<std::string>{"A"});
  EXPECT_EQ(server_.gets(), 2) << "the saved answer is only loaded";
  EXPECT_FALSE(fs::exists(folder(2))) << "an incomplete folder is deleted at load";
  EXPECT_EQ(saved(), answer);

  // Text that is not JSON, an object in place of the array, and an array whose elements are not
  // objects. Each is correctly signed, so it is the content that fails.
  for (const char* unusable : {"not json", R"({"AppID":1})", "[1,2]"}) {
    SCOPED_TRACE(unusable);
    server_.appsWall(std::string(unusable));
    offerwall_->RefreshAdsList();
    EXPECT_THAT(settle(), ElementsAre("LoadFailed", "Loaded 1"));
    EXPECT_EQ(saved(), answer) << "an unusable answer is not saved";
  }

  // With both the request and the saved answer unusable, the list in memory is left as it was
  // instead of being emptied.
  t_.settings->set(KarvelindOfferwall::kResponseKey, std::string("[garbled"));
  server_.appsWall(std::nullopt);
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("LoadFailed")) << "an unreadable saved answer leaves the list";
  EXPECT_EQ(titles(), std::vector<std::string>{"A"});
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("LoadFailed")) << "and the queue goes on";
}

TEST_F(OfferwallTest, AnEmptyListIsPublishedAndSaved) {
  server_.image(icon("a.png"));
  server_.appsWall(list({entry(1, icon("a.png"))}));
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("Loaded 1"));
  // An empty array is a successful answer, unlike a failed one: it replaces the list and the saved
  // text, and no LoadFailed is reported.
  server_.appsWall("[]");
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("Loaded 0"));
  EXPECT_EQ(offerwall_->GetAdCount(), 0);
  EXPECT_EQ(saved(), "[]");
  EXPECT_TRUE(fs::exists(folder(1))) << "folders of entries no longer listed stay";
}

TEST_F(OfferwallTest, AStoredCopyWithoutAnAbsoluteLinkIsDroppedAndRebuiltEveryTime) {
  // The first two have no scheme, the third has no host and the last has a space before it. The
  // link is judged when the stored copy is read, after the image was fetched, which is why each
  // round costs one GET and ends with the folder deleted.
  for (const char* link : {"/relative/path", "www.example.com", "http://", "https:// 127.0.0.1"}) {
    SCOPED_TRACE(link);
    const int before = server_.gets();
    server_.image(icon("a.png"));
    server_.appsWall(list({entry(1, icon("a.png"), "1", "A", link)}));
    offerwall_->RefreshAdsList();
    EXPECT_THAT(settle(), ElementsAre("Loaded 0"));
    EXPECT_FALSE(fs::exists(folder(1)));
    EXPECT_EQ(server_.gets(), before + 1) << "downloaded again each time";
  }
  // The link needs to be absolute but not a web address, so another scheme passes. The image is
  // still served from the loop above.
  server_.appsWall(list({entry(1, icon("a.png"), "1", "A", "ms-windows-store://pdp/?ProductId=9X")}));
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("Loaded 1"));
  EXPECT_EQ(offerwall_->GetAdByIndex(0)->GetLink(), "ms-windows-store://pdp/?ProductId=9X");
}

TEST_F(OfferwallTest, AStoredCopyIsReadBackAsItWasWritten) {
  // Numbers read as their decimal text; a missing "Name" reads as null.
  server_.image(icon("n.png"));
  // Written by hand because entry() cannot give these kinds. The text "31" names the folder as a
  // number would, and the number 12 gives 12.hash. The unknown member "extra" has to survive in
  // cache.json unchanged.
  server_.appsWall(R"([{"AppID":"31","Icon":"http://127.0.0.1/img/n.png","h":12,"Desc":2.5,"Link":"https://127.0.0.1/","extra":{"k":[1]}}])");
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("Loaded 1"));
  const auto ad = offerwall_->GetAdByIndex(0);
  EXPECT_EQ(ad->GetTitle(), std::nullopt);
  EXPECT_EQ(ad->GetDescription(), "2.5");
  EXPECT_TRUE(fs::exists(folder(31) / "12.hash"));
  EXPECT_EQ(readFile(folder(31) / "cache.json"),
            R"({"AppID":"31","Icon":"http://127.0.0.1/img/n.png","h":12,"Desc":2.5,"Link":"https://127.0.0.1/","extra":{"k":[1]}})");

  // The image and the hash file stay, so the folder looks complete until its copy is parsed.
  std::ofstream(folder(31) / "cache.json", std::ios::trunc) << "{broken";
  server_.appsWall(std::nullopt);
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("LoadFailed", "Loaded 0"));
  EXPECT_FALSE(fs::exists(folder(31))) << "an unreadable copy deletes its folder";
}

TEST_F(OfferwallTest, ALanguageThatCannotNameOneFolderFailsTheListAndWritesNothing) {
  // The language names one folder below the AppID, so a value that is empty, names a directory
  // itself or holds a separator or a colon is refused. The answer is good each time, yet the whole
  // list fails before an image is fetched or a text saved.
  for (const char* language : {"..", ".", "", "en\\..\\..", "en/../..", "a:b"}) {
    SCOPED_TRACE(language);
    useCallbackCount(0, Text(language));
    server_.image(icon("a.png"));
    server_.appsWall(list({entry(1, icon("a.png"))}));
    offerwall_->RefreshAdsList();
    EXPECT_THAT(settle(), ElementsAre("LoadFailed"));
    EXPECT_TRUE(fs::is_empty(t_.storage->localFolderPath())) << "nothing on disk";
    EXPECT_EQ(saved(), std::nullopt);
    EXPECT_EQ(server_.gets(), 0);
  }
  useCallbackCount(0, std::nullopt);
  server_.appsWall(list({entry(1, icon("a.png"))}));
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("LoadFailed")) << "no language: no cache folder";
  EXPECT_TRUE(fs::is_empty(t_.storage->localFolderPath()));
}

TEST_F(OfferwallTest, ALanguageChangeBeforeTheStartOnlyStoresIt) {
  // Before Start a new language is only kept for later: no request goes out and no callback comes.
  communicator_->SetLanguage(Text("de"));
  EXPECT_THAT(settle(), IsEmpty());
  EXPECT_THAT(server_.appsWallBodies(), IsEmpty());

  server_.image(icon("a.png"));
  server_.appsWall(list({entry(1, icon("a.png"))}));
  offerwall_->RefreshAdsList();  // works before the start too; the started flag stays clear
  EXPECT_THAT(settle(), ElementsAre("Loaded 1"));
  EXPECT_TRUE(fs::exists(folder(1, "de"))) << "the folder follows the stored language";
  EXPECT_NE(server_.appsWallBodies().at(0).find("\"lang\": \"de\""), std::string::npos);
  // The refresh above did not count as a start, so this change again makes no request and the
  // count stays at one.
  communicator_->SetLanguage(Text("fr"));
  EXPECT_THAT(settle(), IsEmpty()) << "still not started: no task";
  EXPECT_EQ(server_.appsWallBodies().size(), 1u);
}

TEST_F(OfferwallTest, ALanguageChangeAfterTheStartEmptiesTheListThenLoadsTheNewLanguage) {
  server_.image(icon("a.png"));
  server_.appsWall(list({entry(1, icon("a.png"))}));
  communicator_->Start();
  EXPECT_THAT(settle(), ElementsAre("Loaded 1"));

  server_.appsWall(list({entry(1, icon("a.png"))}));
  communicator_->SetLanguage(Text("de"));
  // The first callback reports the emptied list, the second the list in the new language. The host
  // thus never goes on showing entries in the old language while the new ones load.
  EXPECT_THAT(settle(), ElementsAre("Loaded 0", "Loaded 1"));
  EXPECT_TRUE(fs::exists(folder(1, "de") / "a.png"));
  EXPECT_TRUE(fs::exists(folder(1, "en") / "a.png")) << "the old language's folder stays";
  EXPECT_EQ(offerwall_->GetAdByIndex(0)->GetPath(), (folder(1, "de") / "a.png").string());
  EXPECT_NE(server_.appsWallBodies().at(1).find("\"lang\": \"de\""), std::string::npos);

  // One entry is still listed at this point, so the change to "fr" first empties the list and then
  // publishes the new empty one. That leaves nothing to empty for "it", which reports once.
  server_.appsWall("[]");
  communicator_->SetLanguage(Text("fr"));
  EXPECT_THAT(settle(), ElementsAre("Loaded 0", "Loaded 0")) << "emptied, then the new empty list";
  server_.appsWall("[]");
  communicator_->SetLanguage(Text("it"));
  EXPECT_THAT(settle(), ElementsAre("Loaded 0")) << "an empty list is not emptied again";
}

TEST_F(OfferwallTest, TasksQueuedBehindARunningOneLeaveOnlyTheNewestToWork) {
  server_.image(icon("a.png"));
  server_.image(icon("b.png"));
  // Both answers are scripted before the start. The held request takes "first" when it goes on, so
  // the next request to be made gets "newest".
  server_.holdNextAppsWall();
  server_.appsWall(list({entry(1, icon("a.png"), "1", "first")}));
  server_.appsWall(list({entry(2, icon("b.png"), "1", "newest")}));
  communicator_->Start();
  // Makes sure the start task is inside its request; only then do the three refreshes below really
  // queue behind a running task.
  ASSERT_TRUE(server_.waitUntilHeld());
  for (int i = 0; i < 3; ++i) offerwall_->RefreshAdsList();
  server_.release();
  // Five steps lead here: the start task is overtaken and publishes nothing, two refreshes end
  // without a request, and the third asks the server and publishes. That makes two requests and
  // one callback.
  EXPECT_THAT(settle(), ElementsAre("Loaded 1"));
  EXPECT_EQ(titles(), std::vector<std::string>{"newest"});
  EXPECT_EQ(server_.appsWallBodies().size(), 2u) << "the two older queued tasks end at their first check";
  EXPECT_FALSE(fs::exists(folder(1))) << "the overtaken answer is dropped";
  EXPECT_EQ(saved(), list({entry(2, icon("b.png"), "1", "newest")}));

  server_.appsWall("[]");
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("Loaded 0")) << "the queue is idle again and takes new work";
}

TEST_F(OfferwallTest, AnOvertakenPublicationIsDroppedAndAnOvertakenLanguageTaskStillStoresItsLanguage) {
  useCallbackCount(-1);
  server_.image(icon("a.png"));
  server_.appsWall(list({entry(1, icon("a.png"), "1", "first")}));
  server_.appsWall(list({entry(1, icon("a.png"), "1", "newest")}));
  communicator_->Start();
  settle();  // the start task waits for its publication on the host's thread
  // Three tasks now wait behind the start task, which has not ended because its publication is
  // still in the host's queue. That is why the server has seen one request up to here.
  offerwall_->RefreshAdsList();
  communicator_->SetLanguage(Text("de"));
  settle();
  offerwall_->RefreshAdsList();
  settle();
  EXPECT_EQ(server_.appsWallBodies().size(), 1u);
  // Drops the overtaken publication and so ends the start task. The settle that follows lets the
  // waiting tasks run: the older refresh ends, the language task stores "de", and the last refresh
  // makes the second request.
  system_->ExecuteCallbacks();
  EXPECT_THAT(settle(), IsEmpty()) << "the first publication was overtaken";
  system_->ExecuteCallbacks();
  EXPECT_THAT(recorder_->take(), ElementsAre("Loaded 1"));
  // Both answers carry the same "h", so under "en" the stored title "first" would have been
  // reused. "newest" appears because the entry was cached anew in the "de" folder.
  EXPECT_EQ(titles(), std::vector<std::string>{"newest"});
  EXPECT_EQ(server_.appsWallBodies().size(), 2u);
  EXPECT_TRUE(fs::exists(folder(1, "de") / "a.png")) << "the newest task used the overtaken task's language";
}

TEST_F(OfferwallTest, WithQueuedCallbacksTheListChangesOnTheHostsThreadAndTheQueueWaitsForIt) {
  useCallbackCount(-1);
  server_.image(icon("a.png"));
  server_.appsWall(list({entry(1, icon("a.png"))}));
  server_.appsWall("[]");
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), IsEmpty());
  // Overtakes the first refresh while its publication still waits for the host.
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), IsEmpty());
  EXPECT_EQ(offerwall_->GetAdCount(), 0) << "not published before the host drains";
  EXPECT_EQ(server_.appsWallBodies().size(), 1u) << "the second task waits for the first's publication";

  // The return value counts the callbacks that ran. The dropped publication still counts as one,
  // and running it is what lets the second task go on.
  EXPECT_EQ(system_->ExecuteCallbacks(), 1);
  EXPECT_THAT(recorder_->take(), IsEmpty()) << "overtaken meanwhile: dropped without a callback";
  EXPECT_THAT(settle(), IsEmpty());
  EXPECT_EQ(system_->ExecuteCallbacks(), 1);
  EXPECT_THAT(recorder_->take(), ElementsAre("Loaded 0"));

  recorder_->failLoaded = true;
  server_.appsWall(list({entry(1, icon("a.png"))}));
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), IsEmpty());
  try {
    system_->ExecuteCallbacks();
    // Reached only when nothing was thrown. It records the failure without throwing, so the
    // handler below does not hide it.
    ADD_FAILURE() << "the host's failure must reach it";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.hresult(), static_cast<int32_t>(0x80990001u));
  }
  EXPECT_THAT(recorder_->take(), ElementsAre("Loaded 1"));
  // The list was already changed when the host's callback threw, so the entry is there despite the
  // failure.
  EXPECT_EQ(offerwall_->GetAdCount(), 1);
  recorder_->failLoaded = false;
  server_.appsWall("[]");
  offerwall_->RefreshAdsList();
  settle();
  EXPECT_EQ(system_->ExecuteCallbacks(), 1) << "a failing host callback does not stop the queue";
  EXPECT_THAT(recorder_->take(), ElementsAre("Loaded 0"));
}

TEST_F(OfferwallTest, WithoutTheSingletonTheTasksStillEnd) {
  useCallbackCount(-1);
  // Nothing can drain callbacks any more, so a task that waited for its publication would block
  // the queue for good. The second request below proves that the first task did not.
  system_->ApplicationClosing();
  server_.appsWall("[]");
  server_.appsWall("[]");
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), IsEmpty());
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), IsEmpty());
  EXPECT_EQ(server_.appsWallBodies().size(), 2u) << "the first task ended although its publication was dropped";
}

TEST_F(OfferwallTest, TestModeRefreshesCarryTheMarketIdUnderProviders) {
  // A module in an earlier slot leaves its own entries under "providers".
  class Earlier : public ICommunicatorModule {
   public:
    void Start() override {}
    void BuildRefreshQuery(JsonNode& query, bool testMode, int64_t) override {
      // Leaves a member of its own inside "Karvelind" and another market id, so the test can tell
      // merging from replacing.
      if (testMode) query.set("providers", JsonNode::parse(R"({"Other":{},"Karvelind":{"Keep":1,"Market ID":0}})"));
    }
    void RefreshFromCache(const JsonNode&, int64_t, int64_t) override {}
    void Refresh(const JsonNode&, int64_t) override {}
    void RefreshFailed(int64_t) override {}
    void SetLanguage(const Text&) override {}
  };
  // The first "ss" goes out before any answer has come, so only the second one can show the effect
  // of this member.
  server_.setSsExtra(R"({"TestMode":false})");
  server_.appsWall("[]");
  communicator_->Start();
  settle();
  // Time is manual here: moving it on by 60 seconds brings the next "ss" request without a real
  // wait.
  t_.scheduler->advance(std::chrono::seconds(60));
  settle();
  auto bodies = server_.ssBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].find("providers"), nullptr) << "not in test mode yet";
  EXPECT_EQ(bodies[1].find("providers")->toCompact(), R"({"Karvelind":{"Market ID":7}})");

  communicator_->SetModule(ECommunicatorModule::MODULE_POINTS, std::make_shared<Earlier>());
  t_.scheduler->advance(std::chrono::seconds(60));
  settle();
  bodies = server_.ssBodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The offer wall adds to what the earlier module left: "Other" and "Keep" stay, and only the
  // market id changes from 0 to 7.
  EXPECT_EQ(bodies[2].find("providers")->toCompact(), R"({"Other":{},"Karvelind":{"Keep":1,"Market ID":7}})");
}

TEST_F(OfferwallTest, AnUnsetMarketIdIsSentAsZero) {
  // A second offer wall with parameters of its own, which lack the market id. The language has to
  // be set, since without one the list would fail.
  auto parameters = std::make_shared<Parameters>();
  parameters->Set(EKey::COMMUNICATOR_LANGUAGE, Text("en"));
  parameters->Set(EKey::COMMUNICATOR_SECRET_KEY, Text(kKey));
  auto offerwall = KarvelindOfferwall::Create(t_.services, communicator_, nullptr, parameters);
  server_.appsWall("[]");
  offerwall->RefreshAdsList();
  EXPECT_THAT(settle(), IsEmpty()) << "no listener: no callbacks";
  EXPECT_EQ(JsonNode::parse(server_.appsWallBodies().at(0)).find("market")->asInt64(), 0);
  EXPECT_EQ(offerwall->GetAdCount(), 0);
}

TEST_F(OfferwallTest, ReleaseTakesTheOfferwallOutOfTheCommunicator) {
  offerwall_->Release();
  communicator_->Start();
  EXPECT_THAT(settle(), IsEmpty());
  EXPECT_THAT(server_.appsWallBodies(), IsEmpty()) << "not started by the Communicator any more";
  // Release only ended the tie to the Communicator's start. A direct refresh still sends its
  // request and reports to the listener.
  server_.appsWall("[]");
  offerwall_->RefreshAdsList();
  EXPECT_THAT(settle(), ElementsAre("Loaded 0")) << "the object itself stays usable";
  // A Communicator is required; null makes Create throw a platform::Error.
  EXPECT_THROW(KarvelindOfferwall::Create(t_.services, nullptr, recorder_, parameters_), platform::Error);
}

TEST(OfferwallNames, TextureNamesAndTypes) {
  struct Case {
    Text url;
    Text name;
    ETextureTypes type;
  };
  const Case cases[] = {
      {Text("http://h/a/b.png"), Text("b.png"), ETextureTypes::PNG},
      {Text("http://h/a\\b.JPG"), Text("b.JPG"), ETextureTypes::JPEG},
      {Text("x.Png"), Text("x.Png"), ETextureTypes::PNG},
      {Text("http://h/b.png?x=1"), Text("b.png?x=1"), ETextureTypes::UNKNOWN},
      {Text("http://h/b.jpeg"), Text("b.jpeg"), ETextureTypes::UNKNOWN},
      {Text("http://h/b."), Text("b."), ETextureTypes::UNKNOWN},
      {Text("http://h/png"), Text("png"), ETextureTypes::UNKNOWN},
      {Text("http://h/"), std::nullopt, ETextureTypes::UNKNOWN},
      {Text(""), std::nullopt, ETextureTypes::UNKNOWN},
      {std::nullopt, std::nullopt, ETextureTypes::UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("(null)"));
    EXPECT_EQ(KarvelindOfferwall::GetTextureName(c.url), c.name);
    // The type is asked for the expected name and not the URL, so a wrong name above does not also
    // fail this check.
    EXPECT_EQ(KarvelindOfferwall::GetTextureType(c.name), c.type);
  }
}

}  // namespace
}  // namespace adsystem::impl
