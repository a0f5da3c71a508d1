#pragma once
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/header_fields.hpp"
#include "server/net.hpp"

namespace pellix {

// Parses an upstream response: the status and header fields, then the body into
// a caller's buffer piece by piece. The fields are not stored: `fields` gets a
// view of each as it was received, into the connection's read buffer, valid until
// the next read from the connection.
class upstreamResponseParser : public http::basic_parser<false> {
public:
    explicit upstreamResponseParser(std::vector<headerFieldView>& fields) : fields_(fields) { fields_.clear(); }

    unsigned status() const { return status_; }
    const std::vector<headerFieldView>& fields() const { return fields_; }

    // Where the next body bytes go; room() then tells what is left of it.
    void bodyTarget(char* data, std::size_t size) {
        out_ = data;
        room_ = size;
    }
    std::size_t room() const { return room_; }

private:
    // (Beast's own string_view type: it converts to std::string_view.)
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, errorCode&) override {}
    void on_response_impl(int code, beast::string_view, int, errorCode&) override {
        status_ = static_cast<unsigned>(code);
    }
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, errorCode&) override {
        fields_.push_back({name, value});
    }
    void on_header_impl(errorCode&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, errorCode&) override {}
    std::size_t on_body_impl(beast::string_view body, errorCode& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, errorCode&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, errorCode& ec) override {
        return take(body, ec);
    }
    void on_finish_impl(errorCode&) override {}

    // Takes what fits; the parser keeps the rest for the next buffer.
    std::size_t take(std::string_view body, errorCode& ec) {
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

    std::vector<headerFieldView>& fields_;
    unsigned status_ = 0;
    char* out_ = nullptr;
    std::size_t room_ = 0;
};

}  // namespace pellix
