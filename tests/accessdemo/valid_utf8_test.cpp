/*
 * Feeds toValidUTF8 well-formed and malformed byte strings and compares the full output: valid
 * sequences come back unchanged, and U+FFFD takes the place of the bytes that belong to none.
 */
#include "accessdemo/valid_utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace pellix {
namespace {

TEST(toValidUTF8, replacesEachInvalidByte) {
    struct Case {
        std::string_view text = {};
        std::string_view want = {};
    };
    // The count is per byte, not per sequence: E2 82 before "x" gives two U+FFFD. The literal
    // "\xff" "b" is split because the hex escape would otherwise take the b as another digit.
    const Case cases[] = {
        {.text = "", .want = ""},
        {.text = "plain ascii", .want = "plain ascii"},
        {.text = "\u00e9\u4e2d\U0001F600", .want = "\u00e9\u4e2d\U0001F600"},
        {.text = "a\xff" "b", .want = "a\uFFFD" "b"},
        {.text = "\x80", .want = "\uFFFD"},                          // stray continuation byte
        {.text = "\xe2\x82" "x", .want = "\uFFFD\uFFFD" "x"},        // truncated sequence
        {.text = "\xc0\x80", .want = "\uFFFD\uFFFD"},                // overlong NUL
        {.text = "\xed\xa0\x80", .want = "\uFFFD\uFFFD\uFFFD"},      // encoded surrogate
        {.text = "\xf4\x90\x80\x80", .want = "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {.text = "\xe2\x82\xac", .want = "\u20ac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
        EXPECT_EQ(toValidUTF8(c.text), c.want);
    }
}

}  // namespace
}  // namespace pellix
