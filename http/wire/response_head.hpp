#pragma once
#include <string>
#include <string_view>

#include "http/wire/response_fields.hpp"

namespace pellix {

// What a handler knows about the body of the response it starts.
struct responseFraming {
    bool noBody = false;       // none follows, whatever the fields say (HEAD, 1xx, 204, 304)
    bool lengthKnown = false;  // the fields carry its Content-Length
};

// How the body is delimited on the client hop.
enum class bodyDelimiter { none, contentLength, chunked, close };

// Everything a response head depends on.
struct responseHeadInput {
    unsigned status = 200;
    const responseFields* fields = nullptr;  // hold no Transfer-Encoding: the framing is this hop's
    responseFraming framing;
    int requestMinor = 1;   // the answered request was HTTP/1.<requestMinor>
    bool keepAlive = true;  // the connection may take another request after this one
    std::string_view date;  // the Date value, used when the fields have none
};

// What the head written says.
struct responseHeadShape {
    bodyDelimiter body = bodyDelimiter::none;
    bool keepAlive = true;  // the connection stays open after this response
};

// Writes the head into `out` (replacing what it held): the status line with the
// standard reason phrase ("status code <n>" for a code without one), the fields as
// set, then what this hop adds. A body of unknown length is chunked for HTTP/1.1
// ("Transfer-Encoding: chunked") and delimited by the close for HTTP/1.0. Date is
// added unless the fields have one. A Connection field of the handler's is kept,
// and its "close" is honoured; otherwise "Connection: close" is added when an
// HTTP/1.1 connection closes, and "Connection: keep-alive" when an HTTP/1.0 one
// stays open. Pure.
responseHeadShape formatResponseHead(std::string& out, const responseHeadInput& in);

// Writes the head of an interim (1xx) answer into `out` (replacing what it
// held): the status line and the fields as set, nothing added. Pure.
void formatInterimHead(std::string& out, unsigned status, const responseFields& fields);

}  // namespace pellix
