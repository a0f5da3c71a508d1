#pragma once
#include <string>
#include <type_traits>

#include "http/loop/draining_read.hpp"
#include "http/loop/net.hpp"
#include "http/wire/read_room.hpp"

namespace pellix {

// parseFrom's step between two reads, for any buffer with data() and consume()
// (a beast::flat_buffer; the fuzz targets' scripted reads): puts what `buffer`
// holds into the parser, again while `wholeHead` is wanted and the parser stopped
// short of the head's end without an error. With `rawHead`, the head's bytes as
// received go there too: the parser takes a whole head in one put, and stops
// at its end. True when the read ends here, with
// `ec` what it ends with (no error: the head is in, or without `wholeHead`, the
// parser took what it could); false when the parser needs more bytes than
// `buffer` holds. Never reads. `ec` is set as Beast's put sets it, not returned:
// so parseFrom runs as many instructions per request as with the step written in
// place (callgrind, kept-alive requests), which a returned optional did not.
template <bool isRequest, class Buffer>
bool parseBuffered(Buffer& buffer, http::basic_parser<isRequest>& parser, bool wholeHead, errorCode& ec,
                   std::string* rawHead = nullptr) {
    for (;;) {
        std::size_t used = parser.put(buffer.data(), ec);
        if constexpr (std::is_convertible_v<decltype(buffer.data()), net::const_buffer>) {
            if (rawHead && parser.is_header_done()) {
                net::const_buffer head = buffer.data();
                rawHead->clear();  // then appended: the shorter path of a string's copy
                rawHead->append(static_cast<const char*>(head.data()), used);
                rawHead = nullptr;
            }
        }
        buffer.consume(used);
        if (ec != http::error::need_more) {
            if (ec || !wholeHead || parser.is_header_done()) {
                return true;
            }
            continue;
        }
        return false;
    }
}

// What parseFrom ends with when the stream ends while the parser needs more:
// end_of_stream when no byte of the message came, else what the parser makes of
// the close (it ends a body delimited by the close, or fails).
template <bool isRequest>
errorCode parseAtEnd(http::basic_parser<isRequest>& parser) {
    if (!parser.got_some()) {
        return http::error::end_of_stream;
    }
    errorCode eofErr;
    parser.put_eof(eofErr);
    return eofErr;
}

// Reads a message through a Beast parser in the steps of http::async_read_header
// (`wholeHead`) or http::async_read_some: parse what `buffer` holds, and read once
// more from `socket` whenever the parser needs more. The same steps and errors,
// without Beast's layers of composed operations, which on a small exchange cost
// more than the read itself (bench/compare.sh, requests per proxy CPU-second).
template <bool isRequest>
task<errorCode> parseFrom(tcpSocket& socket, beast::flat_buffer& buffer,
                                    http::basic_parser<isRequest>& parser, bool wholeHead,
                                    std::string* rawHead = nullptr) {
    for (bool mayParse = buffer.size() > 0;; mayParse = true) {
        if (mayParse) {
            errorCode ec;
            if (parseBuffered(buffer, parser, wholeHead, ec, rawHead)) {
                co_return ec;
            }
        }
        auto [ec, n] = co_await socket.async_read_some(draining(socket, buffer.prepare(readRoom(buffer))));
        buffer.commit(n);
        if (ec == net::error::eof) {
            co_return parseAtEnd(parser);
        }
        if (ec) {
            co_return ec;
        }
    }
}

}  // namespace pellix
