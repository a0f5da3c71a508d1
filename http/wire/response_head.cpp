#include "http/wire/response_head.hpp"

#include <vector>

#include "common/header_fields.hpp"

namespace pellix {
namespace {

// "HTTP/1.1 <code> <reason>" CR LF: the standard reason phrase of a known code,
// "status code <code>" for any other. (Beast's table lacks 103, an interim code
// this proxy passes on.)
std::string statusLine(unsigned status) {
    std::string line = "HTTP/1.1 " + std::to_string(status) + ' ';
    if (status == 103) {
        line += "Early Hints";
    } else if (auto known = http::int_to_status(status); known != http::status::unknown) {
        line += http::obsolete_reason(known);
    } else {
        line += "status code " + std::to_string(status);
    }
    return line + "\r\n";
}

// The status lines of the codes below 600, made once during static initialisation
// and only read afterwards.
const std::vector<std::string> statusLines = [] {
    std::vector<std::string> lines(600);
    for (unsigned status = 0; status < lines.size(); ++status) {
        lines[status] = statusLine(status);
    }
    return lines;
}();

bodyDelimiter delimiterFor(const responseFraming& framing, int requestMinor) {
    if (framing.noBody) {
        return bodyDelimiter::none;
    }
    if (framing.lengthKnown) {
        return bodyDelimiter::contentLength;
    }
    return requestMinor >= 1 ? bodyDelimiter::chunked : bodyDelimiter::close;
}

}  // namespace

void formatInterimHead(std::string& out, unsigned status, const responseFields& fields) {
    out.clear();
    out += status < statusLines.size() ? statusLines[status] : statusLine(status);
    out += fields.lines();
    out += "\r\n";
}

responseHeadShape formatResponseHead(std::string& out, const responseHeadInput& in) {
    const responseFields& fields = *in.fields;
    responseHeadShape shape{delimiterFor(in.framing, in.requestMinor), in.keepAlive};
    if (shape.body == bodyDelimiter::close) {
        shape.keepAlive = false;
    }
    out.clear();
    out.reserve(fields.lines().size() + 160);
    if (in.status < statusLines.size()) {
        out += statusLines[in.status];
    } else {
        out += statusLine(in.status);
    }
    out += fields.lines();
    if (shape.body == bodyDelimiter::chunked) {
        out += "Transfer-Encoding: chunked\r\n";
    }
    if (!fields.has(knownField::date)) {
        appendFieldLine(out, "Date", in.date);
    }
    if (auto connection = fields.find(knownField::connection)) {
        if (http::token_list{*connection}.exists("close")) {
            shape.keepAlive = false;  // honoured on this hop as well as passed on
        }
    } else if (!shape.keepAlive && in.requestMinor >= 1) {
        out += "Connection: close\r\n";
    } else if (shape.keepAlive && in.requestMinor == 0) {
        out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return shape;
}

}  // namespace pellix
