#include "http/wire/request_parser.hpp"

#include "http/wire/field_names.hpp"
#include "http/wire/request_target.hpp"

namespace pellix {

void requestParser::on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                                    errorCode&) {
    request_.Method = method;
    request_.ProtoMajor = version / 10;
    request_.ProtoMinor = version % 10;
    if (target_) {
        target_->assign(target.data(), target.size());
    }
    targetValid_ = parseTarget(request_.Method, target, request_);
}

void requestParser::on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                                  errorCode&) {
    if (fieldLines_) {
        appendFieldLine(*fieldLines_, std::string_view(nameText.data(), nameText.size()),
                        std::string_view(value.data(), value.size()));
    }
    if (name == http::field::host) {
        if (hostFields_++ == 0 && request_.Host.empty()) {
            request_.Host.assign(value.data(), value.size());  // into the room the request keeps
        }
    } else if (name == http::field::transfer_encoding) {
        noteTransferEncoding(value);
    } else if (std::string_view known = canonicalFieldName(name); !known.empty()) {
        request_.Header.addCanonical(known, value);
    } else {
        request_.Header.add(nameText, value);
    }
}

void requestParser::on_header_impl(errorCode& ec) {
    if (auto coding = bodyCoding()) {
        if (*coding != transferCoding::chunked) {
            refusedStatus_ = *coding == transferCoding::unsupported ? 501 : 400;
            ec = http::error::bad_transfer_encoding;
            return;
        }
        if (request_.ProtoMajor == 1 && request_.ProtoMinor == 0) {
            // HTTP/1.0 has no transfer codings: a peer that reads the request
            // as HTTP/1.0 sees no body and takes the chunks for the next
            // request. Its framing is faulty, and it is refused (as Beast 1.92
            // and later refuse it themselves).
            refusedStatus_ = 400;
            ec = http::error::bad_transfer_encoding;
            return;
        }
    }
    if (chunked()) {
        request_.Header.erase("Content-Length");
    }
}

}  // namespace pellix
