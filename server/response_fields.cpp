/*
 * Keeps response header fields as one string of finished lines, with an index of where four
 * often-used fields first start. Adding a field notes its offset before the line is appended, and
 * erasing rebuilds the index because later lines move. Lookups start at the noted line, or scan
 * from the top for other names.
 */
#include "server/response_fields.hpp"

#include "common/header_fields.hpp"
#include "common/text.hpp"

namespace pellix {
namespace {

// Calls `f(name, value, lineStart, lineEnd)` for each line until it returns false.
template <class F>
void eachLine(std::string_view lines, F f) {
    // Relies on each line having ": " after its name and ending in CR LF. In "Date: x" the colon
    // is at 4, so the value starts at 6; an empty value still leaves the space to skip.
    std::size_t pos = 0;
    while (pos < lines.size()) {
        auto end = lines.find("\r\n", pos);
        auto line = lines.substr(pos, end - pos);
        auto colon = line.find(':');
        if (!f(line.substr(0, colon), line.substr(colon + 2), pos, end + 2)) {
            return;
        }
        pos = end + 2;
    }
}

}  // namespace

// The length picks the single candidate, so a lookup costs at most one comparison; -1 means the
// name is not indexed.
int responseFields::knownIndex(std::string_view name) {
    switch (name.size()) {
        case 4: return equalsIgnoreAsciiCase(name, "date") ? 0 : -1;
        case 10: return equalsIgnoreAsciiCase(name, "connection") ? 1 : -1;
        case 14: return equalsIgnoreAsciiCase(name, "content-length") ? 2 : -1;
        case 17: return equalsIgnoreAsciiCase(name, "transfer-encoding") ? 3 : -1;
        default: return -1;
    }
}

void responseFields::note(std::string_view name, std::size_t lineStart) {
    // Only the first line of a repeated field is noted, since find() returns the first value. The
    // offset is stored plus one, so a line at 0 is distinct from absent.
    if (auto i = knownIndex(name); i >= 0 && known_[i] == 0) {
        known_[i] = static_cast<std::uint32_t>(lineStart + 1);
    }
}

void responseFields::reindex() {
    known_ = {};
    eachLine(lines_, [&](std::string_view n, std::string_view, std::size_t start, std::size_t) {
        note(n, start);
        return true;
    });
}

void responseFields::add(std::string_view name, std::string_view value) {
    note(name, lines_.size());
    appendFieldLine(lines_, name, value);
}

void responseFields::addCanonical(std::string_view name, std::string_view value) {
    // Must come before the append, while the size is still the offset where the new line starts.
    note(name, lines_.size());
    lines_.reserve(lines_.size() + name.size() + value.size() + 4);
    appendCanonicalHeaderKey(lines_, name);
    lines_ += ": ";
    lines_ += value;
    lines_ += "\r\n";
}

// Neither argument may be a view into lines_, such as one from find(): erase() can replace that
// string before add() reads them.
void responseFields::set(std::string_view name, std::string_view value) {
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
    // Without a match the string and its index stay as they were, and views into it stay valid.
    if (found) {
        lines_ = std::move(kept);
        reindex();
    }
}

// The view returned points into lines_, so it holds only until the fields change.
std::optional<std::string_view> responseFields::find(std::string_view name) const {
    std::optional<std::string_view> value;
    std::string_view from = lines_;
    if (auto i = knownIndex(name); i >= 0) {
        if (known_[i] == 0) {
            return value;
        }
        // After "Server: a" and its line end, Date starts at 11 and is noted as 12; dropping 11
        // characters puts it first.
        from.remove_prefix(known_[i] - 1);
    }
    eachLine(from, [&](std::string_view n, std::string_view v, std::size_t, std::size_t) {
        if (equalsIgnoreAsciiCase(n, name)) {
            value = v;
            return false;
        }
        return true;
    });
    return value;
}

}  // namespace pellix
