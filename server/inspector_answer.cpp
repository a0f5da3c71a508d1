/*
 * Serves the request inspector: its page, the recorded exchanges as JSON or HAR, and the replay of
 * one of them. A request is first classified by method, path, Host and client, then answered from
 * copies taken out of the shared exchange store. Heads are parsed only when shown; a view points
 * into both its copy and its parsed heads, so those must outlive the text built from it. A list
 * request can wait for a newer exchange. A replay connects to the proxy's own listener like any
 * client, and its record is then found by that connection's address.
 */
#include "server/inspector_answer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "accessdemo/page_style.hpp"
#include "common/header_fields.hpp"
#include "common/text.hpp"
#include "common/duration.hpp"
#include "http/sides/peer_address.hpp"
#include "http/wire/head_text.hpp"
#include "http/sides/plain_text.hpp"
#include "inspect/inspector_access.hpp"
#include "inspect/inspector_json.hpp"
#include "inspect/inspector_page.hpp"
#include "inspect/inspector_texts.hpp"
#include "ports/loopback_family.hpp"

namespace pellix {
namespace {

// The value of `name` in a query as received ("a=1&b=2"); "" when absent.
std::string_view queryValue(std::string_view query, std::string_view name) {
    // Each round cuts one pair off the front, and the first pair with the name wins. A name
    // without "=" gives "", the same as an absent one, and nothing is percent-decoded.
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        }
    }
    return {};
}

