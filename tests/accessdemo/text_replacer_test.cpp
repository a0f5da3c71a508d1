#include "accessdemo/text_replacer.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace pellix {
namespace {

TEST(replaceAll, replacesInOneLeftToRightPass) {
    struct Case {
        std::string_view text = {};
        std::vector<replacement> pairs = {};
        std::string_view want = {};
    };
    const Case cases[] = {
        {.text = "", .pairs = {{"{{A}}", "x"}}, .want = ""},
        {.text = "<{{A}}|{{B}}|{{A}}>", .pairs = {{"{{A}}", "1"}, {"{{B}}", "22"}}, .want = "<1|22|1>"},
        // Inserted text is never scanned again.
        {.text = "{{A}}{{B}}", .pairs = {{"{{A}}", "{{B}}"}, {"{{B}}", "b"}}, .want = "{{B}}b"},
        // Where two begin at one place the earlier pair wins.
        {.text = "abab", .pairs = {{"ab", "1"}, {"a", "2"}}, .want = "11"},
        {.text = "abab", .pairs = {{"a", "2"}, {"ab", "1"}}, .want = "2b2b"},
        // Scanning resumes after the match, so matches never overlap.
        {.text = "aaa", .pairs = {{"aa", "x"}}, .want = "xa"},
        {.text = "{{A} {{ {{A", .pairs = {{"{{A}}", "x"}}, .want = "{{A} {{ {{A"},
        {.text = "{{{A}}}", .pairs = {{"{{A}}", "x"}}, .want = "{x}"},
        {.text = "{{A}}", .pairs = {{"{{A}}", ""}}, .want = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
        EXPECT_EQ(replaceAll(c.text, c.pairs), c.want);
    }
}

}  // namespace
}  // namespace pellix
