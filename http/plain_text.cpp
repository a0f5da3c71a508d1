/*
 * Answers with short plain texts; a refusal also asks the connection to close after its response.
 */
#include "http/plain_text.hpp"

#include "http/http_texts.hpp"

namespace pellix {

task<void> writeText(clientConnection& w, unsigned status, std::string_view text) {
    w.header().set(http::field::content_type, plainTextType);
    co_await w.writeResponse(status, text);
}

task<void> writeRefusal(clientConnection& w, unsigned status) {
    w.closeAfterResponse();
    switch (status) {
        case 431: co_await writeText(w, 431, headerTooLargeText); break;
        case 501: co_await writeText(w, 501, notImplementedText); break;
        // Any other status goes out as 400, so a 404 passed here would too.
        default: co_await writeText(w, 400, badRequestText); break;
    }
}

}  // namespace pellix
