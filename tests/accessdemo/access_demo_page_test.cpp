/*
 * Runs answerAccessDemo on a request that carries an email header, first with the methods it
 * serves and then with some it refuses. A served method gives 200 and the rendered page, a refused
 * one 405 and a short text. The two outcomes also differ in Record and in the form of RecordHost.
 */
#include "accessdemo/access_demo_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "accessdemo/access_demo_html.hpp"
#include "accessdemo/access_demo_model.hpp"

namespace pellix {
namespace {

// The host has capitals and a port so that its received form and its normal form can be told apart
// in RecordHost.
incomingRequest demoRequest(std::string method) {
    incomingRequest request;
    request.Method = std::move(method);
    request.Host = "TEST.Dev.Example:8443";
    request.Header.add("Cf-Access-Authenticated-User-Email", "a@x.example");
    return request;
}

proxyConfig demoConfig() {
    proxyConfig config;
    config.DomainSuffix = "dev.example";
    return config;
}

// HEAD gets the same body and length as GET here, so leaving the body off the wire is not done at
// this level.
TEST(answerAccessDemo, servesThePageToGetAndHead) {
    for (std::string_view method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        const incomingRequest request = demoRequest(std::string(method));
        const accessDemoAnswer got = answerAccessDemo(request, demoConfig());
        const std::string page = renderAccessDemoHTML(buildAccessDemoModel(request, demoConfig()));
        EXPECT_EQ(got.Status, 200);
        // Ends the test before the indexing below could run past the end.
        ASSERT_EQ(got.Fields.size(), 3u);
        EXPECT_EQ(got.Fields[0].Name, "Cache-Control");
        EXPECT_EQ(got.Fields[0].Value, "no-store");
        EXPECT_EQ(got.Fields[1].Name, "Content-Type");
        EXPECT_EQ(got.Fields[1].Value, "text/html; charset=utf-8");
        EXPECT_EQ(got.Fields[2].Name, "Content-Length");
        EXPECT_EQ(got.Fields[2].Value, std::to_string(page.size()));
        EXPECT_EQ(got.Body, page);
        EXPECT_NE(got.Body.find("<strong>test.dev.example</strong>"), std::string::npos);
        EXPECT_EQ(got.Record, accessDemoRecord::rendered);
        EXPECT_EQ(got.RecordHost, "TEST.Dev.Example:8443");  // as received
    }
}

TEST(answerAccessDemo, rejectsEveryOtherMethod) {
    // Methods are compared by case, so "get" and "Head" are refused just like the empty one.
    for (std::string_view method : {"POST", "PUT", "OPTIONS", "DELETE", "get", "Head", ""}) {
        SCOPED_TRACE(method);
        const accessDemoAnswer got = answerAccessDemo(demoRequest(std::string(method)), demoConfig());
        EXPECT_EQ(got.Status, 405);
        ASSERT_EQ(got.Fields.size(), 1u);
        EXPECT_EQ(got.Fields[0].Name, "Allow");
        EXPECT_EQ(got.Fields[0].Value, "GET, HEAD");
        EXPECT_EQ(got.Body, "method not allowed\n");
        EXPECT_EQ(got.Record, accessDemoRecord::methodRejected);
        EXPECT_EQ(got.RecordHost, "test.dev.example");  // normal form
    }
}

}  // namespace
}  // namespace pellix
