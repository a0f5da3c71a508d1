// Request heads and bodies as a client connection reads them: the message (see
// readScript) arrives in scripted reads, each head is parsed whole, its body read
// through bodyTarget into a small buffer, and on a kept-alive connection the next
// request follows from the same buffer. The request line's method and target, any
// bytes between its first and last space, also go to parseTarget directly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "common/incoming_request.hpp"
#include "fuzz/scripted_reads.hpp"
#include "http/wire/request_parser.hpp"
#include "http/wire/request_target.hpp"

namespace {

using namespace pellix;

// Neither Host nor the body's framing lands in the Header, nor Content-Length
// beside a chunked body.
bool headerKeptApart(const incomingRequest& request, bool chunked) {
    for (headerFieldView field : request.Header) {
        if (field.Name == "Host" || field.Name == "Transfer-Encoding" ||
            (chunked && field.Name == "Content-Length")) {
            return false;
        }
    }
    return true;
}

// Reads the body to its end; false when the bytes taken disagree with its length.
bool readBody(scriptedReads& in, requestParser& parser, std::size_t room) {
    std::vector<char> buf(room);
    auto length = parser.content_length();
    std::uint64_t got = 0;
    while (!parser.is_done()) {
        parser.bodyTarget(buf.data(), buf.size());
        errorCode ec = parseFromScript(in, parser, false);
        got += buf.size() - parser.room();
        if (ec && ec != http::error::need_buffer) {
            return true;
        }
    }
    return !length || got == *length;
}

// Every request of the connection, until one fails, ends it, or the reads run out.
void readRequests(const readScript& script) {
    scriptedReads in(script);
    incomingRequest request;
    std::optional<requestParser> parser;
    for (;;) {
        request.clear();
        parser.emplace(request);
        parser->header_limit(1 << 20);  // the limits the client connection sets
        parser->body_limit(boost::none);
        if (parseFromScript(in, *parser, true)) {
            return;
        }
        if (!headerKeptApart(request, parser->chunked())) {
            std::abort();
        }
        if (parser->hostFields() > 1 || !parser->targetValid()) {
            return;  // refused before any handler sees it
        }
        if (!readBody(in, *parser, script.BodyRoom)) {
            std::abort();
        }
        if (!parser->is_done() || !parser->keep_alive()) {
            return;
        }
    }
}

// A target taken in origin form comes out as a request URI that reads back as the
// same path and query: the one the proxy sends on.
void parsesTarget(std::string_view message) {
    std::string_view line = message.substr(0, message.find_first_of("\r\n"));
    auto first = line.find(' ');
    if (first == std::string_view::npos) {
        return;
    }
    auto last = line.rfind(' ');
    std::string_view method = line.substr(0, first);
    std::string_view target = last == first ? line.substr(first + 1) : line.substr(first + 1, last - first - 1);
    incomingRequest r;
    if (!parseTarget(method, target, r) || !target.starts_with('/')) {
        return;
    }
    incomingRequest again;
    if (!parseTarget(method, r.requestURI(), again) || again.Path != r.Path || again.HasQuery != r.HasQuery ||
        again.RawQuery != r.RawQuery || again.requestURI() != r.requestURI()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    readScript script = parseReadScript(data, size);
    readRequests(script);
    parsesTarget(script.Message);
    return 0;
}
