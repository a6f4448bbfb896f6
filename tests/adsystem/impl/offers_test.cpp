// The offers module driven through a real Communicator: live answers, the replay of the saved
// answer with elapsed minutes, unreadable members, a missing listener and Release.
#include "adsystem/impl/offers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "adsystem/impl/module_session.h"

namespace adsystem::impl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Turns each callback into one line of text, such as `Update 7 3 30 [x]`, so a test can compare
// values and order in one list. The journal is held by reference and belongs to the fixture, which
// must outlive this listener.
class RecordingOffers : public OffersListener {
 public:
  explicit RecordingOffers(platform::test::CallLog& journal) : journal_(journal) {}
  void OnOffersUpdate(int32_t id, int32_t type, int32_t timeLeft, const std::string& data) override {
    journal_.add("Update " + std::to_string(id) + " " + std::to_string(type) + " " + std::to_string(timeLeft) +
                 " [" + data + "]");
  }
  void OnOffersUpdateNext(int32_t type, int32_t timeUntilStart) override {
    journal_.add("Next " + std::to_string(type) + " " + std::to_string(timeUntilStart));
  }
  void OnOffersExpired() override { journal_.add("Expired"); }

 private:
  platform::test::CallLog& journal_;
};

class OffersTest : public test::ModuleSessionTest {
 protected:
  // useSystem replaces both the services and the Communicator, so this must run again after it and
  // before the first pass; a module made earlier would still belong to the old pair.
  void createOffers() {
    offers_ = Offers::Create(t_.services, communicator_, std::make_shared<RecordingOffers>(journal_));
  }
  // Runs one pass per answer (each given as JSON members) and returns what the host was told.
  std::vector<std::string> live(const std::vector<std::string>& answers) {
    // The first answer is used up by the pass that start() triggers, each later one by the next
    // scheduled pass, so an answer has to be queued before its pass runs.
    for (size_t i = 0; i < answers.size(); ++i) {
      accept(answers[i]);
      if (i == 0 && !started_) {
        start();
        started_ = true;
      } else {
        nextPass();
      }
    }
    return journal_.take();
  }
  // Saves `members` as the last accepted answer, its stamp accepted at tick `acceptedAt`, then
  // starts at tick `now` with a first exchange that fails, so only the replay speaks.
  std::vector<std::string> replay(const std::string& members, int32_t acceptedAt, int32_t now) {
    // All of this has to be in place before start(): the replay's elapsed time is `now` minus
    // `acceptedAt`.
    t_.settings->set("AdSystemResponse", "{\"Stamp\":1," + members + "}");
    t_.settings->set("AdSystemResponseUpTime", platform::widenTick(acceptedAt));
    t_.settings->set("AdSystemResponseSavedOn", platform::widenTick(acceptedAt));
    t_.clock->set(now);
    t_.http->fail(platform::hr::WININET_E_CANNOT_CONNECT_);
    start();
    started_ = true;
    // The saved answer already holds stamp 1, so the next accept() must send 2 to count as newer.
    stamp_ = 1;
    return journal_.take();
  }

  std::shared_ptr<Offers> offers_;
  // True once the current Communicator has been started, so live() won't start it again; tests
  // that call useSystem and then live() set it back.
  bool started_ = false;
};

