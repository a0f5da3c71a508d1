/*
 * Compares decodeBase64URL with fixed texts, valid and invalid, and then with what encodeBase64URL
 * makes of longer inputs. The table settles which spellings are accepted; the round trip shows
 * that byte values come through unchanged.
 */
#include "accessdemo/base64url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/accessdemo/assertion_builder.hpp"

namespace pellix {
namespace {

TEST(decodeBase64URL, decodesUnpaddedAndPaddedForms) {
    struct Case {
        std::string_view text = {};
        std::string_view bytes = {};
        bool fails = {};
    };
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero bytes of "\0\0\0", where a plain literal would end at the first
    // one and give an empty view. The two characters of "YR" hold 12 bits, 8 for "a" and 4 left
    // over that are ignored, so it decodes like "YQ". A single character left over, as in "YWJjY",
    // fails.
    const Case cases[] = {
        {.text = "", .bytes = ""},
        {.text = "YQ", .bytes = "a"},
        {.text = "YWI", .bytes = "ab"},
        {.text = "YWJj", .bytes = "abc"},
        {.text = "YQ==", .bytes = "a"},
        {.text = "YWI=", .bytes = "ab"},
        {.text = "YQ=", .bytes = "a"},  // padded up to "YQ=="
        {.text = "YR", .bytes = "a"},   // leftover bits need not be zero
        {.text = "YWJ", .bytes = "ab"},
        {.text = "-_8", .bytes = "\xfb\xff"sv},
        {.text = "AAAA", .bytes = "\0\0\0"sv},
        {.text = "+/8", .fails = true},  // the standard alphabet's characters
        {.text = "YW+j", .fails = true},
        {.text = "YW/j", .fails = true},
        {.text = "Y", .fails = true},
        {.text = "YWJjY", .fails = true},
        {.text = "Y===", .fails = true},
        {.text = "====", .fails = true},
        {.text = "=YQ", .fails = true},
        {.text = "Y=Q", .fails = true},
        {.text = "YQ===", .fails = true},
        {.text = "YQ==YQ==", .fails = true},
        {.text = "YQ=a", .fails = true},
        {.text = "YW I", .fails = true},
        {.text = "YWI\n", .fails = true},
        {.text = "YW\xc3\xa9", .fails = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
        auto got = decodeBase64URL(c.text);
        if (c.fails) {
            EXPECT_FALSE(got);
        } else {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got.value(), c.bytes);
        }
    }
}

TEST(decodeBase64URL, roundTripsEveryByteValueAtEveryLengthRemainder) {
    std::string bytes;
    for (int b = 255; b >= 0; --b) {
        bytes.push_back(static_cast<char>(b));
    }
    // The bytes run down from 255, so the value 0 is reached only at length 256. Divided by three,
    // the lengths 250 to 256 leave 1, 2, 0, 1, 2, 0 and 1, which takes in full groups and both
    // short endings.
    for (std::size_t length = 250; length <= bytes.size(); ++length) {
        std::string_view input(bytes.data(), length);
        for (bool padded : {false, true}) {
            SCOPED_TRACE(testing::Message() << "length " << length << (padded ? " padded" : " unpadded"));
            auto got = decodeBase64URL(encodeBase64URL(input, padded));
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got.value(), input);
        }
    }
}

}  // namespace
}  // namespace pellix
