#pragma once
#include <string>
#include <vector>

#include "common/header_fields.hpp"
#include "common/incoming_request.hpp"
#include "config/proxy_config.hpp"

namespace pellix {

// Which preset the request's log record starts from.
enum class accessDemoRecord {
    rendered,        // "access_demo": the page was answered
    methodRejected,  // "request_rejected", "access demo method rejected"
};

// Everything the demo handler answers, decided before any I/O.
struct accessDemoAnswer {
    int Status = 0;
    std::vector<headerField> Fields;  // each set on the response, replacing earlier values
    // The page, or for methodRejected the text to hand to writeText (which adds the
    // plain-text Content-Type).
    std::string Body;
    accessDemoRecord Record = accessDemoRecord::rendered;
    std::string RecordHost;  // the Host as received, or its normal form when rejected
};

// The answer of the demo host to `request`: GET and HEAD (exact, case-sensitive) get
// the page with Cache-Control, Content-Type and Content-Length; any other method gets
// 405 with Allow "GET, HEAD". Method, request URI and duration of the log record are
// the caller's. Pure.
accessDemoAnswer answerAccessDemo(const incomingRequest& request, const proxyConfig& config);

}  // namespace pellix