// Reads the leading digits only: "12x" gives 12. An absent, non-numeric or overflowing value
// leaves n at 0, so callers cannot tell these from a real 0.
std::uint64_t queryNumber(std::string_view query, std::string_view name) {
    std::string_view text = queryValue(query, name);
    std::uint64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

// Why a 502 exchange's port could not be reached, when a listener of the other
// loopback family is the reason.
std::string hintFor(const exchangeView& e, const proxyConfig& config) {
    // Reads Status, which readHeads may still change for a tunnel, so the heads must be read
    // before this is called.
    if (e.Status != 502 || e.Port == 0) {
        return {};
    }
    auto hint = loopbackFamilyHint(config, e.Port);
    if (!hint) {
        return {};
    }
    std::string text = *hint;
    for (const auto& fix : otherFamilyFixes(config.TargetHost)) {
        text += "; ";
        text += fix;
    }
    return text;
}

// What a record's heads say, read when it is shown; the views of an
// exchangeView point into it.
struct headsRead {
    // Stays empty when the head cannot be parsed; the view then keeps what the copy gave it.
    std::optional<headText> request;
    std::optional<headText> response;
};

constexpr std::string_view accessEmailField = "Cf-Access-Authenticated-User-Email";

void readHeads(exchangeView& v, headsRead& heads) {
    heads.request = readRequestHead(v.RequestHead);
    if (heads.request) {
        v.Method = heads.request->Method;
        v.Target = heads.request->Target;
        v.ProtoMajor = heads.request->Major;
        v.ProtoMinor = heads.request->Minor;
        v.RequestFields = heads.request->FieldLines;
        v.Email = fieldLineValue(v.RequestFields, accessEmailField);
    }
    heads.response = readResponseHead(v.ResponseHead);
    if (heads.response) {
        v.ResponseFields = heads.response->FieldLines;
        if (v.ResponseStatus == 0) {
            v.ResponseStatus = heads.response->Status;  // a tunnel's answer
        }
        // A tunnel's shown status is the one in its response head, so a tunnel answered with 502
        // gets a hint like a forwarded request.
        if (v.Kind == exchangeKind::tunnel) {
            v.Status = v.ResponseStatus;
        }
    }
}

// One recorded exchange as it is shown: its copy, what its heads say, and the
// view into both. Filled in place (the view points into the other two).
struct shownExchange {
    exchangeCopy copy;
    headsRead heads;
    exchangeView view;
};

// Fills `out` for the exchange named by the query's id, or returns false and leaves it untouched
// when the store has none. The view is taken from out.copy after the move, not from the local
// copy, because it must stay valid once this function returns.
bool readExchange(const exchangeStore& store, std::string_view query, shownExchange& out) {
    auto copy = store.find(queryNumber(query, "id"));
    if (!copy) {
        return false;
    }
    out.copy = std::move(*copy);
    out.view = out.copy.view();
    readHeads(out.view, out.heads);
    return true;
}

// The snapshot holds views into `copies` and `heads`, so the caller owns both and keeps them
// unchanged until the JSON is built.
inspectorSnapshot snapshotOf(const proxyServer& server, std::vector<exchangeCopy>& copies,
                             std::vector<headsRead>& heads) {
    const exchangeStore& store = *server.exchanges;
    inspectorSnapshot s{
        .Recording = true,
        .CapBytes = store.capBytes(),
        .UsedBytes = store.usedBytes(),
        .BodyCap = store.bodyCap(),
        .Last = 0,
        .NowMicros = unixMicros(),
        .Exchanges = {},
        .Hints = {},
    };
    // The kernel's table is read once per port that answered 502, not per row.
    std::map<int, std::string> hints;
    heads.clear();
    heads.reserve(copies.size());  // never moved: the views point into it
    for (const auto& copy : copies) {
        s.Exchanges.push_back(copy.view());
        readHeads(s.Exchanges.back(), heads.emplace_back());
        const exchangeView& e = s.Exchanges.back();
        if (e.Status != 502 || e.Port == 0) {
            // Hints runs parallel to Exchanges, so a row without a hint still adds an empty
            // string; skipping it would shift later hints onto the wrong rows.
            s.Hints.emplace_back();
            continue;
        }
        auto found = hints.find(e.Port);
        if (found == hints.end()) {
            found = hints.emplace(e.Port, hintFor(e, server.config)).first;
        }
        s.Hints.push_back(found->second);
    }
    s.Last = s.Exchanges.empty() ? store.last() : std::max(store.last(), s.Exchanges.back().Id);
    return s;
}

// Sends a whole 200 answer. Callers set any further fields, such as the page's policy, before this
// call, since the head goes out with the body.
task<void> writeAnswer(clientConnection& client, std::string_view type, std::string_view body) {
    auto& fields = client.response().header();
    fields.set(http::field::content_type, type);
    fields.set(http::field::cache_control, inspectorCacheControl);
    co_await client.response().writeWhole(200, body);
}

// 16 random bytes as base64: the page's nonce for one answer.
std::string freshNonce() {
    std::random_device random;
    std::string bytes(16, '\0');
    for (char& b : bytes) {
        b = static_cast<char>(random() & 0xff);
    }
    return base64Encode(bytes);
}

std::string policyWith(std::string_view nonce) {
    std::string policy(inspectorPolicy);
    // Replaces every placeholder, each nine characters long. The loop ends because base64 has no
    // braces, so an inserted nonce can never form a new placeholder.
    for (std::size_t at; (at = policy.find("{{NONCE}}")) != std::string::npos;) {
        policy.replace(at, 9, nonce);
    }
    return policy;
}

// The wait of a long poll: a timer that never expires by itself, cancelled when
// an exchange is recorded (from any thread, through this thread's executor) or
// when the client goes.
struct pollWait {
    explicit pollWait(executorType ex) : timer(ex) { timer.expires_at(steadyTimer::time_point::max()); }
    steadyTimer timer;
};

// A non-empty id asks for one exchange and makes the other parameters moot. Otherwise the answer
// lists the exchanges after `after`, at once or, with wait=1, once there is something to tell.
task<void> writeList(const proxyServer& server, clientConnection& client, const incomingRequest& request) {
    exchangeStore& store = *server.exchanges;
    std::string_view query = request.RawQuery;
    if (!queryValue(query, "id").empty()) {
        shownExchange shown;
        if (!readExchange(store, query, shown)) {
            co_await writeText(client, 404, exchangeGoneText);
            co_return;
        }
        co_await writeAnswer(client, inspectorJSONType,
                             exchangeJSON(shown.view, unixMicros(), hintFor(shown.view, server.config)));
        co_return;
    }
    std::uint64_t after = queryNumber(query, "after");
    if (queryValue(query, "wait") == "1") {
        // Shared with the callback and the cancel it posts: either may still hold the timer after
        // this coroutine has ended.
        auto wait = std::make_shared<pollWait>(client.executor());
        auto ex = client.executor();
        auto [waits, key] = store.waitAfter(after, [wait, ex] {
            // The recording thread must not touch this timer, so the cancel is posted to the
            // client's thread. That thread is busy here until the co_await below suspends, so a
            // cancel posted in between runs after the wait has begun and is not lost.
            net::post(ex, [wait] { wait->timer.cancel(); });
        });
        if (waits) {
            auto watch = client.watchClient(wait->timer);
            co_await wait->timer.async_wait();
            // Either an exchange or the client's leaving may have ended the wait, so the callback
            // is taken back in both cases before anything else.
            store.forget(key);
            if (watch.clientGone()) {
                co_return;
            }
        }
    }
    // An absent limit reads as 0 and means no limit.
    std::uint64_t limit = queryNumber(query, "limit");
    auto copies = store.since(after, limit == 0 ? SIZE_MAX : static_cast<std::size_t>(limit));
    std::vector<headsRead> heads;
    co_await writeAnswer(client, inspectorJSONType, exchangeListJSON(snapshotOf(server, copies, heads)));
}

// The fields a replay sets anew: its body is framed by its length, and its
// connection closes after the answer.
constexpr std::array<std::string_view, 5> replayDropsFields{"Content-Length", "Transfer-Encoding", "Connection",
                                                            "Keep-Alive", "Expect"};

// The recorded request again, as a client of the proxy sends it: its head as
// received but for the framing and Connection fields, its body whole.
std::string replayBytes(const exchangeView& e) {
    // The request line says HTTP/1.1 whatever version was recorded. A recorded POST of "hello" to
    // /a goes out as "POST /a HTTP/1.1", the kept fields, "Content-Length: 5", "Connection:
    // close", a blank line and the five bytes.
    std::string out;
    out.append(e.Method).append(" ").append(e.Target).append(" HTTP/1.1\r\n");
    bool hasHost = false;
    for (auto [name, value] : fieldPairs(e.RequestFields)) {
        // Names match in any letter case. Expect is dropped because the body follows the head at
        // once, without waiting for an interim answer.
        if (std::any_of(replayDropsFields.begin(), replayDropsFields.end(),
                        [name](std::string_view dropped) { return equalsIgnoreAsciiCase(name, dropped); })) {
            continue;
        }
        hasHost = hasHost || equalsIgnoreAsciiCase(name, "Host");
        appendFieldLine(out, name, value);
    }
    // HTTP/1.1 requires a Host, which an HTTP/1.0 request may have lacked; the proxy also routes
    // the replay by it.
    if (!hasHost) {
        out.append("Host: ").append(e.Host).append("\r\n");
    }
    // An empty POST, PUT or PATCH still states "Content-Length: 0", while an empty GET gets no
    // such field.
    if (!e.RequestBody.empty() || e.Method == "POST" || e.Method == "PUT" || e.Method == "PATCH") {
        out.append("Content-Length: ").append(std::to_string(e.RequestBody.size())).append("\r\n");
    }
    out.append("Connection: close\r\n\r\n");
    out.append(e.RequestBody);
    return out;
}

// Sends a recorded request again and answers with the new exchange's id and status. The refusals
// come before any connection is opened: 403 for a request that fails the same-origin test, 404 for
// an unknown id, 409 for an exchange that cannot be repeated. Failures after that answer 502.
task<void> writeReplay(const proxyServer& server, clientConnection& client, const incomingRequest& request) {
    if (!sameOriginReplay(request.Header, request.Host)) {
        co_await writeText(client, 403, replayRefusedText);
        co_return;
    }
    exchangeStore& store = *server.exchanges;
    shownExchange shown;
    if (!readExchange(store, request.RawQuery, shown)) {
        co_await writeText(client, 404, exchangeGoneText);
        co_return;
    }
    const exchangeView& view = shown.view;
    // Without a parsed head there is no request line or field list to rebuild the request from.
    if (view.Kind == exchangeKind::tunnel || !shown.heads.request) {
        co_await writeText(client, 409, replayTunnelText);
        co_return;
    }
    // Only a body held to its last byte can be repeated: with 1000 bytes kept of 3000 received,
    // the replay would send a different request.
    if (view.RequestRelayed || view.RequestBody.size() != view.RequestBytes) {
        co_await writeText(client, 409, replayBodyText);
        co_return;
    }
    // Sent to the listener this request came in on, so the replay takes the
    // proxy's own path: routed by its Host, forwarded, logged and recorded.
    tcpSocket socket(client.executor());
    auto [connectErr] = co_await socket.async_connect(client.localEndpoint());
    errorCode ec = connectErr;
    std::string from;
    if (!ec) {
        // This end's address is what the proxy sees as the replay's client address, so it serves
        // as the key that links the two.
        from = formatPeerAddress(socket.local_endpoint(ec));
    }
    // Taken before anything is sent, so the search below starts after older exchanges and still
    // covers the replay's own.
    std::uint64_t before = store.last();
    if (!ec) {
        // Announced before the first byte goes out; otherwise the proxy could handle the request
        // before the store knows it is a replay.
        store.expectReplay(from, view.Id);
        auto bytes = replayBytes(view);
        std::tie(ec, std::ignore) = co_await net::async_write(socket, net::buffer(bytes));
    }
    if (!ec) {
        // The answer is the client's business no more than the original's was:
        // read to its end (the proxy closes after it) and dropped.
        std::array<char, 16 * 1024> sink;
        // The replay may be served by this very thread, as it is with one worker; awaiting each
        // read lets the thread do that work, where a blocking read would wait forever.
        for (;;) {
            auto [readErr, n] = co_await socket.async_read_some(net::buffer(sink));
            if (readErr) {
                if (readErr != net::error::eof) {
                    ec = readErr;
                }
                break;
            }
        }
    }
    if (ec) {
        store.forgetReplay(from);
        co_await writeText(client, 502, std::string(replayFailedPrefix) + ec.message() + "\n");
        co_return;
    }
    // Other clients' exchanges may have been recorded meanwhile, so the newest one is not simply
    // taken: the client address must match. The heads are not parsed, as the fields used here come
    // with the copy.
    for (const auto& c : store.since(before)) {
        exchangeView made = c.view();
        if (made.Client == from) {
            co_await writeAnswer(client, inspectorJSONType,
                                 "{\"id\":" + std::to_string(made.Id) + ",\"status\":" +
                                     std::to_string(made.Status) + "}");
            co_return;
        }
    }
    store.forgetReplay(from);
    co_await writeText(client, 502, std::string(replayFailedPrefix) + "no exchange was recorded\n");
}

}  // namespace

