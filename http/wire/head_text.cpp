#include "http/wire/head_text.hpp"

#include "common/header_fields.hpp"
#include "http/wire/beast_http.hpp"

namespace pellix {
namespace {

template <bool isRequest>
std::optional<headText> readHead(std::string_view bytes) {
    http::parser<isRequest, http::empty_body> parser;
    parser.eager(false);
    parser.skip(true);  // the head alone: whatever follows it is not read
    parser.header_limit(static_cast<std::uint32_t>(bytes.size() + 1));
    errorCode ec;
    parser.put(net::buffer(bytes.data(), bytes.size()), ec);  // the whole head in one put, or none
    if (!parser.is_header_done()) {
        return std::nullopt;
    }
    const auto& message = parser.get();
    headText head;
    if constexpr (isRequest) {
        head.Method = std::string(message.method_string());
        head.Target = std::string(message.target());
    } else {
        head.Status = message.result_int();
    }
    head.Major = static_cast<int>(message.version() / 10);
    head.Minor = static_cast<int>(message.version() % 10);
    for (const auto& field : message) {
        appendFieldLine(head.FieldLines, std::string_view(field.name_string()), std::string_view(field.value()));
    }
    return head;
}

bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<headText> readRequestHead(std::string_view bytes) { return readHead<true>(bytes); }

std::optional<headText> readResponseHead(std::string_view bytes) { return readHead<false>(bytes); }

std::string_view fieldLineValue(std::string_view lines, std::string_view name) {
    while (!lines.empty()) {
        std::size_t end = lines.find("\r\n");
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
        std::size_t colon = line.find(": ");
        if (colon != std::string_view::npos && sameLetters(line.substr(0, colon), name)) {
            return line.substr(colon + 2);
        }
    }
    return {};
}

}  // namespace pellix
