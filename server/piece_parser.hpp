#pragma once
#include <algorithm>
#include <cstring>

#include "server/net.hpp"

namespace pellix {

// A Beast parser that stores no header and hands the body over piece by piece:
// each piece goes into the buffer last given to bodyTarget(), and the parse stops
// with need_buffer when that is full. Subclasses take the start line and fields
// as they are parsed.
template <bool isRequest>
class pieceParser : public http::basic_parser<isRequest> {
public:
    // Where the next body bytes go; room() then tells what is left of it.
    void bodyTarget(char* data, std::size_t size) {
        out_ = data;
        room_ = size;
    }
    std::size_t room() const { return room_; }

protected:
    // (Beast's own string_view type in these signatures: it converts to
    // std::string_view.)
    void on_body_init_impl(const boost::optional<std::uint64_t>&, errorCode&) override {}
    std::size_t on_body_impl(beast::string_view body, errorCode& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, errorCode&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, errorCode& ec) override {
        return take(body, ec);
    }
    void on_finish_impl(errorCode&) override {}

private:
    // Takes what fits; the parser keeps the rest for the next buffer.
    std::size_t take(beast::string_view body, errorCode& ec) {
        std::size_t n = std::min(body.size(), room_);
        if (n > 0) {
            std::memcpy(out_, body.data(), n);
            out_ += n;
            room_ -= n;
        }
        if (n < body.size()) {
            ec = http::error::need_buffer;
        }
        return n;
    }

    char* out_ = nullptr;
    std::size_t room_ = 0;
};

}  // namespace pellix
