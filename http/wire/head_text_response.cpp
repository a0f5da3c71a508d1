// readResponseHead, in a file of its own, with the upstream side's own parser
// (see head_text_request.cpp for why).
#include "http/wire/head_text.hpp"

#include "common/header_fields.hpp"
#include "http/wire/upstream_response.hpp"

namespace pellix {

std::optional<headText> readResponseHead(std::string_view bytes) {
    parsedFields fields;
    upstreamResponseParser parser(fields);
    parser.header_limit(static_cast<std::uint32_t>(bytes.size() + 1));
    parser.answersHead(true);  // the head alone: what follows it is no body of its
    errorCode ec;
    parser.put(net::buffer(bytes.data(), bytes.size()), ec);
    if (!parser.is_header_done()) {
        return std::nullopt;
    }
    headText head;
    head.Status = parser.status();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto field = fields[i];
        appendFieldLine(head.FieldLines, field.Name, field.Value);
    }
    return head;
}

}  // namespace pellix
