/*
 * Keeps a response's header fields as one text of finished lines, beside a small table of where
 * the first line of each known field starts. Adding notes the line's start in the table, then
 * appends the line. Lookups of known fields go straight to that start, while other names are
 * searched line by line. Erasing rebuilds the text and then the table, since the starts move.
 */
#include "http/wire/response_fields.hpp"

#include <vector>

#include "common/header_fields.hpp"
#include "common/text.hpp"
#include "http/wire/field_names.hpp"

namespace pellix {
namespace {

// Calls `f(name, value, lineStart, lineEnd)` for each line until it returns false.
template <class F>
void eachLine(std::string_view lines, F f) {
    std::size_t pos = 0;
    while (pos < lines.size()) {
        auto end = lines.find("\r\n", pos);
        auto line = lines.substr(pos, end - pos);
        auto colon = line.find(':');
        // The first colon ends the name, so a value may hold colons itself. Skipping two bytes
        // relies on every line having ": " after its name.
        if (!f(line.substr(0, colon), line.substr(colon + 2), pos, end + 2)) {
            return;
        }
        pos = end + 2;
    }
}

}  // namespace

// The length picks the one candidate, so at most one comparison is made. The numbers must match
// the order of knownField, which find() casts them back to.
int responseFields::knownIndex(std::string_view name) {
    switch (name.size()) {
        case 4: return equalsIgnoreAsciiCase(name, "date") ? 0 : -1;
        case 10: return equalsIgnoreAsciiCase(name, "connection") ? 1 : -1;
        case 14: return equalsIgnoreAsciiCase(name, "content-length") ? 2 : -1;
        case 17: return equalsIgnoreAsciiCase(name, "transfer-encoding") ? 3 : -1;
        default: return -1;
    }
}

int responseFields::knownIndex(http::field id) {
    switch (id) {
        case http::field::date: return 0;
        case http::field::connection: return 1;
        case http::field::content_length: return 2;
        case http::field::transfer_encoding: return 3;
        default: return -1;
    }
}

void responseFields::note(int index, std::size_t lineStart) {
    // Only the first line of a repeated field is noted, so find() gives its first value.
    if (index >= 0 && known_[index] == 0) {
        // Stored one higher because 0 means absent: after "Date: x" CR LF, 9 bytes, a Connection
        // line starts at 9 and is noted as 10.
        known_[index] = static_cast<std::uint32_t>(lineStart + 1);
    }
}

void responseFields::reindex() {
    known_ = {};
    eachLine(lines_, [&](std::string_view n, std::string_view, std::size_t start, std::size_t) {
        note(knownIndex(n), start);
        return true;
    });
}

void responseFields::add(std::string_view name, std::string_view value) {
    // Must come before the append, while the text's size is still where the new line will start.
    note(knownIndex(name), lines_.size());
    appendFieldLine(lines_, name, value);
}

void responseFields::addCanonical(std::string_view name, std::string_view value) {
    note(knownIndex(name), lines_.size());
    lines_.reserve(lines_.size() + name.size() + value.size() + 4);
    appendCanonicalHeaderKey(lines_, name);
    lines_ += ": ";
    lines_ += value;
    lines_ += "\r\n";
}

void responseFields::addCanonical(const parsedField& field) {
    std::string_view name = canonicalFieldName(field.Id);
    if (name.empty()) {
        addCanonical(field.Name, field.Value);
        return;
    }
    note(knownIndex(field.Id), lines_.size());
    appendFieldLine(lines_, name, field.Value);
}

void responseFields::set(std::string_view name, std::string_view value) {
    // This may replace the text, so `value` must not be a view that find() gave from this same
    // object.
    erase(name);
    add(name, value);
}

void responseFields::erase(std::string_view name) {
    std::string kept;
    bool found = false;
    eachLine(lines_, [&](std::string_view n, std::string_view, std::size_t start, std::size_t end) {
        if (equalsIgnoreAsciiCase(n, name)) {
            found = true;
        } else {
            kept.append(lines_, start, end - start);
        }
        return true;
    });
    // Without a match the text stays untouched, and views into it stay valid.
    if (found) {
        lines_ = std::move(kept);
        reindex();
    }
}

std::string_view responseFields::valueAt(std::size_t lineStart) const {
    std::string_view line(lines_);
    line = line.substr(lineStart, line.find("\r\n", lineStart) - lineStart);
    return line.substr(line.find(':') + 2);
}

std::optional<std::string_view> responseFields::find(knownField name) const {
    if (auto at = known_[index(name)]) {
        return valueAt(at - 1);
    }
    return std::nullopt;
}

std::optional<std::string_view> responseFields::find(std::string_view name) const {
    if (auto i = knownIndex(name); i >= 0) {
        return find(static_cast<knownField>(i));
    }
    std::optional<std::string_view> value;
    eachLine(lines_, [&](std::string_view n, std::string_view v, std::size_t, std::size_t) {
        if (equalsIgnoreAsciiCase(n, name)) {
            value = v;
            return false;
        }
        return true;
    });
    return value;
}

}  // namespace pellix
