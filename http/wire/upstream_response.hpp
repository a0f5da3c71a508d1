#pragma once
#include "http/wire/parsed_fields.hpp"
#include "http/wire/piece_parser.hpp"

namespace pellix {

// Parses an upstream response: the status and header fields, then the body into
// a caller's buffer piece by piece. Each field is copied into `fields` (cleared
// first) as it is parsed, so it outlives the read buffer it came from.
class upstreamResponseParser : public pieceParser<false> {
public:
    explicit upstreamResponseParser(parsedFields& fields) : fields_(fields) { fields_.clear(); }

    unsigned status() const { return status_; }
    const parsedFields& fields() const { return fields_; }
    // The answer to a HEAD request: a head only, whatever its fields say.
    void answersHead(bool head) {
        headAnswer_ = head;
        skip(head);
    }
    // Once the head is parsed: no body follows it (HEAD, 1xx, 204, 304).
    bool noBody() const { return headAnswer_ || status_ / 100 == 1 || status_ == 204 || status_ == 304; }

private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, errorCode&) override {}
    void on_response_impl(int code, beast::string_view, int, errorCode&) override {
        status_ = static_cast<unsigned>(code);
    }
    void on_field_impl(http::field id, beast::string_view name, beast::string_view value, errorCode&) override {
        if (id == http::field::transfer_encoding) {
            noteTransferEncoding(value);
        }
        fields_.add(id, name, value);
    }
    // A body framed by anything but chunked alone is refused: Beast would read a
    // list that does not end in chunked by its Content-Length (or to the close),
    // and the rest of it would be taken for the next response on the connection.
    // Another coding under chunked would reach the client undone and unnamed.
    void on_header_impl(errorCode& ec) override {
        auto coding = bodyCoding();
        if (coding && *coding != transferCoding::chunked && !noBody()) {
            ec = http::error::bad_transfer_encoding;
        }
    }

    parsedFields& fields_;
    unsigned status_ = 0;
    bool headAnswer_ = false;
};

// Parses what `buffer` already holds into the room left in the parser's body
// piece, without reading: Beast stops after each chunk, and chunks that came
// together should leave together. An error is left for the next parse to report.
template <class Buffer>
void takeBuffered(upstreamResponseParser& parser, Buffer& buffer) {
    while (!parser.is_done() && parser.room() > 0 && buffer.size() > 0) {
        errorCode ec;
        auto used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec || used == 0) {
            return;
        }
    }
}

}  // namespace pellix
