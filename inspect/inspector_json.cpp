/*
 * Turns recorded exchanges into three texts: the list of summaries, one exchange in full, and a
 * HAR log. Each is built by appending to a single string that small writers take by reference;
 * nothing is kept between calls, and the current time is an argument rather than read here. A
 * writer puts out its key or value and leaves the comma between members to its caller, which is
 * why an optional member writes its comma first. The list and the single exchange share one
 * summary, while the HAR has its own layout over the same time, text and base64 helpers.
 */
#include "inspect/inspector_json.hpp"

#include <algorithm>
#include <charconv>

#include "common/date_format.hpp"
#include "common/header_fields.hpp"
#include "common/json_string.hpp"

namespace pellix {
namespace {

void text(std::string& out, std::string_view value) { appendJSONString(out, value, true); }

void key(std::string& out, std::string_view name) {
    text(out, name);
    out += ':';
}

template <class Number>
void number(std::string& out, Number n) {
    // The longest 64-bit integer takes 20 characters, so to_chars does not run short here and its
    // error is not looked at. It writes no terminating zero, hence the append by range.
    char room[32];
    auto end = std::to_chars(room, room + sizeof room, n).ptr;
    out.append(room, end);
}

// Milliseconds with up to three decimals, from microseconds.
void millis(std::string& out, std::int64_t micros) {
    // An open exchange's duration is now minus start, which falls below zero when the given
    // instant is earlier than the start, as after the clock was set back.
    if (micros < 0) {
        micros = 0;
    }
    number(out, micros / 1000);
    if (std::int64_t frac = micros % 1000; frac != 0) {
        // The digits keep their leading zeros: 1050 gives 1 and a rest of 50, so "050", trimmed to
        // "05" and written as 1.05. A rest of 0 writes no point, and any other rest has a non-zero
        // digit that ends the loop.
        char digits[4] = {char('0' + frac / 100), char('0' + frac / 10 % 10), char('0' + frac % 10), 0};
        std::string_view d(digits, 3);
        while (d.ends_with('0')) {
            d.remove_suffix(1);
        }
        out += '.';
        out += d;
    }
}

// "2026-12-18T11:17:38.123Z"
std::string instant(std::int64_t unixMicros) {
    // Division truncates toward zero, so a time before 1970 is moved down first to land on the
    // earlier second: -1 gives second -1 and 999 milliseconds. This keeps ms within 0 to 999, as
    // the three digits below need.
    std::int64_t seconds = unixMicros >= 0 ? unixMicros / 1000000 : (unixMicros - 999999) / 1000000;
    auto ms = static_cast<int>((unixMicros - seconds * 1000000) / 1000);
    std::string out;
    appendRFC3339Seconds(out, seconds);
    out += '.';
    out += char('0' + ms / 100);
    out += char('0' + ms / 10 % 10);
    out += char('0' + ms % 10);
    out += 'Z';
    return out;
}

std::string_view kindName(exchangeKind kind) {
    switch (kind) {
        case exchangeKind::tunnel: return "tunnel";
        case exchangeKind::answer: return "answer";
        case exchangeKind::forwarded: break;
    }
    return "forwarded";
}

std::int64_t durationOf(const exchangeView& e, std::int64_t nowMicros) {
    return e.Open ? nowMicros - e.StartMicros : e.DurationMicros;
}

std::string httpVersion(const exchangeView& e) {
    return "HTTP/" + std::to_string(e.ProtoMajor) + "." + std::to_string(e.ProtoMinor);
}

// The members every exchange has in the list, without the braces.
void summary(std::string& out, const exchangeView& e, std::int64_t nowMicros, std::string_view hint) {
    key(out, "id");
    number(out, e.Id);
    out += ",";
    key(out, "kind");
    text(out, kindName(e.Kind));
    if (e.ReplayOf != 0) {
        out += ",";
        key(out, "replayOf");
        number(out, e.ReplayOf);
    }
    out += ",";
    key(out, "start");
    text(out, instant(e.StartMicros));
    out += ",";
    key(out, "client");
    text(out, e.Client);
    out += ",";
    key(out, "method");
    text(out, e.Method);
    out += ",";
    key(out, "host");
    text(out, e.Host);
    out += ",";
    key(out, "port");
    number(out, e.Port);
    out += ",";
    key(out, "target");
    text(out, e.Target);
    out += ",";
    key(out, "status");
    number(out, e.Status);
    out += ",";
    key(out, "durationMs");
    millis(out, durationOf(e, nowMicros));
    out += ",";
    key(out, "requestBytes");
    number(out, e.RequestBytes);
    out += ",";
    key(out, "responseBytes");
    number(out, e.ResponseBytes);
    out += ",";
    key(out, "event");
    text(out, e.Event);
    if (!e.Error.empty()) {
        out += ",";
        key(out, "error");
        text(out, e.Error);
    }
    if (!e.Email.empty()) {
        out += ",";
        key(out, "email");
        text(out, e.Email);
    }
    if (e.Kind == exchangeKind::tunnel) {
        out += ",";
        key(out, "open");
        out += e.Open ? "true" : "false";
    }
    if (!hint.empty()) {
        out += ",";
        key(out, "hint");
        text(out, hint);
    }
}

// An array of [name, value] pairs keeps the order and any repeated name, such as two Set-Cookie
// lines, which the keys of an object would not.
void fieldsArray(std::string& out, std::string_view lines) {
    out += '[';
    bool first = true;
    for (auto [name, value] : fieldPairs(lines)) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += '[';
        text(out, name);
        out += ',';
        text(out, value);
        out += ']';
    }
    out += ']';
}

void body(std::string& out, std::string_view kept, std::uint64_t size, bool relayed) {
    out += '{';
    key(out, "size");
    number(out, size);
    out += ',';
    key(out, "kept");
    number(out, kept.size());
    out += ',';
    key(out, "base64");
    text(out, base64Encode(kept));
    out += ',';
    key(out, "whole");
    // With 1000 of 5000 bytes kept this is false. A relayed body does not count as whole even when
    // the two sizes agree.
    out += kept.size() == size && !relayed ? "true" : "false";
    out += ',';
    key(out, "relayedWithoutCopy");
    out += relayed ? "true" : "false";
    out += '}';
}

// {"status":..,"fields":[..],"body":{..}}, the status only when there is one.
void message(std::string& out, unsigned status, std::string_view fields, std::string_view kept, std::uint64_t size,
             bool relayed) {
    out += '{';
    if (status != 0) {
        key(out, "status");
        number(out, status);
        out += ',';
    }
    key(out, "fields");
    fieldsArray(out, fields);
    out += ',';
    key(out, "body");
    body(out, kept, size, relayed);
    out += '}';
}

// Whether `s` is UTF-8 text (overlong forms are not looked for): what the HAR
// may carry as text rather than base64.
bool validUTF8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The high bits of the first byte tell how many bytes follow: 110 one, 1110 two, 11110
        // three. 4 marks a byte that cannot start a character, such as a stray continuation byte.
        std::size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
        // i is below the size, so the subtraction cannot wrap. A character cut off at the end
        // fails here, so a body kept only up to the middle of one is written as base64.
        if (more == 4 || s.size() - i - 1 < more) {
            return false;
        }
        for (std::size_t k = 1; k <= more; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) {
                return false;
            }
        }
        i += more + 1;
    }
    return true;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes gives four characters: 4 bytes reserve (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                          (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                          std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left: "M" is 0x4D, so v is 0x4D0000, the indexes 19 and 16 give "TQ", and two '='
    // complete "TQ==". Two bytes left give three characters and one '='.
    if (std::size_t left = bytes.size() - i; left > 0) {
        std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (left == 2) {
            v |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string exchangeListJSON(const inspectorSnapshot& s) {
    std::string out = "{";
    key(out, "recording");
    out += s.Recording ? "true" : "false";
    out += ',';
    key(out, "capBytes");
    number(out, s.CapBytes);
    out += ',';
    key(out, "usedBytes");
    number(out, s.UsedBytes);
    out += ',';
    key(out, "bodyCap");
    number(out, s.BodyCap);
    out += ',';
    key(out, "last");
    number(out, s.Last);
    out += ',';
    key(out, "exchanges");
    out += '[';
    // The snapshot holds the oldest first, so the walk goes down. The test comes before the
    // decrement: for three exchanges the body sees i as 2, 1 and 0, and an empty list does not
    // enter it.
    for (std::size_t i = s.Exchanges.size(); i-- > 0;) {
        out += '{';
        // Hints must be empty or as long as Exchanges, since a shorter one would be read past its
        // end.
        summary(out, s.Exchanges[i], s.NowMicros, s.Hints.empty() ? std::string_view{} : s.Hints[i]);
        out += '}';
        if (i > 0) {
            out += ',';
        }
    }
    out += "]}";
    return out;
}

// The summary writes no braces of its own, so the heads, bodies and log line follow as members of
// the same object. The last append closes that object and the outer one.
std::string exchangeJSON(const exchangeView& e, std::int64_t nowMicros, std::string_view hint) {
    std::string out = "{";
    key(out, "exchange");
    out += '{';
    summary(out, e, nowMicros, hint);
    out += ',';
    key(out, "httpVersion");
    text(out, httpVersion(e));
    out += ',';
    bool tunnel = e.Kind == exchangeKind::tunnel;  // a tunnel's byte counts are of the whole stream
    key(out, "request");
    // The 0 leaves the status out of the request. For a tunnel the kept size is passed as the full
    // size too, so body() calls it whole unless it was relayed.
    message(out, 0, e.RequestFields, e.RequestBody, tunnel ? e.RequestBody.size() : e.RequestBytes,
            e.RequestRelayed);
    if (e.ResponseStatus != 0) {
        out += ',';
        key(out, "response");
        message(out, e.ResponseStatus, e.ResponseFields, e.ResponseBody,
                tunnel ? e.ResponseBody.size() : e.ResponseBytes, e.ResponseRelayed);
    }
    out += ',';
    key(out, "log");
    text(out, e.LogLine);
    out += "}}";
    return out;
}

namespace {

void nameValue(std::string& out, std::string_view name, std::string_view value) {
    out += '{';
    key(out, "name");
    text(out, name);
    out += ',';
    key(out, "value");
    text(out, value);
    out += '}';
}

void harHeaders(std::string& out, std::string_view lines) {
    out += '[';
    bool first = true;
    for (auto [name, value] : fieldPairs(lines)) {
        if (!first) {
            out += ',';
        }
        first = false;
        nameValue(out, name, value);
    }
    out += ']';
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `part` with every byte a URI may not hold there as %XX: a Host and a target are
// recorded as received, and a client may send markup, spaces or a lone '%' in
// them, but the HAR's url must be a URI. `alsoAllowed` are the delimiters the
// part may keep besides the unreserved characters and the sub-delimiters.
void appendURIPart(std::string& out, std::string_view part, std::string_view alsoAllowed) {
    static constexpr char hex[] = "0123456789ABCDEF";
    static constexpr std::string_view kept = "-._~!$&'()*+,;=";
    for (std::size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        // A '%' with two hex digits after it is an escape already made and stays, and its digits
        // then pass as ordinary characters. With '/' allowed, "/a b%2F%" becomes "/a%20b%2F%25".
        bool escape = c == '%' && i + 2 < part.size() && isHexDigit(part[i + 1]) && isHexDigit(part[i + 2]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            kept.find(c) != std::string_view::npos || alsoAllowed.find(c) != std::string_view::npos || escape) {
            out += c;
            continue;
        }
        auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
}

std::string harURL(std::string_view scheme, std::string_view host, std::string_view target) {
    std::string url;
    // The slash is tested first because an ordinary target may carry a full URL in its query. An
    // absolute target leaves `scheme` and `host` unused.
    if (!target.starts_with('/') && target.find("://") != std::string_view::npos) {
        appendURIPart(url, target, ":@/?");  // absolute form: the URL itself
        return url;
    }
    url = scheme;
    url += "://";
    // The colon and brackets let a port and an IPv6 literal through. A '/' or '?' in the Host is
    // escaped, so it cannot be read as the start of the path or query.
    appendURIPart(url, host, ":[]");
    appendURIPart(url, target, ":@/?");
    return url;
}

// Splits but does not decode: "/p?a=1&&b&c=x=y" gives a with "1", b with an empty value and c with
// "x=y", while percent escapes and '+' stay as received.
void harQuery(std::string& out, std::string_view target) {
    out += '[';
    std::size_t q = target.find('?');
    if (q != std::string_view::npos) {
        std::string_view query = target.substr(q + 1);
        bool first = true;
        while (!query.empty()) {
            std::size_t amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            // Drops the pair and its '&', or all that is left when there is no further '&', which
            // is what ends the loop. It comes before the empty check so that `continue` still
            // makes progress.
            query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
            if (pair.empty()) {
                continue;
            }
            std::size_t eq = pair.find('=');
            if (!first) {
                out += ',';
            }
            first = false;
            nameValue(out, pair.substr(0, eq), eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        }
    }
    out += ']';
}

}  // namespace

std::string exchangesHAR(const inspectorSnapshot& s, std::string_view scheme, std::string_view version) {
    std::string out = "{\"log\":{\"version\":\"1.2\",\"creator\":{\"name\":\"Pellix\",\"version\":";
    text(out, version);
    out += "},\"entries\":[";
    bool first = true;
    for (const exchangeView& e : s.Exchanges) {
        // Because tunnels are skipped, the comma depends on `first` and not on an index; a tunnel
        // at either end would otherwise leave a stray one.
        if (e.Kind == exchangeKind::tunnel) {
            continue;
        }
        if (!first) {
            out += ',';
        }
        first = false;
        std::int64_t duration = durationOf(e, s.NowMicros);
        out += '{';
        key(out, "startedDateTime");
        text(out, instant(e.StartMicros));
        out += ',';
        key(out, "time");
        millis(out, duration);
        out += ',';
        key(out, "request");
        out += '{';
        key(out, "method");
        text(out, e.Method);
        out += ',';
        key(out, "url");
        text(out, harURL(scheme, e.Host, e.Target));
        out += ',';
        key(out, "httpVersion");
        text(out, httpVersion(e));
        out += ",\"cookies\":[],";
        key(out, "headers");
        harHeaders(out, e.RequestFields);
        out += ',';
        key(out, "queryString");
        harQuery(out, e.Target);
        if (e.RequestBytes > 0) {
            out += ',';
            key(out, "postData");
            out += '{';
            key(out, "mimeType");
            text(out, fieldLineValue(e.RequestFields, "Content-Type"));
            out += ',';
            key(out, "text");
            bool asText = validUTF8(e.RequestBody);
            text(out, asText ? std::string(e.RequestBody) : base64Encode(e.RequestBody));
            // postData has no encoding of its own: the comment says what the text is.
            std::string_view comment = asText ? (e.RequestBody.size() != e.RequestBytes ? "the first bytes only" : "")
                                              : (e.RequestBody.size() != e.RequestBytes ? "base64 of the first bytes only"
                                                                                        : "base64");
            // Only a body that is text and kept whole goes without a comment; 1000 bytes of text
            // out of 5000 give "the first bytes only".
            if (!comment.empty()) {
                out += ',';
                key(out, "comment");
                text(out, comment);
            }
            out += '}';
        }
        out += ",\"headersSize\":-1,";
        key(out, "bodySize");
        number(out, e.RequestBytes);
        out += "},";
        key(out, "response");
        out += '{';
        key(out, "status");
        number(out, e.Status);
        out += ",\"statusText\":\"\",";
        key(out, "httpVersion");
        text(out, e.ResponseStatus != 0 ? "HTTP/1.1" : "");
        out += ",\"cookies\":[],";
        key(out, "headers");
        harHeaders(out, e.ResponseFields);
        out += ',';
        key(out, "content");
        out += '{';
        key(out, "size");
        number(out, e.ResponseBytes);
        out += ',';
        key(out, "mimeType");
        text(out, fieldLineValue(e.ResponseFields, "Content-Type"));
        // With nothing kept, text, encoding and comment are all left out, while size still gives
        // the full count. Content has an encoding member, unlike postData, so its comment only has
        // to tell of a body cut short.
        if (!e.ResponseBody.empty()) {
            bool asText = validUTF8(e.ResponseBody);
            out += ',';
            key(out, "text");
            text(out, asText ? std::string(e.ResponseBody) : base64Encode(e.ResponseBody));
            if (!asText) {
                out += ",\"encoding\":\"base64\"";
            }
            if (e.ResponseBody.size() != e.ResponseBytes) {
                out += ",\"comment\":\"the first bytes only\"";
            }
        }
        out += "},";
        key(out, "redirectURL");
        text(out, fieldLineValue(e.ResponseFields, "Location"));
        out += ",\"headersSize\":-1,";
        key(out, "bodySize");
        number(out, e.ResponseBytes);
        out += "},\"cache\":{},";
        key(out, "timings");
        // Only the whole duration is known, so all of it is given as wait; send, wait and receive
        // then add up to the entry's time, as HAR requires.
        out += "{\"send\":0,\"wait\":";
        millis(out, duration);
        out += ",\"receive\":0}";
        out += '}';
    }
    out += "]}}";
    return out;
}

}  // namespace pellix
