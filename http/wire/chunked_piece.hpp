#pragma once
#include <array>
#include <charconv>
#include <string_view>

#include "http/wire/beast_http.hpp"

namespace pellix {

// One write of a message: an optional head, then one piece of the body, framed as
// a chunk when the body is chunked ("<size hex> CR LF <piece> CR LF"). An empty
// piece adds no chunk. With `last`, a chunked body's last chunk follows in the
// same write. The buffers refer to this object: keep it alive until the write ends.
class chunkedPiece {
public:
    chunkedPiece(std::string_view head, net::const_buffer piece, bool chunked, bool last = false) {
        buffers_ = {net::buffer(head), net::const_buffer{}, piece, net::const_buffer{}};
        if (chunked && piece.size() > 0) {
            auto end = std::to_chars(sizeLine_.data(), sizeLine_.data() + sizeLine_.size() - 2, piece.size(), 16).ptr;
            *end++ = '\r';
            *end++ = '\n';
            buffers_[1] = net::buffer(sizeLine_.data(), static_cast<std::size_t>(end - sizeLine_.data()));
            buffers_[3] = net::buffer(last ? crlfLastChunk : crlf);
        } else if (chunked && last) {
            buffers_[3] = net::buffer(lastChunk);
        }
    }
    chunkedPiece(const chunkedPiece&) = delete;
    chunkedPiece& operator=(const chunkedPiece&) = delete;

    const std::array<net::const_buffer, 4>& buffers() const { return buffers_; }

    // The end of a chunked body: the last chunk without trailer fields.
    static constexpr std::string_view lastChunk = "0\r\n\r\n";

private:
    static constexpr std::string_view crlf = "\r\n";
    static constexpr std::string_view crlfLastChunk = "\r\n0\r\n\r\n";
    std::array<char, 20> sizeLine_{};
    std::array<net::const_buffer, 4> buffers_;
};

}  // namespace pellix
