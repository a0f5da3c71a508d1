#include "common/header_fields.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/text.hpp"

namespace pellix {

namespace {

// One character at a time: upper case at the start and after a hyphen, lower
// case elsewhere; `upper` says whether the next character starts a word.
char* writeCanonicalBytes(char* out, std::string_view name, bool upper) {
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (static_cast<unsigned>(c - (upper ? 'a' : 'A')) < 26u) {
            c ^= 0x20;  // flips the case of an ASCII letter
        }
        *out++ = static_cast<char>(c);
        upper = c == '-';
    }
    return out;
}

constexpr std::uint64_t byteOnes = 0x0101010101010101ull;
constexpr std::uint64_t byteHighs = 0x8080808080808080ull;

// 0x80 in each byte of `x` (every byte below 0x80) that lies in [low, high].
constexpr std::uint64_t bytesIn(std::uint64_t x, unsigned char low, unsigned char high) {
    return (x + byteOnes * (0x80 - low)) & ~(x + byteOnes * (0x7f - high)) & byteHighs;
}

// 0x80 in each byte of `x` (every byte below 0x80) that is zero.
constexpr std::uint64_t zeroBytes(std::uint64_t x) {
    return ~(((x & ~byteHighs) + ~byteHighs) | x | ~byteHighs);
}

// The canonical form of the eight characters in `x` (the first the lowest
// byte, every byte below 0x80), the first of them starting a word when
// `startsWord` is 0x80: all letters lowered, then those that start a word raised.
// `hyphens` gets 0x80 in the bytes that are hyphens.
std::uint64_t canonicalWord(std::uint64_t x, std::uint64_t startsWord, std::uint64_t& hyphens) {
    std::uint64_t lower = x | (bytesIn(x, 'A', 'Z') >> 2);
    hyphens = zeroBytes(lower ^ (byteOnes * '-'));
    std::uint64_t starts = (hyphens << 8) | startsWord;
    return lower & ~((bytesIn(lower, 'a', 'z') & starts) >> 2);
}

}  // namespace

// Eight characters at a time, in a machine word whose first character is its
// lowest byte; the last word of a name overlaps the one before it. A name
// shorter than a word, or with a byte of 0x80 or above (no field name has one),
// goes one character at a time.
char* writeCanonicalHeaderKey(char* out, std::string_view name) {
    const std::size_t size = name.size();
    if (std::endian::native != std::endian::little || size < 8) {
        return writeCanonicalBytes(out, name, true);
    }
    std::uint64_t startsWord = 0x80;  // of the first byte of the next word
    std::uint64_t hyphens = 0;
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t x;
        std::memcpy(&x, name.data() + at, 8);
        if (x & byteHighs) {
            return writeCanonicalBytes(out + at, name.substr(at), startsWord != 0);
        }
        std::uint64_t word = canonicalWord(x, startsWord, hyphens);
        std::memcpy(out + at, &word, 8);
        startsWord = hyphens >> 56;
    }
    if (at < size) {
        // The last eight characters again, starting a word when the one before
        // them is a hyphen.
        std::size_t last = size - 8;
        std::uint64_t x;
        std::memcpy(&x, name.data() + last, 8);
        if (x & byteHighs) {
            return writeCanonicalBytes(out + at, name.substr(at), startsWord != 0);
        }
        std::uint64_t word = canonicalWord(x, name[last - 1] == '-' ? 0x80 : 0, hyphens);
        std::memcpy(out + last, &word, 8);
    }
    return out + size;
}

void appendCanonicalHeaderKey(std::string& out, std::string_view name) {
    std::size_t at = out.size();
    out.resize(at + name.size());
    writeCanonicalHeaderKey(out.data() + at, name);
}

std::string canonicalHeaderKey(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    appendCanonicalHeaderKey(out, name);
    return out;
}

// Two names have the same canonical form exactly when they are equal ignoring the
// case of ASCII letters, so lookups need not build the canonical form.
void headerFields::addLine(std::string_view name, std::string_view value, bool canonical) {
    entry e{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size()),
            static_cast<std::uint32_t>(value.size())};
    std::size_t need = e.end();
    if (need > text_.capacity()) {
        // Grown in a new text: `name` and `value` may be views into the old one.
        std::string grown;
        grown.reserve(std::max(need, 2 * text_.capacity()));
        grown = text_;
        grown.resize(need);
        writeFieldLine(grown.data() + e.at, name, value, !canonical);
        text_ = std::move(grown);
    } else {
        text_.resize(need);
        writeFieldLine(text_.data() + e.at, name, value, !canonical);
    }
    entries_.push_back(e);
}

void headerFields::set(std::string_view name, std::string_view value) {
    erase(name);
    add(name, value);
}

// The text of an erased field stays behind unused until clear().
void headerFields::erase(std::string_view name) {
    std::erase_if(entries_, [&](const entry& e) { return equalsIgnoreAsciiCase(view(e).Name, name); });
}

const headerFields::entry* headerFields::find(std::string_view name) const {
    for (const auto& e : entries_) {
        if (equalsIgnoreAsciiCase(view(e).Name, name)) {
            return &e;
        }
    }
    return nullptr;
}

std::string_view headerFields::get(std::string_view name) const {
    const entry* e = find(name);
    return e ? view(*e).Value : std::string_view{};
}

std::vector<std::pair<std::string_view, std::string_view>> fieldPairs(std::string_view lines) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    while (!lines.empty()) {
        std::size_t end = lines.find("\r\n");
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
        std::size_t colon = line.find(": ");
        if (colon != std::string_view::npos) {
            out.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
    }
    return out;
}

std::string_view fieldLineValue(std::string_view lines, std::string_view name) {
    for (auto [n, v] : fieldPairs(lines)) {
        if (equalsIgnoreAsciiCase(n, name)) {
            return v;
        }
    }
    return {};
}

}  // namespace pellix
