#pragma once
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/version.hpp>

#include "http/wire/beast_http.hpp"
#include "http/wire/tokens.hpp"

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
    // Subclasses hand every Transfer-Encoding value here as they parse it.
    void noteTransferEncoding(std::string_view value) {
        if (transferEncoding_) {
            *transferEncoding_ += ',';
        } else {
            transferEncoding_.emplace();
        }
        transferEncoding_->append(value);
    }
    // What the head's Transfer-Encoding makes of the body; nothing when it had
    // none. Beast alone ignores a list that does not end in chunked, so `chunked`
    // is given only where this reading and the parser's agree: anywhere else the
    // two could disagree on where the body ends.
    std::optional<transferCoding> bodyCoding() const {
        if (!transferEncoding_) {
            return std::nullopt;
        }
        auto coding = classifyTransferEncoding(*transferEncoding_);
        return coding == transferCoding::chunked && !this->chunked() ? transferCoding::unframed : coding;
    }

    // (Beast's own string_view type in these signatures: it converts to
    // std::string_view.)
    void on_body_init_impl(const boost::optional<std::uint64_t>&, errorCode&) override {}
    std::size_t on_body_impl(beast::string_view body, errorCode& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, errorCode&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, errorCode& ec) override {
        return take(body, ec);
    }
    void on_finish_impl(errorCode&) override {}
    // A chunked body's trailer fields are dropped: the body goes on to the next
    // hop framed anew, ending with a last chunk of its own. (Beast 1.90 and later
    // hand them here; earlier ones hand them to on_field_impl after the head,
    // too late to reach anything the head has set off.)
#if BOOST_BEAST_VERSION >= 359
    void on_trailer_field_impl(http::field, beast::string_view, beast::string_view, errorCode&) override {}
#endif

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
    std::optional<std::string> transferEncoding_;  // every value, joined by commas
};

}  // namespace pellix
