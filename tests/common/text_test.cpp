#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellix {
namespace {

TEST(trimSpace, removesUnicodeWhiteSpaceAtBothEnds) {
    const std::string_view white[] = {
        "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2005", "\u200a",
        "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
    };
    for (std::string_view w : white) {
        SCOPED_TRACE(::testing::PrintToString(std::string(w)));
        std::string text = std::string(w) + std::string(w) + "a" + std::string(w) + "b" + std::string(w);
        EXPECT_EQ(trimSpace(text), std::string("a") + std::string(w) + "b");
    }
}

TEST(trimSpace, keepsEverythingElse) {
    struct Case { std::string_view text = {}; std::string_view trimmed = {}; };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is no white space
        {"\ufeffx", "\ufeffx"},
        {"\u180ex", "\u180ex"},
        {"\x1cx\x1f", "\x1cx\x1f"},
        // Invalid bytes are never white space, not even the byte of U+0085 alone.
        {" \x85x\xa0 ", "\x85x\xa0"},
        {" \xffx\xc2 ", "\xffx\xc2"},
        {"\xe3\x80 x", "\xe3\x80 x"},  // a cut U+3000
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(trimSpace(c.text), c.trimmed);
    }
}

TEST(toLower, mapsEachCharacterToItsSimpleLowerCase) {
    struct Case { std::string_view text = {}; std::string_view lower = {}; };
    const Case cases[] = {
        {"", ""},
        {"Dev.Example.COM:8080", "dev.example.com:8080"},
        {"ÀÉ", "àé"},
        {"ΣΑΣ", "σασ"},    // one character at a time: no final sigma
        {"İ", "i"},        // the simple mapping, without a combining dot
        {"\u212a", "k"},   // Kelvin sign
        {"ẞ", "ß"},
        {"\xff" "A\xc3", "\xff" "a\xc3"},  // invalid bytes copied unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(toLower(c.text), c.lower);
    }
}

}  // namespace
}  // namespace pellix
