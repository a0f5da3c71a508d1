#include "common/json_string.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/text.hpp"

namespace pellix {

namespace {

// Bytes that go out as they are: printable ASCII other than '"' and '\\', and,
// unless HTML is escaped, also '<', '>' and '&'. One table per mode, built at
// compile time, so the scan costs a load per byte (BM_encodeLogLine in
// build-release/bench/hot_path_bench).
using plainTable = std::array<bool, 256>;
constexpr plainTable makePlainTable(bool escapeHtml) {
    plainTable t{};
    for (int b = 0x20; b < 0x80; ++b) {
        t[b] = b != '"' && b != '\\' && !(escapeHtml && (b == '<' || b == '>' || b == '&'));
    }
    return t;
}
constexpr plainTable plainBytes = makePlainTable(false);
constexpr plainTable plainBytesHtml = makePlainTable(true);

// Whether all eight bytes at `p` go out as they are outside HTML mode, tested at
// once: none is 0x80 or above, below 0x20, '"' or '\\'.
bool plainWord(const char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    auto hasZeroByte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::uint64_t below20 = (w - ones * 0x20) & ~w & highs;
    return ((w & highs) | below20 | hasZeroByte(w ^ (ones * '"')) | hasZeroByte(w ^ (ones * '\\'))) == 0;
}

}  // namespace

char* writeJSONString(char* out, std::string_view text, bool escapeHtml) {
    static constexpr char hex[] = "0123456789abcdef";
    auto put = [&out](std::string_view bytes) {
        std::memcpy(out, bytes.data(), bytes.size());
        out += bytes.size();
    };
    *out++ = '"';
    const plainTable& plain = escapeHtml ? plainBytesHtml : plainBytes;
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of plain bytes are copied at once.
        std::size_t run = i;
        while (!escapeHtml && run + 8 <= text.size() && plainWord(text.data() + run)) {
            run += 8;
        }
        while (run < text.size() && plain[static_cast<unsigned char>(text[run])]) {
            ++run;
        }
        put(text.substr(i, run - i));
        i = run;
        if (i == text.size()) {
            break;
        }
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            switch (b) {
                case '"': put("\\\""); break;
                case '\\': put("\\\\"); break;
                case '\b': put("\\b"); break;
                case '\f': put("\\f"); break;
                case '\n': put("\\n"); break;
                case '\r': put("\\r"); break;
                case '\t': put("\\t"); break;
                default:
                    put("\\u00");
                    *out++ = hex[b >> 4];
                    *out++ = hex[b & 0xF];
            }
            ++i;
            continue;
        }
        auto [c, n] = decodeUTF8(text.substr(i));
        if (c < 0) {
            put("\\ufffd");
        } else if (c == 0x2028) {
            put("\\u2028");
        } else if (c == 0x2029) {
            put("\\u2029");
        } else {
            put(text.substr(i, n));
        }
        i += n;
    }
    *out++ = '"';
    return out;
}

void appendJSONString(std::string& out, std::string_view text, bool escapeHtml) {
    std::size_t at = out.size();
    out.resize(at + maxJSONStringSize(text.size()));
    char* end = writeJSONString(out.data() + at, text, escapeHtml);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace pellix
