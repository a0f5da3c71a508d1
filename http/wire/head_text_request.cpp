// readRequestHead, in a file of its own: it reads with the connection's own
// request parser, so that the parser's code this file makes (Beast's parse of
// the fields, with the parser's field callback inlined) is the same as the
// serving path's, whichever copy the linker keeps.
#include "http/wire/head_text.hpp"

#include "http/wire/request_parser.hpp"

namespace pellix {

std::optional<headText> readRequestHead(std::string_view bytes) {
    incomingRequest request;
    headText head;
    requestParser parser(request);
    parser.keepReceived(&head.Target, &head.FieldLines);
    parser.header_limit(static_cast<std::uint32_t>(bytes.size() + 1));
    errorCode ec;
    parser.put(net::buffer(bytes.data(), bytes.size()), ec);  // a whole head is taken in one put
    if (!parser.is_header_done()) {
        return std::nullopt;
    }
    head.Method = std::move(request.Method);
    head.Major = request.ProtoMajor;
    head.Minor = request.ProtoMinor;
    return head;
}

}  // namespace pellix
