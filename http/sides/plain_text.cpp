/*
 * Answers a client with short plain text, the caller's own or the fixed one for a refusal.
 */
#include "http/sides/plain_text.hpp"

#include "http/wire/http_texts.hpp"

namespace pellix {

task<void> writeText(clientConnection& client, unsigned status, std::string_view text) {
    client.response().header().set(http::field::content_type, plainTextType);
    co_await client.response().writeWhole(status, text);
}

task<void> writeRefusal(clientConnection& client, unsigned status) {
    // Marked before the write, since the head sent there tells the client whether the connection
    // stays open.
    client.closeAfterResponse();
    switch (status) {
        case 431: co_await writeText(client, 431, headerTooLargeText); break;
        case 501: co_await writeText(client, 501, notImplementedText); break;
        default: co_await writeText(client, 400, badRequestText); break;
    }
}

}  // namespace pellix
