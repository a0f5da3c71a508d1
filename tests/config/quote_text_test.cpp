#include "config/quote_text.hpp"

#include <gtest/gtest.h>

namespace pellix {
namespace {

TEST(quoteText, escapesLikeGoQuoting) {
    struct Case { std::string_view text = {}; std::string_view quoted = {}; };
    const Case cases[] = {
        {"", R"("")"},
        {"3000,5173", R"("3000,5173")"},
        {" 9000 ", R"(" 9000 ")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        // Bytes that are not valid UTF-8 each stand alone: a stray byte, a cut
        // sequence, an encoded surrogate, an overlong form.
        {"\xff", R"("\xff")"},
        {"a\xe2\x82", R"("a\xe2\x82")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"\xc0\xaf", R"("\xc0\xaf")"},
        // Printable characters stay as they are, U+FFFD itself among them.
        {"é 日本 😀 \xef\xbf\xbd", "\"é 日本 😀 \xef\xbf\xbd\""},
        // Non-printable characters: C1 control, no-break and other spaces, format,
        // private use, unassigned.
        {"\u0085\u00a0\u2028\u3000", R"("\u0085\u00a0\u2028\u3000")"},
        {"\u200b\ufeff\ue000", R"("\u200b\ufeff\ue000")"},
        {"\U000f0000\U0010ffff", R"("\U000f0000\U0010ffff")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(quoteText(c.text), c.quoted);
    }
}

}  // namespace
}  // namespace pellix
