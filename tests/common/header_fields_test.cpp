#include "common/header_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pellix {
namespace {

std::vector<std::pair<std::string, std::string>> all(const headerFields& fields) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto f : fields) {
        out.emplace_back(f.Name, f.Value);
    }
    return out;
}

TEST(headerFields, keepsCanonicalNamesAndOrderAcrossGrowthEraseAndClear) {
    headerFields h;
    h.add("x-forwarded-FOR", "1.2.3.4");
    h.add("accept", "text/html");
    h.add("ACCEPT", "*/*");
    for (int i = 0; i < 40; ++i) {  // grows the text several times
        h.add("x-pad-" + std::to_string(i), std::string(30, 'v'));
    }
    EXPECT_EQ(h.size(), 43u);
    EXPECT_EQ(h.get("Accept"), "text/html");  // the first value of a repeated name
    EXPECT_EQ(h.get("X-Pad-39"), std::string(30, 'v'));
    EXPECT_EQ(h.get("missing"), "");

    for (int i = 0; i < 40; ++i) {
        h.erase("X-PAD-" + std::to_string(i));
    }
    EXPECT_EQ(all(h), (std::vector<std::pair<std::string, std::string>>{
                          {"X-Forwarded-For", "1.2.3.4"}, {"Accept", "text/html"}, {"Accept", "*/*"}}));

    // A value taken from the fields themselves stays intact while they grow.
    h.set("Accept", h.get("x-forwarded-for"));
    for (int i = 0; i < 200; ++i) {
        h.add("X-Copy", h.get("Accept"));
    }
    EXPECT_EQ(h.get("Accept"), "1.2.3.4");
    for (auto f : h) {
        if (f.Name == "X-Copy") {
            ASSERT_EQ(f.Value, "1.2.3.4");
        }
    }

    h.clear();
    EXPECT_TRUE(h.empty());
    h.add("content-type", "text/plain");
    EXPECT_EQ(all(h), (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"}}));
}

}  // namespace
}  // namespace pellix
