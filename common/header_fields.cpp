#include "common/header_fields.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace pellix {

void appendCanonicalHeaderKey(std::string& out, std::string_view name) {
    std::size_t at = out.size();
    out += name;
    bool upper = true;
    for (auto it = out.begin() + static_cast<std::ptrdiff_t>(at); it != out.end(); ++it) {
        char ch = *it;
        if (upper && ch >= 'a' && ch <= 'z') {
            *it = static_cast<char>(ch - 'a' + 'A');
        } else if (!upper && ch >= 'A' && ch <= 'Z') {
            *it = static_cast<char>(ch - 'A' + 'a');
        }
        upper = ch == '-';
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
    fields_.push_back({canonicalHeaderKey(name), std::string(value)});
}

void headerFields::set(std::string_view name, std::string_view value) {
    erase(name);
    add(name, value);
}

void headerFields::erase(std::string_view name) {
    std::erase_if(fields_, [&](const headerField& f) { return equalsIgnoreAsciiCase(f.Name, name); });
}

std::string_view headerFields::get(std::string_view name) const {
    for (const auto& f : fields_) {
        if (equalsIgnoreAsciiCase(f.Name, name)) {
            return f.Value;
        }
    }
    return {};
}

}  // namespace pellix
