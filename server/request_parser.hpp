#pragma once
#include <string>
#include <string_view>

#include "common/incoming_request.hpp"
#include "server/piece_parser.hpp"

namespace pellix {

// Parses a request head straight into an incoming request (no header container of
// its own); the body then comes piece by piece. Host is held apart, and the body's
// framing fields are the server's business, so neither lands in the Header.
class requestParser : public pieceParser<true> {
public:
    explicit requestParser(incomingRequest& request) : request_(request) {}

    bool targetValid() const { return targetValid_; }
    int hostFields() const { return hostFields_; }
    std::string_view hostField() const { return hostField_; }

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                         errorCode&) override;
    void on_response_impl(int, beast::string_view, int, errorCode&) override {}
    void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value, errorCode&) override;
    void on_header_impl(errorCode&) override;

    incomingRequest& request_;
    bool targetValid_ = false;
    int hostFields_ = 0;
    std::string hostField_;
};

// Fills the target's parts of `r`; false when it is not a valid request target.
bool parseTarget(std::string_view method, std::string_view target, incomingRequest& r);

}  // namespace pellix
