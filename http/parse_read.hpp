#pragma once
#include <boost/beast/core/read_size.hpp>

#include "http/draining_read.hpp"
#include "http/net.hpp"

namespace pellix {

// Reads a message through a Beast parser in the steps of http::async_read_header
// (`wholeHead`) or http::async_read_some: parse what `buffer` holds, and read once
// more from `socket` whenever the parser needs more. The same steps and errors,
// without Beast's layers of composed operations, which on a small exchange cost
// more than the read itself (bench/compare.sh, requests per proxy CPU-second).
template <bool isRequest>
task<errorCode> parseFrom(tcpSocket& socket, beast::flat_buffer& buffer,
                                    http::basic_parser<isRequest>& parser, bool wholeHead) {
    for (bool mayParse = buffer.size() > 0;; mayParse = true) {
        if (mayParse) {
            errorCode ec;
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec != http::error::need_more) {
                if (ec || !wholeHead || parser.is_header_done()) {
                    co_return ec;
                }
                continue;
            }
        }
        auto size = beast::read_size(buffer, 65536);
        if (size == 0) {
            co_return http::error::buffer_overflow;
        }
        auto [ec, n] = co_await socket.async_read_some(draining(socket, buffer.prepare(size)));
        buffer.commit(n);
        if (ec == net::error::eof) {
            if (!parser.got_some()) {
                co_return http::error::end_of_stream;
            }
            errorCode eofErr;
            parser.put_eof(eofErr);  // ends a body delimited by the close, or fails
            co_return eofErr;
        }
        if (ec) {
            co_return ec;
        }
    }
}

}  // namespace pellix
