// The video module through a real Communicator: the server's priority list from live and cached
// answers, the test-mode report, and a host listener that nothing calls without a provider.
#include "adsystem/impl/video.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "module_fixture.h"
#include "platform/errors.h"

namespace adsystem::impl {
namespace {

using platform::JsonNode;
using ::testing::ElementsAreArray;

// All callbacks share one counter, because the tests ask only whether the listener was called. It
// is atomic so that a callback from another thread can count without a data race.
class CountingListener : public VideoListener {
 public:
  void OnVideoLoad(EProviders) override { ++calls; }
  void OnVideoOpen(EProviders) override { ++calls; }
  void OnVideoClose(EProviders) override { ++calls; }
  void OnVideoReward(EProviders, const platform::Text&, int32_t) override { ++calls; }
  std::atomic<int> calls{0};
};

class VideoTest : public test::ModuleTest {
 protected:
  // The base set-up comes first because Create takes the services, communicator and parameters
  // that the base fixture holds. The flag is stored before Create so that the module finds it from
  // the start.
  void SetUp() override {
    ModuleTest::SetUp();
    parameters_->Set(EKey::VUNGLE_FLAGS, static_cast<int32_t>(EModule::VIDEO));
    video_ = Video::Create(t_.services, communicator_, listener_, parameters_);
  }
  // The base fixture cannot reach video_, so this override is its way to drop the test's reference
  // to the module.
  void dropModule() override { video_.reset(); }
  // Turns a list that was never set into an empty vector, which stays distinct from a list holding
  // only kNone.
  std::vector<int32_t> list() const {
    auto current = video_->priorityList();
    return current ? *current : std::vector<int32_t>{};
  }

  std::shared_ptr<CountingListener> listener_ = std::make_shared<CountingListener>();
  std::shared_ptr<Video> video_;
};

constexpr int32_t kNone = Video::PROVIDER_NONE;

TEST_F(VideoTest, TheVideoMemberBecomesThePriorityList) {
  struct Case {
    const char* video;  // the member's JSON
    std::vector<int32_t> list;
  };
  // The text is split at each comma and the pieces are matched without regard to case but with
  // their spaces, so " vungle" is unknown. Empty pieces keep their place: ",,vungle" gives none,
  // none, 0. The number 7 is taken as a single unknown name.
  const Case cases[] = {
      {R"("Vungle,Other")", {0, kNone}},
      {R"("VUNGLE")", {0}},
      {R"(" vungle")", {kNone}},
      {R"("vungle,")", {0, kNone}},
      {R"(",,vungle")", {kNone, kNone, 0}},
      {"7", {kNone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video);
    startRun();
    // A new module for each case, so that a list left from the previous case cannot satisfy the
    // check.
    video_ = Video::Create(t_.services, communicator_, listener_, parameters_);
    // The answer is queued before Start so that the first pass finds it.
    answer(std::string(R"({"Stamp":1,"Video":)") + c.video + "}");
    communicator_->Start();
    settle();
    EXPECT_THAT(list(), ElementsAreArray(c.list));
  }
}

TEST_F(VideoTest, AnAnswerWithoutAListKeepsTheLastOne) {
  answer(R"({"Stamp":1,"Refresh":30,"Video":"other,vungle"})");
  communicator_->Start();
  settle();
  // The unknown name in front makes this list differ from both an empty one and a plain {0}, so a
  // reset or a rebuilt list would show.
  const std::vector<int32_t> expected = {kNone, 0};
  for (const char* answerBody : {R"({"Stamp":2,"Refresh":30})", R"({"Stamp":3,"Refresh":30,"Video":null})",
                                 R"({"Stamp":4,"Refresh":30,"Video":""})", R"({"Stamp":5,"Refresh":30,"Video":[1]})",
                                 R"({"Stamp":6,"Refresh":30,"Video":{}})"}) {
    SCOPED_TRACE(answerBody);
    answer(answerBody);
    nextPass();
    EXPECT_THAT(list(), ElementsAreArray(expected));
  }
  // Stamp 6 came with the last answer, whose Video member is an object, so the rest of that answer
  // was still taken over.
  EXPECT_EQ(communicator_->GetTimeStamp(), 6) << "a list it cannot read does not fail the pass";
}

TEST_F(VideoTest, TheCachedAnswerSetsTheListAtStart) {
  t_.settings->set("AdSystemResponse", std::string(R"({"Stamp":1,"Video":"vungle"})"));
  t_.settings->set("AdSystemResponseUpTime", int64_t{0});
  t_.settings->set("AdSystemResponseSavedOn", int64_t{0});
  // The live request fails, so the list can come only from the answer stored in the settings.
  t_.http->fail(platform::hr::WININET_E_TIMEOUT_);
  communicator_->Start();
  settle();
  EXPECT_THAT(list(), ElementsAreArray({0}));
}

TEST_F(VideoTest, WithoutAProviderNothingIsAvailableAndNothingIsShown) {
  EXPECT_FALSE(video_->IsAvailable());
  video_->Show();  // no list yet
  answer(R"({"Stamp":1,"Video":"vungle"})");
  communicator_->Start();
  settle();
  // The list now names provider 0, but a name in the list does not make a provider available.
  EXPECT_FALSE(video_->IsAvailable());
  video_->Show();
  EXPECT_EQ(listener_->calls, 0);
}

TEST_F(VideoTest, TestModeMakesSureOfProviders) {
  answer(R"({"Stamp":1,"TestMode":1,"Refresh":30})");
  answer(R"({"Stamp":2,"Refresh":30})");
  communicator_->Start();
  settle();
  // The first request goes out before the answer that turns test mode on, so the report can appear
  // in the second request at the earliest.
  EXPECT_EQ(lastSent().find("providers"), nullptr);
  nextPass();
  ASSERT_NE(lastSent().find("providers"), nullptr);
  EXPECT_EQ(*lastSent().find("providers"), JsonNode::object());
}

// Video has no Release: it stays registered for its Communicator's life, whoever else holds it,
// and goes with the Communicator once that is released.
TEST_F(VideoTest, AModuleItsHostLetGoStaysForTheCommunicatorsLife) {
  // A weak pointer watches the module without keeping it alive, so the later checks show who else
  // holds it.
  std::weak_ptr<Video> weak = video_;
  video_.reset();
  answer(R"({"Stamp":1,"TestMode":1,"Refresh":30,"Video":"vungle"})");
  answer(R"({"Stamp":2})");
  communicator_->Start();
  settle();
  nextPass();
  // The request is kept in a local because find returns a pointer into it, which is used further
  // down.
  const JsonNode request = lastSent();
  const JsonNode* providers = request.find("providers");
  ASSERT_NE(providers, nullptr) << "Video still makes sure of it in test mode";
  EXPECT_EQ(providers->toCompact(), "{}");
  EXPECT_FALSE(weak.expired());
  // The test's own reference went at the start, so this is the step that must free the module.
  letGo(communicator_);
  EXPECT_TRUE(weak.expired()) << "nothing holds the module after its Communicator's Release";
}

// The communicator and the parameters are required, while a null listener is accepted.
TEST_F(VideoTest, CreationNeedsACommunicatorAndParameters) {
  EXPECT_THROW(Video::Create(t_.services, nullptr, listener_, parameters_), platform::Error);
  EXPECT_THROW(Video::Create(t_.services, communicator_, listener_, nullptr), platform::Error);
  EXPECT_NO_THROW(Video::Create(t_.services, communicator_, nullptr, parameters_));
}

}  // namespace
}  // namespace adsystem::impl
