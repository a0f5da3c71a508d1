#include "common/header_fields.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace pellix {

void appendCanonicalHeaderKey(std::string& out, std::string_view name) {
    std::size_t at = out.size();
    out.resize(at + name.size());
    char* p = out.data() + at;
    bool upper = true;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (static_cast<unsigned>(c - (upper ? 'a' : 'A')) < 26u) {
            c ^= 0x20;  // flips the case of an ASCII letter
        }
        *p++ = static_cast<char>(c);
        upper = c == '-';
    }
}

std::string canonicalHeaderKey(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    appendCanonicalHeaderKey(out, name);
    return out;
}

// Two names have the same canonical form exactly when they are equal ignoring the
// case of ASCII letters, so lookups need not build the canonical form.
void headerFields::add(std::string_view name, std::string_view value) {
    entry e{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size()),
            static_cast<std::uint32_t>(value.size())};
    std::size_t need = text_.size() + name.size() + value.size();
    if (need > text_.capacity()) {
        // Grown in a new text: `name` and `value` may be views into the old one.
        std::string grown;
        grown.reserve(std::max(need, 2 * text_.capacity()));
        grown = text_;
        appendCanonicalHeaderKey(grown, name);
        grown += value;
        text_ = std::move(grown);
    } else {
        appendCanonicalHeaderKey(text_, name);
        text_ += value;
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

}  // namespace pellix
