#include "http/proxy_server.hpp"

namespace pellix {

task<void> writeText(clientConnection& w, unsigned status, std::string_view text) {
    w.header().set(http::field::content_type, "text/plain; charset=utf-8");
    // A failed write is the client's loss; the connection closes after it.
    co_await w.writeResponse(status, text);
}

}  // namespace pellix
