/*
 * Checks how capture and preview filters are built from a display, the shareable content and a
 * FilterContext. The context supplies this process's pid, the student and teacher bundle prefixes,
 * and the capture-all-local-audio switch. The helpers build a room with this console, an editor,
 * an older console whose name only starts with the teacher prefix, an ownerless desktop window
 * and, optionally, a student viewer.
 */
#include "capture/ContentFilter.h"

#include <gtest/gtest.h>

#include "platform/ProcessArgs.h"

namespace velmora {
namespace {

// Stands for this process: the context reports it as its own pid, and the console application uses
// it.
constexpr std::int32_t ownPid = 4242;

// The fields are given in the order ownProcessID, captureAllLocalAudio, studentBundlePrefix,
// teacherBundlePrefix, as the later field checks confirm.
FilterContext context(bool captureAllLocalAudio = false) {
    return {ownPid, captureAllLocalAudio, "velmora-student", "velmora-teacher"};
}

// Window 3 has no owning application. The student application and its window 5 are appended last
// only when requested.
ShareableContent roomContent(bool studentRunsHere) {
    ShareableContent content;
    content.displays.push_back({7, "screen", 0, 0, 1920, 1080, true, 1.0});
    ShareableApplication console{ownPid, "velmora-teacher"};
    ShareableApplication editor{100, "org.example.editor"};
    ShareableApplication student{200, "velmora-student.viewer"};
    ShareableApplication oldConsole{300, "velmora-teacher-old"};
    content.applications = {console, editor, oldConsole};
    if (studentRunsHere) content.applications.push_back(student);
    content.windows = {
        {1, console},
        {2, editor},
        {3, std::nullopt},
        {4, oldConsole},
    };
    if (studentRunsHere) content.windows.push_back({5, student});
    return content;
}

TEST(ContentFilterTest, WithoutContentTheWholeDisplayIsCaptured) {
    CaptureDisplay display{7, "screen", 0, 0, 1920, 1080, true, 1.0};
    // With a null content pointer there is nothing to exclude, so the filter is the whole display.
    CaptureFilter filter = ContentFilter::makeCaptureFilter(display, nullptr, context());
    EXPECT_EQ(filter, CaptureFilter::wholeDisplay(7));
}

TEST(ContentFilterTest, StudentProgramOnThisMachineLeavesWholeApplicationsOut) {
    ShareableContent content = roomContent(true);
    CaptureFilter filter =
        ContentFilter::makeCaptureFilter(content.displays[0], &content, context());
    EXPECT_EQ(filter.displayID, 7u);
    EXPECT_EQ(filter.exclusion, CaptureFilter::Exclusion::applications);
    // This process, a prefix match of the teacher identifier and the student program; the
    // editor stays in the picture.
    EXPECT_EQ(filter.excludedProcessIDs, (std::vector<std::int32_t>{ownPid, 300, 200}));
    EXPECT_TRUE(filter.excludedWindowIDs.empty());
}

TEST(ContentFilterTest, OtherwiseOnlyOurWindowsAreLeftOut) {
    struct Case {
        const char* name;
        bool studentRunsHere;
        bool captureAllLocalAudio;
        std::vector<std::uint32_t> excludedWindows;
    };
    // When the switch is given, only windows are left out, even with the student program running.
    // The student's window 5 is then excluded along with 1 and 4.
    const Case cases[] = {
        {"no student program", false, false, {1, 4}},
        {"switch given, student program running", true, true, {1, 4, 5}},
        {"switch given, no student program", false, true, {1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShareableContent content = roomContent(c.studentRunsHere);
        CaptureFilter filter = ContentFilter::makeCaptureFilter(content.displays[0], &content,
                                                                context(c.captureAllLocalAudio));
        EXPECT_EQ(filter.exclusion, CaptureFilter::Exclusion::windows);
        // Window 3 has no owning application (the desktop) and always stays.
        EXPECT_EQ(filter.excludedWindowIDs, c.excludedWindows);
        EXPECT_TRUE(filter.excludedProcessIDs.empty());
    }
}

// The preview excludes by application when this pid is listed among the applications. Otherwise it
// falls back to excluding the windows whose owner has this pid, which here is window 1 only.
TEST(ContentFilterTest, PreviewLeavesOutThisApplicationOrElseItsWindows) {
    ShareableContent content = roomContent(false);
    CaptureFilter listed = ContentFilter::makePreviewFilter(content.displays[0], content, ownPid);
    EXPECT_EQ(listed.exclusion, CaptureFilter::Exclusion::applications);
    EXPECT_EQ(listed.excludedProcessIDs, std::vector<std::int32_t>{ownPid});

    content.applications.erase(content.applications.begin());  // not listed as an application
    CaptureFilter unlisted = ContentFilter::makePreviewFilter(content.displays[0], content, ownPid);
    EXPECT_EQ(unlisted.exclusion, CaptureFilter::Exclusion::windows);
    EXPECT_EQ(unlisted.excludedWindowIDs, std::vector<std::uint32_t>{1});
}

TEST(ContentFilterTest, CurrentContextReadsThisProcess) {
    {
        ScopedProcessArgs args({"velmora-teacher", "--capture-all-local-audio"});
        FilterContext current = FilterContext::current();
        EXPECT_TRUE(current.captureAllLocalAudio);
        EXPECT_EQ(current.ownProcessID, static_cast<std::int32_t>(getpid()));
        EXPECT_EQ(current.studentBundlePrefix, "velmora-student");
        EXPECT_EQ(current.teacherBundlePrefix, "velmora-teacher");
    }
    ScopedProcessArgs args({"velmora-teacher"});
    EXPECT_FALSE(FilterContext::current().captureAllLocalAudio);
}

}  // namespace
}  // namespace velmora
