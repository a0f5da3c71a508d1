#pragma once
#include <vector>

#include "server/piece_parser.hpp"
#include "server/response_fields.hpp"

namespace pellix {

// Parses an upstream response: the status and header fields, then the body into
// a caller's buffer piece by piece. The fields are not stored: `fields` gets a
// view of each as it was received, into the connection's read buffer, valid until
// the next read from the connection.
class upstreamResponseParser : public pieceParser<false> {
public:
    explicit upstreamResponseParser(std::vector<parsedField>& fields) : fields_(fields) { fields_.clear(); }

    unsigned status() const { return status_; }
    const std::vector<parsedField>& fields() const { return fields_; }

private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, errorCode&) override {}
    void on_response_impl(int code, beast::string_view, int, errorCode&) override {
        status_ = static_cast<unsigned>(code);
    }
    void on_field_impl(http::field id, beast::string_view name, beast::string_view value, errorCode&) override {
        fields_.push_back({id, name, value});
    }
    void on_header_impl(errorCode&) override {}

    std::vector<parsedField>& fields_;
    unsigned status_ = 0;
};

}  // namespace pellix
