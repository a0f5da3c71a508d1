#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellix {

// What one exchange shows of itself as it passes through the proxy's own
// buffers: both heads as received, byte for byte, the first bytes of each body
// and how many crossed, the line it was logged with. The connection sides fill
// it while the exchange runs; it is read once, when the exchange is recorded.
// The heads are kept as bytes and read only when someone looks (so the request
// costs a copy, not a parse). Kept with the exchange's state, so its texts keep
// their room from one exchange to the next. Plain data; no I/O.
struct exchangeCapture {
    bool on = false;               // this exchange is recorded
    std::size_t bodyCap = 0;       // the most bytes kept of each body
    std::string requestHead;       // start line to the empty line, as received
    std::string requestBody;       // its first bytes
    std::uint64_t requestBytes = 0;
    bool requestRelayed = false;   // some of it passed without being copied
    unsigned responseStatus = 0;   // the answer head's status; 0 when none came
    std::string responseHead;      // as requestHead
    std::string responseBody;
    std::uint64_t responseBytes = 0;
    bool responseRelayed = false;
    std::string logLine;           // without its line feed

    // A new exchange, recorded when `cap` is not 0. The texts keep their room.
    void begin(std::size_t cap) {
        on = cap != 0;
        if (!on) {
            return;  // nothing is noted: the texts are never read
        }
        bodyCap = cap;
        // requestHead is written whole when the head is parsed, and logLine
        // when an answer's line is kept, before either is read.
        requestBody.clear();
        requestBytes = 0;
        requestRelayed = false;
        responseStatus = 0;
        responseHead.clear();
        responseBody.clear();
        responseBytes = 0;
        responseRelayed = false;
    }

    void addRequestBody(const char* data, std::size_t n) { addBody(requestBody, requestBytes, data, n); }
    void addResponseBody(const char* data, std::size_t n) { addBody(responseBody, responseBytes, data, n); }
    void requestBodyRelayed(std::uint64_t n) {
        requestBytes += n;
        requestRelayed = requestRelayed || n > 0;
    }
    void responseBodyRelayed(std::uint64_t n) {
        responseBytes += n;
        responseRelayed = responseRelayed || n > 0;
    }

    // Texts grown past this by a large exchange are given back when the state is
    // kept for later.
    static constexpr std::size_t keptRoom = 16 * 1024;
    void giveBackSpareRoom() {
        // One test on the way of every exchange: the sum stays small unless one grew.
        if (requestBody.capacity() + responseBody.capacity() + requestHead.capacity() + responseHead.capacity() +
                logLine.capacity() >
            keptRoom) {
            for (std::string* text : {&requestHead, &requestBody, &responseHead, &responseBody, &logLine}) {
                if (text->capacity() > keptRoom) {
                    std::string().swap(*text);
                }
            }
        }
    }

private:
    void addBody(std::string& kept, std::uint64_t& count, const char* data, std::size_t n) {
        count += n;
        if (kept.size() < bodyCap) {
            kept.append(data, std::min(n, bodyCap - kept.size()));
        }
    }
};

}  // namespace pellix
