/*
 * Keeps a per-connection log of raw bytes next to what an HTTP parser makes of them. The
 * constructor gives a raw-mode testUpstream a handler that runs serveRecorded for each connection.
 * That coroutine logs each read before parsing it, then answers every complete request it finds.
 * The log lives in a shared state object, which the upstream's thread fills and the accessors copy
 * out under its mutex.
 */
#include "tests/support/recording_upstream.hpp"

#include <optional>

namespace pellix {
namespace {

using requestParser = http::request_parser<http::string_body>;

// A Beast parser handles a single message, so emplace replaces the used one. The limits are set
// again each time because a new parser starts with Beast's defaults, which would refuse large
// headers or bodies.
void freshParser(std::optional<requestParser>& parser) {
    parser.emplace();
    parser->header_limit(1 << 20);
    parser->body_limit(boost::none);
}

// Reads, records and answers one connection until it ends or sends bytes its
// parser refuses.
task<void> serveRecorded(tcpSocket socket, std::shared_ptr<recordingUpstream::state> s) {
    std::size_t index = 0;
    {
        std::lock_guard lock(s->mutex);
        // The slot is kept as an index, not a reference, because a later connection's emplace_back
        // may reallocate the vector.
        index = s->bytes.size();
        s->bytes.emplace_back();
    }
    beast::flat_buffer buffer;
    std::optional<requestParser> parser;
    freshParser(parser);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(64 * 1024));
        buffer.commit(n);
        {
            std::lock_guard lock(s->mutex);
            auto data = buffer.data();
            // The buffer may still hold unparsed bytes from earlier reads, and the new ones are
            // its last n. With 30 left over and 50 just read, size is 80 and the append starts at
            // offset 30.
            s->bytes[index].append(static_cast<const char*>(data.data()) + data.size() - n, n);
        }
        if (ec) {
            break;
        }
        // One read can carry several pipelined requests, so parsing goes on until the parser asks
        // for more.
        for (;;) {
            errorCode parseErr;
            buffer.consume(parser->put(buffer.data(), parseErr));
            if (parseErr == http::error::need_more) {
                break;
            }
            if (parseErr) {
                co_return;  // the socket closes with the frame
            }
            if (!parser->is_done()) {
                continue;
            }
            const auto& request = parser->get();
            // Built before freshParser destroys the parser that request refers to. A POST to /a
            // with a 5-byte body gives "POST /a 5", answered with Content-Length 9.
            std::string name = std::string(request.method_string()) + " " + std::string(request.target()) + " " +
                               std::to_string(request.body().size());
            {
                std::lock_guard lock(s->mutex);
                s->requests.push_back(name);
                s->changed.notify_all();
            }
            std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name.size()) + "\r\n\r\n" + name;
            auto [writeErr, written] = co_await net::async_write(socket, net::buffer(answer));
            if (writeErr) {
                co_return;
            }
            freshParser(parser);
        }
    }
}

}  // namespace

// state_ is declared before upstream_, so it exists when the handler copies it. Each coroutine
// holds its own shared_ptr to the state.
recordingUpstream::recordingUpstream()
    : state_(std::make_shared<state>()),
      upstream_(rawUpstreamHandler([s = state_](tcpSocket socket) { return serveRecorded(std::move(socket), s); })) {}

bool recordingUpstream::waitForRequests(std::size_t n, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, deadline, [&] { return state_->requests.size() >= n; });
}

std::vector<std::string> recordingUpstream::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->bytes;
}

std::vector<std::string> recordingUpstream::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

}  // namespace pellix