TEST_F(OffersTest, LiveAnswersPostTheCurrentOfferFirstAndItsEndOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::vector<std::string> told;
  };
  // In the second case the offer is announced with its successor, the first answer without it
  // gives `Expired`, and the second such answer gives nothing since no offer is current any more.
  // A live time goes to the host unchanged, even 0 or -2, unlike in the replay.
  const Case cases[] = {
      {"no members and no current offer", {"", ""}, {}},
      {"a current offer, then two answers without one",
       {R"("OfferUID":7,"OfferID":3,"OfferTime":30,"OfferData":"x","NextOfferID":4,"NextOfferTime":90)", "", ""},
       {"Update 7 3 30 [x]", "Next 4 90", "Expired"}},
      {"the same offer twice, each with its own time",
       {R"("OfferUID":7,"OfferID":3,"OfferTime":30)", R"("OfferUID":7,"OfferID":3,"OfferTime":29)"},
       {"Update 7 3 30 []", "Update 7 3 29 []"}},
      {"a live time of 0 or below is passed on", {R"("OfferID":3,"OfferTime":0)", R"("OfferID":3,"OfferTime":-2)"},
       {"Update 0 3 0 []", "Update 0 3 -2 []"}},
      {"a next offer without a time, and nothing current", {R"("NextOfferID":4)"}, {"Next 4 0"}},
      {"integers given as text, JSON null as missing",
       {R"("OfferUID":" 12 ","OfferID":"4","OfferTime":null,"OfferData":null,"NextOfferID":0)"}, {"Update 12 4 0 []"}},
      {"data of other kinds as text",
       {R"("OfferID":1,"OfferData":12)", R"("OfferID":1,"OfferData":true)", R"("OfferID":1,"OfferData":2.5)",
        R"("OfferID":1,"OfferData":"{\"a\":1}")"},
       {"Update 0 1 0 [12]", "Update 0 1 0 [True]", "Update 0 1 0 [2.5]", "Update 0 1 0 [{\"a\":1}]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useSystem(0);
    started_ = false;
    createOffers();
    EXPECT_EQ(live(c.answers), c.told);
  }
}

TEST_F(OffersTest, ReplayTakesOffTheWholeMinutesSinceTheStampWasAccepted) {
  constexpr int32_t kMinute = 60000;
  struct Case {
    const char* name;
    std::string members;
    int32_t acceptedAt;
    int32_t now;
    std::vector<std::string> told;
  };
  // Elapsed milliseconds are cut to whole minutes: 1,799,000 ms is 29, so 30 becomes 1. Across the
  // wrap, 60,000 ms before it and 540,000 after make 10 minutes, leaving 20. Counting the restart
  // case as minus 48 minutes would lengthen the offer to 78, and subtracting 5 from the smallest
  // int32 would wrap to a large positive time.
  const Case cases[] = {
      {"29:59 later: 29 minutes have passed", R"("OfferUID":5,"OfferID":3,"OfferTime":30,"OfferData":"d")", 1000,
       1000 + 30 * kMinute - 1000, {"Update 5 3 1 [d]"}},
      {"exactly 30 minutes later: over", R"("OfferID":3,"OfferTime":30)", 1000, 1000 + 30 * kMinute, {}},
      {"a cached time of 0 is over at once", R"("OfferID":3,"OfferTime":0)", 1000, 1000, {}},
      {"the next offer", R"("NextOfferID":4,"NextOfferTime":15)", 0, 10 * kMinute, {"Next 4 5"}},
      {"a next offer that has started", R"("NextOfferID":4,"NextOfferTime":10)", 0, 10 * kMinute, {}},
      {"both, current first", R"("OfferID":2,"OfferTime":60,"NextOfferID":4,"NextOfferTime":61)", 0, 20 * kMinute,
       {"Update 0 2 40 []", "Next 4 41"}},
      {"across a wrap of the tick count", R"("OfferID":3,"OfferTime":30)", INT32_MAX - kMinute + 1,
       INT32_MIN + 9 * kMinute, {"Update 0 3 20 []"}},
      // After a restart the count began again: what passed is unknown, and a stale offer must not
      // come back longer than it was.
      {"after a restart", R"("OfferID":3,"OfferTime":30)", 50 * kMinute, 2 * kMinute, {}},
      {"a server time that would overflow", R"("OfferID":3,"OfferTime":-2147483648,"NextOfferID":1,"NextOfferTime":-2147483647)",
       0, 5 * kMinute, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useSystem(0);
    createOffers();
    EXPECT_EQ(replay(c.members, c.acceptedAt, c.now), c.told);
  }
}

TEST_F(OffersTest, ReplayDecidesWhetherTheNextLiveAnswerEndsAnOffer) {
  createOffers();
  EXPECT_THAT(replay(R"("OfferID":3,"OfferTime":30)", 0, 60000), ElementsAre("Update 0 3 29 []"));
  accept();
  nextPass();
  EXPECT_THAT(journal_.take(), ElementsAre("Expired")) << "the replayed offer was current";

  useSystem(0);
  createOffers();
  // Here the single minute is used up: nothing is posted, and with no current offer the live
  // answer has nothing to end.
  EXPECT_THAT(replay(R"("OfferID":3,"OfferTime":1)", 0, 60000), IsEmpty());
  accept();
  nextPass();
  EXPECT_THAT(journal_.take(), IsEmpty()) << "an offer over in the replay is no longer current";
}

TEST_F(OffersTest, ReplayNeverPostsAnEnd) {
  createOffers();
  accept(R"("OfferID":3,"OfferTime":30)");
  start();
  journal_.take();
  // A second start replays a saved answer without a current offer.
  t_.settings->set("AdSystemResponse", R"({"Stamp":1})");
  t_.http->fail(platform::hr::WININET_E_CANNOT_CONNECT_);
  // Its exchange fails, so the changed saved answer is the only one the module reads here. Ending
  // the offer on it would post `Expired` now and leave nothing for the live answer to report.
  communicator_->Start();
  settle();
  EXPECT_THAT(journal_.take(), IsEmpty());
  accept();
  nextPass();
  EXPECT_THAT(journal_.take(), ElementsAre("Expired")) << "the offer stayed current through the replay";
}

TEST_F(OffersTest, AnUnreadableAnswerPostsNothingAndLeavesTheCurrentOffer) {
  // Text that is no number, a value above the int32 limit of 2,147,483,647, and objects or an
  // array where a single value belongs.
  const char* unreadable[] = {R"("OfferUID":"abc")", R"("OfferTime":99999999999)", R"("NextOfferID":{})",
                              R"("OfferData":{})", R"("OfferData":[1])"};
  for (const char* members : unreadable) {
    SCOPED_TRACE(members);
    useSystem(0);
    started_ = false;
    createOffers();
    EXPECT_THAT(live({R"("OfferID":3,"OfferTime":30)", members, ""}), ElementsAre("Update 0 3 30 []", "Expired"))
        << "the offer stayed current through the unreadable answer";
    // The host isn't told of the failure; the log line shows that the answer was read and rejected
    // rather than never delivered.
    bool logged = false;
    for (const auto& line : t_.log->lines()) logged = logged || line.find("a module failed to read") != std::string::npos;
    EXPECT_TRUE(logged);
  }
}

TEST_F(OffersTest, WithoutAListenerTheAnswersAreStillRead) {
  offers_ = Offers::Create(t_.services, communicator_, nullptr);
  live({R"("OfferID":3,"OfferTime":30)", "", R"("NextOfferID":1)"});
  // One request per answer shows that the passes kept going; a module that threw for want of a
  // listener would leave a `failed` line.
  EXPECT_EQ(t_.http->requests().size(), 3u);
  for (const auto& line : t_.log->lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("failed")));
}

TEST_F(OffersTest, ReleaseStopsLaterAnswersButNotCallbacksAlreadyPosted) {
  // With -1 callbacks wait in the queue until ExecuteCallbacks, which opens a gap between posting
  // and running in which to call Release.
  useSystem(-1);
  createOffers();
  accept(R"("OfferID":3,"OfferTime":30)");
  start();
  offers_->Release();
  // Offer 4 arrives after Release, so only the queued line for offer 3 comes out of the drain.
  accept(R"("OfferID":4,"OfferTime":30)");
  nextPass();
  system_->ExecuteCallbacks();
  EXPECT_THAT(journal_.take(), ElementsAre("Update 0 3 30 []"));
}

TEST_F(OffersTest, CreationNeedsACommunicator) {
  try {
    Offers::Create(t_.services, nullptr, std::make_shared<RecordingOffers>(journal_));
    ADD_FAILURE() << "created without a Communicator";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.kind(), platform::ErrorKind::InvalidArgument);
  }
}

}  // namespace
}  // namespace adsystem::impl