// Anything that fails a test gives none rather than an error, and ServeHTTP then routes the
// request by its Host like any other. A POST to the page's path, for example, is not the
// inspector's.
inspectorAnswer inspectorRequest(const incomingRequest& request, const proxyConfig& config) {
    bool get = request.Method == "GET" || request.isHead();
    inspectorAnswer answer = inspectorAnswer::none;
    if (get && request.Path == inspectorPagePath) {
        answer = inspectorAnswer::page;
    } else if (get && request.Path == inspectorListPath) {
        answer = inspectorAnswer::list;
    } else if (get && request.Path == inspectorHARPath) {
        answer = inspectorAnswer::har;
    } else if (request.Method == "POST" && request.Path == inspectorReplayPath) {
        answer = inspectorAnswer::replay;
    }
    if (answer == inspectorAnswer::none || !isOwnHost(request.Host, config) ||
        !fromThisMachine(request.RemoteAddr, request.Header)) {
        return inspectorAnswer::none;
    }
    return answer;
}

task<void> writeInspector(const proxyServer& server, clientConnection& client, const incomingRequest& request,
                          inspectorAnswer answer) {
    if (answer == inspectorAnswer::page) {
        // The same nonce goes into the policy field and the page, since a browser accepts a nonce
        // only where the two match; each answer gets a new one.
        std::string nonce = freshNonce();
        client.response().header().set("Content-Security-Policy", policyWith(nonce));
        client.response().header().set("X-Content-Type-Options", "nosniff");
        co_await writeAnswer(client, inspectorPageType, renderInspectorPage(nonce, pageStyle));
        co_return;
    }
    // The page above needs no store and is served even when recording is off; the other answers
    // read from it.
    if (!server.exchanges) {
        co_await writeText(client, 404, recordOffText);
        co_return;
    }
    switch (answer) {
        case inspectorAnswer::list:
            co_await writeList(server, client, request);
            break;
        case inspectorAnswer::har: {
            auto copies = server.exchanges->since(0);
            std::vector<headsRead> heads;
            // One scheme serves the whole HAR, taken from this download's own request: exactly
            // "https" in the field gives https, anything else http.
            std::string scheme = request.Header.get("X-Forwarded-Proto") == "https" ? "https" : "http";
            client.response().header().set("Content-Disposition", harDisposition);
            co_await writeAnswer(client, inspectorJSONType,
                                 exchangesHAR(snapshotOf(server, copies, heads), scheme, PELLIX_VERSION));
            break;
        }
        case inspectorAnswer::replay:
            co_await writeReplay(server, client, request);
            break;
        // The page was answered above, and none would write no response at all, so callers test
        // for it first, as ServeHTTP does.
        default:
            break;
    }
}

}  // namespace pellix
