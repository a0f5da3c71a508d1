#pragma once
#include <string>
#include <string_view>

#include "common/incoming_request.hpp"
#include "http/wire/piece_parser.hpp"

namespace pellix {

// Parses a request head straight into an incoming request (no header container of
// its own); the body then comes piece by piece. Host is held apart, and the body's
// framing fields are the server's business, so neither lands in the Header: the
// first Host field becomes the request's Host unless its target named one.
//
// A Transfer-Encoding the server does not frame exactly as the parser does fails
// the head (Beast alone would ignore a list that does not end in chunked and read
// the body as the next request): refusedStatus() then says how to answer.
class requestParser : public pieceParser<true> {
public:
    explicit requestParser(incomingRequest& request) : request_(request) {}

    bool targetValid() const { return targetValid_; }
    int hostFields() const { return hostFields_; }
    // 400 or 501 when the head failed on its Transfer-Encoding (any in an
    // HTTP/1.0 request), else 0.
    unsigned refusedStatus() const { return refusedStatus_; }
    // Keeps the request target in `target` and appends every field line to
    // `fieldLines`, both as received ("Name: value" CR LF, the name as the
    // client wrote it; Host and the framing fields included). For reading a
    // recorded head back (readRequestHead); a connection never asks for it.
    void keepReceived(std::string* target, std::string* fieldLines) {
        target_ = target;
        fieldLines_ = fieldLines;
    }

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                         errorCode&) override;
    void on_response_impl(int, beast::string_view, int, errorCode&) override {}
    void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value, errorCode&) override;
    void on_header_impl(errorCode&) override;

    incomingRequest& request_;
    bool targetValid_ = false;
    int hostFields_ = 0;
    unsigned refusedStatus_ = 0;
    std::string* target_ = nullptr;
    std::string* fieldLines_ = nullptr;
};

}  // namespace pellix
