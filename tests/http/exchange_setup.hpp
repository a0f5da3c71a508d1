#pragma once
#include <string_view>

#include "http/sides/exchange_state.hpp"
#include "http/sides/parse_read.hpp"
#include "http/wire/limits.hpp"

namespace pellix {

// Readies `state` for the next request the way a client connection does: a
// fresh parser that parses into the exchange's request, the same limits, no
// fields and no close decided yet. The head is then parsed with parseFrom (from a
// socket) or parseHeadOf (from bytes at hand).
inline requestParser& newExchange(exchangeState& state) {
    state.request.clear();
    auto& parser = state.parser.emplace(state.request);
    parser.header_limit(limits::requestHeadLimit);
    parser.body_limit(boost::none);
    state.fields.clear();
    state.closeAfter = false;
    return parser;
}

// A new exchange whose request head is parsed from `bytes`, which hold it whole.
inline errorCode parseHeadOf(exchangeState& state, std::string_view bytes) {
    auto& parser = newExchange(state);
    state.buffer.commit(net::buffer_copy(state.buffer.prepare(bytes.size()), net::buffer(bytes)));
    errorCode ec;
    if (!parseBuffered(state.buffer, parser, true, ec)) {
        ec = http::error::need_more;
    }
    return ec;
}

}  // namespace pellix
