/*
 * Runs escapeHTML over a table of inputs and compares each whole result, which pins the replaced
 * characters and also the bytes that must pass through untouched, an invalid UTF-8 byte among
 * them.
 */
#include "accessdemo/escape_html.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace pellix {
namespace {

TEST(escapeHTML, replacesTheFiveCharactersOnly) {
    struct Case {
        std::string_view text = {};
        std::string_view want = {};
    };
    // Both quote characters are expected as numeric references, &#34; and &#39;, so a change to a
    // named form such as &quot; fails here.
    const Case cases[] = {
        {.text = "", .want = ""},
        {.text = "&'<>\"", .want = "&amp;&#39;&lt;&gt;&#34;"},
        {.text = "<a href=\"x\">", .want = "&lt;a href=&#34;x&#34;&gt;"},
        {.text = "&amp;", .want = "&amp;amp;"},  // one pass: an entity is escaped again
        {.text = "plain /=`{}%;", .want = "plain /=`{}%;"},
        {.text = "\u00e9\u2028\xff", .want = "\u00e9\u2028\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
        EXPECT_EQ(escapeHTML(c.text), c.want);
    }
}

}  // namespace
}  // namespace pellix
