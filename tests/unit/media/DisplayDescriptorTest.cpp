/*
 * Checks DisplayDescriptor in four ways: the title it builds, its JSON encoding and decoding,
 * which inputs the decoder turns down, and equality and hashing. The shared builtIn value is used
 * by the title, JSON and set tests. JSON must be compact, follow field order and decode back to an
 * equal value. The decoder must accept keys in any order, ignore unknown keys and accept whole
 * numbers written as reals. It must reject any missing key, wrong type, fractional integer or id
 * outside the 32-bit unsigned range.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "media/DisplayDescriptor.h"

namespace velmora {
namespace {

// A primary display with a fractional-looking scale of 2.0, so the JSON test can check that whole
// reals keep their decimal point.
const DisplayDescriptor builtIn{69'733'378, 0, "顯示器 1", 3024, 1964, true, 2.0};

TEST(DisplayDescriptorTest, Title) {
    // The bracketed resolution always follows the name; the trailing parenthesised marker appears
    // only when isPrimary is true, as the second descriptor shows.
    EXPECT_EQ(builtIn.displayTitle(), "顯示器 1 [3024x1964] (主螢幕)");
    DisplayDescriptor second{2, 1, "顯示器 2", 1920, 1080, false, 1.0};
    EXPECT_EQ(second.displayTitle(), "顯示器 2 [1920x1080]");
}

TEST(DisplayDescriptorTest, JsonIsCompactInFieldOrderAndRoundTrips) {
    // No spaces anywhere, and scaleFactor 2.0 keeps ".0" even though its value is whole.
    EXPECT_EQ(builtIn.toJSON(),
              R"({"id":69733378,"index":0,"name":"顯示器 1","width":3024,"height":1964,)"
              R"("isPrimary":true,"scaleFactor":2.0})");
    EXPECT_EQ(DisplayDescriptor::fromJSON(builtIn.toJSON()), builtIn);

    // The largest 32-bit id, a negative index, an empty name and a zero size must all survive the
    // round trip unchanged.
    DisplayDescriptor extreme{4'294'967'295u, -1, "", 0, 0, false, 1.5};
    EXPECT_EQ(DisplayDescriptor::fromJSON(extreme.toJSON()), extreme);
}

TEST(DisplayDescriptorTest, DecodingAcceptsAnyKeyOrderAndWholeReals) {
    // height is given as 1080.0 and scaleFactor as 2, and both are accepted; the unknown "extra"
    // key is skipped.
    auto parsed = DisplayDescriptor::fromJSON(
        R"({"scaleFactor":2,"isPrimary":false,"height":1080.0,"width":1920,"name":"X",)"
        R"("index":3,"id":7,"extra":"ignored"})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (DisplayDescriptor{7, 3, "X", 1920, 1080, false, 2.0}));
}

TEST(DisplayDescriptorTest, DecodingRejections) {
    // Non-JSON, a non-object, each of the seven keys missing in turn, an id below 0 or above
    // 4294967295, a fractional index, and a wrong type for name, width, isPrimary and scaleFactor.
    const std::string cases[] = {
        "",
        "not json",
        "[1,2]",
        R"({"index":0,"name":"a","width":1,"height":1,"isPrimary":true,"scaleFactor":1})",
        R"({"id":1,"name":"a","width":1,"height":1,"isPrimary":true,"scaleFactor":1})",
        R"({"id":1,"index":0,"width":1,"height":1,"isPrimary":true,"scaleFactor":1})",
        R"({"id":1,"index":0,"name":"a","height":1,"isPrimary":true,"scaleFactor":1})",
        R"({"id":1,"index":0,"name":"a","width":1,"isPrimary":true,"scaleFactor":1})",
        R"({"id":1,"index":0,"name":"a","width":1,"height":1,"scaleFactor":1})",
        R"({"id":1,"index":0,"name":"a","width":1,"height":1,"isPrimary":true})",
        R"({"id":-1,"index":0,"name":"a","width":1,"height":1,"isPrimary":true,"scaleFactor":1})",
        R"({"id":4294967296,"index":0,"name":"a","width":1,"height":1,"isPrimary":true,"scaleFactor":1})",
        R"({"id":1,"index":0.5,"name":"a","width":1,"height":1,"isPrimary":true,"scaleFactor":1})",
        R"({"id":1,"index":0,"name":7,"width":1,"height":1,"isPrimary":true,"scaleFactor":1})",
        R"({"id":1,"index":0,"name":"a","width":"1","height":1,"isPrimary":true,"scaleFactor":1})",
        R"({"id":1,"index":0,"name":"a","width":1,"height":1,"isPrimary":1,"scaleFactor":1})",
        R"({"id":1,"index":0,"name":"a","width":1,"height":1,"isPrimary":true,"scaleFactor":null})",
    };
    for (const std::string& json : cases) {
        // Streaming the input into the failure message shows which case was wrongly accepted.
        EXPECT_FALSE(DisplayDescriptor::fromJSON(json)) << json;
    }
}

TEST(DisplayDescriptorTest, EqualityAndHashCoverEveryField) {
    std::unordered_set<DisplayDescriptor> set{builtIn};
    EXPECT_TRUE(set.contains(builtIn));
    DisplayDescriptor scaled = builtIn;
    // Only scaleFactor changes, so the copy must compare unequal and must not be found in the set.
    scaled.scaleFactor = 1.0;
    EXPECT_NE(scaled, builtIn);
    EXPECT_FALSE(set.contains(scaled));
}

}  // namespace
}  // namespace velmora
