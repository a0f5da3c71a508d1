#include "http/wire/request_target.hpp"

#include <array>
#include <string>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace pellix {

namespace {

// Bytes of a path segment that stand for themselves: unreserved, sub-delims, ':'
// and '@' (a '%' escape is left to the full parser).
constexpr std::array<bool, 256> plainPathBytes = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                            "-._~!$&'()*+,;=:@/")) {
        t[c] = true;
    }
    return t;
}();

// The common origin-form target without any escape: its path reads as written and
// needs no decoding. False when the target is anything else.
bool parsePlainOriginForm(std::string_view target, incomingRequest& request) {
    auto question = target.find('?');
    auto path = target.substr(0, question);
    auto plain = [](std::string_view part) {
        for (unsigned char c : part) {
            if (!plainPathBytes[c] && c != '?') {
                return false;
            }
        }
        return true;
    };
    if (!path.starts_with('/') || !plain(path)) {
        return false;
    }
    std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    if (!plain(query)) {
        return false;
    }
    request.EscapedPath = path;
    request.Path = path;
    request.HasQuery = question != std::string_view::npos;
    request.RawQuery = query;
    return true;
}

// Escapes the bytes a path may not hold, keeping "%", which the caller has
// checked starts a valid escape. The runs between escapes are encoded one by one:
// the encoder takes no set of kept bytes that holds "%" (it asserts so).
std::string escapeKeepingEscapes(std::string_view path) {
    constexpr auto keptPathBytes = boost::urls::pchars + '/';
    std::string out;
    for (std::size_t start = 0;;) {
        auto percent = path.find('%', start);
        out += boost::urls::encode(path.substr(start, percent == std::string_view::npos ? percent : percent - start),
                                   keptPathBytes);
        if (percent == std::string_view::npos) {
            return out;
        }
        out += '%';
        start = percent + 1;
    }
}

// An origin-form target the URL parser refuses because of bytes that clients send
// unescaped all the same ("/a|b", "/?q={}", "/日本", "/?q=100%"). Its path must
// still decode; bytes a path may not hold are escaped, escapes kept as received.
// Also the path and query of an absolute-form target, where the path may be
// empty.
bool parseLaxOriginForm(std::string_view target, incomingRequest& request) {
    for (unsigned char c : target) {
        if (c <= ' ' || c == 0x7f) {
            return false;  // the request line's parser lets none through either
        }
    }
    auto question = target.find('?');
    auto path = target.substr(0, question);
    auto escapes = boost::urls::make_pct_string_view(path);
    if (!escapes) {
        return false;
    }
    request.EscapedPath = escapeKeepingEscapes(path);
    request.Path = escapes->decode();
    request.HasQuery = question != std::string_view::npos;
    request.RawQuery = request.HasQuery ? target.substr(question + 1) : std::string_view{};
    return true;
}

// An absolute-form target the URL parser refuses for the same bytes in its path
// or query ("http://h/a|b"): its scheme and authority must parse as they are,
// and its path and query are taken as an origin-form target's would be.
bool parseLaxAbsoluteForm(std::string_view target, incomingRequest& request) {
    auto authority = target.find("://");
    if (authority == std::string_view::npos) {
        return false;
    }
    auto pathStart = target.find_first_of("/?", authority + 3);
    auto url = boost::urls::parse_absolute_uri(target.substr(0, pathStart));
    if (!url || !url->has_authority() ||
        !parseLaxOriginForm(pathStart == std::string_view::npos ? std::string_view{} : target.substr(pathStart),
                            request)) {
        return false;
    }
    request.Host = url->encoded_host_and_port();
    return true;
}

}  // namespace

// An origin-form target is a path even when it starts with "//"; an absolute-form
// one names the host, which then wins over the Host field.
bool parseTarget(std::string_view method, std::string_view target, incomingRequest& request) {
    if (parsePlainOriginForm(target, request)) {
        return true;
    }
    if (method == "CONNECT" && !target.starts_with('/')) {
        request.Host = std::string(target);  // authority form names the host only
        return !target.empty();
    }
    if (target == "*") {
        request.EscapedPath.assign(1, '*');
        request.Path.assign(1, '*');
        return true;
    }
    auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target) : boost::urls::parse_absolute_uri(target);
    if (!url) {
        return target.starts_with('/') ? parseLaxOriginForm(target, request) : parseLaxAbsoluteForm(target, request);
    }
    request.EscapedPath = url->encoded_path();
    request.Path = url->path();
    request.HasQuery = url->has_query();
    request.RawQuery = url->encoded_query();
    if (url->has_authority()) {
        request.Host = url->encoded_host_and_port();
    }
    return true;
}

}  // namespace pellix
