/*
 * Decides the complete reply to a demo request without any I/O. Methods other than GET and HEAD
 * are turned away before a model is built; the rest run through buildAccessDemoModel and
 * renderAccessDemoHTML. The result also carries what the caller needs for its log record.
 */
#include "accessdemo/access_demo_page.hpp"

#include "accessdemo/access_demo_html.hpp"
#include "accessdemo/access_demo_model.hpp"
#include "accessdemo/access_demo_texts.hpp"
#include "config/read_config.hpp"

namespace pellix {

accessDemoAnswer answerAccessDemo(const incomingRequest& request, const proxyConfig& config) {
    if (request.Method != "GET" && request.Method != "HEAD") {
        return {
            .Status = methodNotAllowedStatus,
            .Fields = {{"Allow", std::string(allowedMethods)}},
            .Body = std::string(methodNotAllowedText) + "\n",
            .Record = accessDemoRecord::methodRejected,
            .RecordHost = normalizeHost(request.Host),
        };
    }
    std::string page = renderAccessDemoHTML(buildAccessDemoModel(request, config));
    // Taken before `page` is moved into Body below. HEAD gets the same length and body as GET
    // here.
    std::string length = std::to_string(page.size());
    return {
        .Status = pageStatus,
        .Fields = {{"Cache-Control", std::string(pageCacheControl)},
                   {"Content-Type", std::string(pageContentType)},
                   {"Content-Length", std::move(length)}},
        .Body = std::move(page),
        .Record = accessDemoRecord::rendered,
        .RecordHost = request.Host,
    };
}

}  // namespace pellix
