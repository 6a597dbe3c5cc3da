/*
 * Tests how the session lists displays, keeps a chosen display index, captures standby previews on
 * a two-second timer, and tracks screen-recording permission. FakeDisplays stands in for the
 * display control: it answers from fields the test sets and posts each completion to the virtual
 * loop, so results land only when the loop runs. DisplaysTest rebuilds the session with that fake
 * before start(), because start already refreshes the list and takes the first preview. Preview
 * heights grow with each capture, which lets a test tell which capture is shown.
 */
#include "SessionFixture.h"

namespace velmora::testing {
namespace {

/// Displays whose answers the test gives; completions are posted to the loop, as the real
/// broadcaster's are.
struct FakeDisplays final : DisplayControl {
    // Must be set before the session starts, since every answer is posted through it.
    EventLoop* loop = nullptr;
    std::vector<DisplayDescriptor> listed;
    std::vector<std::uint32_t> selections;
    // Captured when a switch is requested; nullopt reports success.
    std::optional<std::string> switchFailure;
    bool permitted = true;
    std::optional<std::string> guidance;
    int permissionRequests = 0;
    int captures = 0;
    bool denyCapture = false;

    void refreshDisplays(std::function<void(std::vector<DisplayDescriptor>)> done) override {
        // The list is copied when the call is made, so editing `listed` afterwards does not change
        // an answer already posted.
        loop->post([done, list = listed] { done(list); });
    }
    void selectDisplay(std::uint32_t id,
                       std::function<void(std::optional<std::string>)> done) override {
        selections.push_back(id);
        loop->post([done, failure = switchFailure] { done(failure); });
    }
    // Read on every check, so a test can flip permission between timer ticks.
    bool preflightPermission() override { return permitted; }
    std::optional<std::string> requestPermission() override {
        ++permissionRequests;
        return guidance;
    }
    // Captures are numbered from 1 and the height is 100 + 2n (102, 104, … 108 for the fourth).
    // The width is whatever the session asks for. A denied capture carries no image.
    void capturePreview(int width, std::function<void(Preview)> done) override {
        const int number = ++captures;
        Preview preview;
        preview.permissionDenied = denyCapture;
        if (!denyCapture) {
            auto image = std::make_shared<BgraImage>();
            image->allocate(width, 100 + 2 * number);  // tells the pictures apart
            preview.image = image;
        }
        loop->post([done, preview] { done(preview); });
    }
};

DisplayDescriptor display(std::uint32_t id, int index) {
    // The name uses index + 1 and every display is 1920×1080; only index 0 gets true for the
    // boolean field.
    return {id, index, "顯示器 " + std::to_string(index + 1), 1920, 1080, index == 0, 1.0};
}

class DisplaysTest : public SessionTest {
  protected:
    // Replaces the fixture's session with one wired to the fake. The loop pointer goes in first,
    // and runUntilIdle delivers the posted display list and the first preview.
    void SetUp() override {
        fake.loop = &loop;
        fake.listed = {display(11, 0), display(22, 1), display(33, 2)};
        SessionEnvironment environment{loop, settings, ids, network.factory(), {}};
        environment.displays = &fake;
        session = std::make_unique<TeacherViewModel>(std::move(environment));
        session->start();
        loop.runUntilIdle();
    }
    int previewHeight() const {
        return session->previewImage() ? session->previewImage()->height : 0;
    }
    FakeDisplays fake;
};

// The first capture is requested at width 720.
TEST_F(DisplaysTest, StartListsTheDisplaysAndShowsAPreviewAtOnce) {
    EXPECT_EQ(session->availableDisplays().size(), 3u);
    EXPECT_EQ(session->selectedDisplayIndex(), 0);
    EXPECT_TRUE(session->hasScreenRecordingPermission());
    EXPECT_EQ(fake.captures, 1);
    ASSERT_TRUE(session->previewImage());
    EXPECT_EQ(session->previewImage()->width, 720);
}

// The timer fires at 2000 ms, not 1999 ms. Four seconds more brings two captures, four in all, so
// the shown height is 100 + 2·4 = 108.
TEST_F(DisplaysTest, TheStandbyLoopCapturesEveryTwoSecondsUntilStopped) {
    loop.advance(1999ms);
    EXPECT_EQ(fake.captures, 1);
    loop.advance(1ms);
    EXPECT_EQ(fake.captures, 2);
    loop.advance(4s);
    EXPECT_EQ(fake.captures, 4);
    EXPECT_EQ(previewHeight(), 108);  // the latest picture

    session->stopStandbyPreviewLoop();
    loop.advance(10s);
    EXPECT_EQ(fake.captures, 4);

    // Each start captures at once (4 → 6), but only one timer survives, so two seconds later there
    // is one capture more, not two.
    session->startStandbyPreviewLoop();
    session->startStandbyPreviewLoop();  // restarting replaces the timer
    loop.runUntilIdle();
    EXPECT_EQ(fake.captures, 6);  // one at once per start
    loop.advance(2s);
    EXPECT_EQ(fake.captures, 7);
}

// Index 2 maps to id 33. Outside a broadcast the choice triggers capture #2 (height 104) and opens
// no connection.
TEST_F(DisplaysTest, ChoosingADisplayWhileIdleRefreshesThePreviewAtOnce) {
    session->selectDisplay(2);
    loop.runUntilIdle();
    EXPECT_EQ(session->selectedDisplayIndex(), 2);
    EXPECT_EQ(fake.selections, std::vector<std::uint32_t>{33});
    EXPECT_EQ(fake.captures, 2);
    EXPECT_EQ(previewHeight(), 104);
    EXPECT_TRUE(network.links.empty());  // no switchDisplay message outside a broadcast
}

// Indices past either end of the three-entry list are rejected before reaching the fake.
TEST_F(DisplaysTest, AnIndexOutsideTheListChangesNothing) {
    for (int index : {3, -1, 100}) session->selectDisplay(index);
    loop.runUntilIdle();
    EXPECT_EQ(session->selectedDisplayIndex(), 0);
    EXPECT_TRUE(fake.selections.empty());
    EXPECT_EQ(fake.captures, 1);
}

// After the refresh, index 2 is kept although its id changed from 33 to 44, because the choice is
// held by index. Shrinking the list to one display resets the index to 0.
TEST_F(DisplaysTest, RefreshKeepsAValidChoiceAndResetsOneThatIsGone) {
    session->selectDisplay(2);
    loop.runUntilIdle();
    fake.listed = {display(11, 0), display(22, 1), display(44, 2)};
    session->refreshDisplays();
    loop.runUntilIdle();
    EXPECT_EQ(session->selectedDisplayIndex(), 2);

    fake.listed = {display(11, 0)};
    session->refreshDisplays();
    loop.runUntilIdle();
    EXPECT_EQ(session->availableDisplays().size(), 1u);
    EXPECT_EQ(session->selectedDisplayIndex(), 0);

    fake.listed.clear();  // nothing listed: the choice waits for the displays to return
    session->selectDisplay(0);
    session->refreshDisplays();
    loop.runUntilIdle();
    EXPECT_TRUE(session->availableDisplays().empty());
    EXPECT_EQ(session->selectedDisplayIndex(), 0);
}

// Without permission the tick at 2 s captures nothing. A denied capture still counts as a capture
// and clears the flag, but the preview keeps capture #1 (height 102).
TEST_F(DisplaysTest, WithoutPermissionNothingIsCapturedAndADeniedCaptureClearsIt) {
    fake.permitted = false;
    loop.advance(2s);
    EXPECT_FALSE(session->hasScreenRecordingPermission());
    EXPECT_EQ(fake.captures, 1);

    fake.permitted = true;
    fake.denyCapture = true;
    session->captureStandbyPreview();
    loop.runUntilIdle();
    EXPECT_EQ(fake.captures, 2);
    EXPECT_FALSE(session->hasScreenRecordingPermission());
    EXPECT_EQ(previewHeight(), 102);  // the last good picture stays
}

// After a request, permission is looked at again 1200 ms later, not at 1199 ms. Seeing it granted
// brings an immediate capture.
TEST_F(DisplaysTest, ARequestShowsTheGuidanceAndLooksAgainLater) {
    fake.permitted = false;
    session->checkScreenRecordingPermission();
    fake.guidance = "請在圖形桌面工作階段中執行";
    session->requestScreenRecordingPermission();
    EXPECT_EQ(fake.permissionRequests, 1);
    EXPECT_TRUE(logged("請在圖形桌面工作階段中執行"));

    fake.permitted = true;
    loop.advance(1199ms);
    EXPECT_FALSE(session->hasScreenRecordingPermission());
    EXPECT_EQ(fake.captures, 1);
    loop.advance(1ms);
    EXPECT_TRUE(session->hasScreenRecordingPermission());
    EXPECT_EQ(fake.captures, 2);
}

}  // namespace
}  // namespace velmora::testing
