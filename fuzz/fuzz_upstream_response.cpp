// Upstream responses as the relay reads them: the message (see readScript; its flag
// makes it the answer to a HEAD request) arrives in scripted reads, interim 1xx
// heads are passed over, the body is read through bodyTarget into a small buffer,
// and only then are the fields copied into a response head, after every read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz/scripted_reads.hpp"
#include "http/wire/response_fields.hpp"
#include "http/wire/upstream_response.hpp"

namespace {

using namespace pellix;

// One line per field, each ending in CR LF and holding no other line break: what
// the client receives has the upstream's fields and nothing more.
bool oneLineEach(const responseFields& head, std::size_t fields) {
    std::string_view lines = head.lines();
    std::size_t count = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == '\r' && i + 1 < lines.size() && lines[i + 1] == '\n') {
            ++count;
            ++i;
        } else if (lines[i] == '\r' || lines[i] == '\n') {
            return false;
        }
    }
    return count == fields && lines.ends_with("\r\n") == (fields > 0);
}

// The whole use of the parser, kept together: the heads, the body, then the
// fields. Aborts when the body's bytes disagree with its length or the copied
// head with the fields.
void relayResponse(scriptedReads& in, bool headRequest, std::size_t room) {
    parsedFields fields;
    std::optional<upstreamResponseParser> parser;
    for (;;) {
        parser.emplace(fields);
        parser->header_limit(1 << 20);  // the limits the relay sets
        parser->body_limit(boost::none);
        parser->answersHead(headRequest);
        if (parseFromScript(in, *parser, true)) {
            return;
        }
        unsigned status = parser->status();
        if (status < 100 || status >= 200 || status == 101) {
            break;
        }
    }
    bool noBody = parser->noBody();
    auto length = parser->content_length();
    std::vector<char> buf(room);
    std::uint64_t got = 0;
    if (!noBody) {
        parser->bodyTarget(buf.data(), buf.size());
        takeBuffered(*parser, in);
        got += buf.size() - parser->room();
    }
    bool complete = true;
    while (!parser->is_done()) {
        parser->bodyTarget(buf.data(), buf.size());
        errorCode ec = parseFromScript(in, *parser, false);
        if (!ec) {
            takeBuffered(*parser, in);
        }
        got += buf.size() - parser->room();
        if (ec && ec != http::error::need_buffer) {
            complete = false;
            break;
        }
    }
    if (complete && !noBody && length && got != *length) {
        std::abort();
    }
    responseFields head;
    head.addCanonical(parser->fields());
    if (!oneLineEach(head, parser->fields().size())) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    readScript script = parseReadScript(data, size);
    scriptedReads in(script);
    relayResponse(in, script.Flag, script.BodyRoom);
    return 0;
}
