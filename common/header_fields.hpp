#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellix {

// The canonical form of a field name: the first letter and every letter after a
// hyphen upper case, all other letters lower case ("content-type" -> "Content-Type").
std::string canonicalHeaderKey(std::string_view name);
// The same, appended to `out`.
void appendCanonicalHeaderKey(std::string& out, std::string_view name);
// The same, written at `out`, which has room for name.size() bytes; returns the
// end of what was written.
char* writeCanonicalHeaderKey(char* out, std::string_view name);

// Writes one field line of a message head at `out`, which has room for
// name.size() + value.size() + 4 bytes: "name: value" and CR LF, the name in
// canonical form when `canonicalize`. Returns the end of what was written.
inline char* writeFieldLine(char* out, std::string_view name, std::string_view value, bool canonicalize = false) {
    if (canonicalize) {
        out = writeCanonicalHeaderKey(out, name);
    } else {
        std::memcpy(out, name.data(), name.size());
        out += name.size();
    }
    *out++ = ':';
    *out++ = ' ';
    std::memcpy(out, value.data(), value.size());
    out += value.size();
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

// Appends one field line of a message head: "name: value" and CR LF.
inline void appendFieldLine(std::string& out, std::string_view name, std::string_view value) {
    std::size_t at = out.size();
    out.resize(at + name.size() + value.size() + 4);  // one growth, then plain copies
    writeFieldLine(out.data() + at, name, value);
}

// The field lines of a head ("Name: value" CR LF each, the last CR LF may be
// missing) as pairs in order, each split at its first ": "; a line without one
// is skipped. Pure.
std::vector<std::pair<std::string_view, std::string_view>> fieldPairs(std::string_view lines);

// The value of the first field `name` (ASCII letters in any case) among field
// lines as fieldPairs reads them; "" when it is absent. Pure.
std::string_view fieldLineValue(std::string_view lines, std::string_view name);

struct headerFieldView {
    std::string_view Name;
    std::string_view Value;
};

struct headerField {
    std::string Name;  // canonical form
    std::string Value;
};

// Header fields as a multimap: names stored canonical, each name's values in the
// order received. Lookups take a name in any letter case. Every field lives in
// one text as the line a head carries ("Name: value" and CR LF), so once that has
// grown, adding a field allocates nothing, clear() keeps the room for the next
// request, and a head is written by copying runs of lines. Not thread-safe.
class headerFields {
    struct entry {
        std::uint32_t at;  // where the line starts in text_: the name, ": ", the value, CR LF
        std::uint32_t nameSize;
        std::uint32_t valueSize;
        std::uint32_t end() const { return at + nameSize + valueSize + 4; }
    };

public:
    // Appends one value under the canonical form of `name`.
    void add(std::string_view name, std::string_view value) { addLine(name, value, false); }
    // The same for a name already in canonical form, copied as it is.
    void addCanonical(std::string_view name, std::string_view value) { addLine(name, value, true); }
    // Replaces every value of `name` with the one value.
    void set(std::string_view name, std::string_view value);
    void erase(std::string_view name);
    // The first value of `name`, or the empty text when it is absent.
    std::string_view get(std::string_view name) const;
    // Whether `name` is present, with any value (the empty one too).
    bool has(std::string_view name) const { return find(name) != nullptr; }
    // No fields, the room kept.
    void clear() {
        text_.clear();
        entries_.clear();
    }

    // Visits the fields in order as views, valid until the fields change.
    class iterator {
    public:
        using value_type = headerFieldView;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const headerFields* fields, std::size_t index) : fields_(fields), index_(index) {}
        headerFieldView operator*() const { return fields_->view(fields_->entries_[index_]); }
        iterator& operator++() {
            ++index_;
            return *this;
        }
        iterator operator++(int) {
            auto before = *this;
            ++index_;
            return before;
        }
        bool operator==(const iterator& other) const { return index_ == other.index_; }

    private:
        const headerFields* fields_ = nullptr;
        std::size_t index_ = 0;
    };
    // Appends the line of every field in order, but those `skip` takes (a
    // headerFieldView -> bool), copying each run of lines kept in one piece.
    template <class Skip>
    void appendLines(std::string& out, Skip skip) const {
        std::size_t runAt = 0;
        std::size_t runEnd = 0;
        for (const entry& e : entries_) {
            if (skip(view(e))) {
                continue;
            }
            if (e.at != runEnd) {
                out.append(text_, runAt, runEnd - runAt);
                runAt = e.at;
            }
            runEnd = e.end();
        }
        out.append(text_, runAt, runEnd - runAt);
    }
    // The bytes of every field's line, and at most as many of lines erased.
    std::size_t linesSize() const { return text_.size(); }

    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, entries_.size()}; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    void addLine(std::string_view name, std::string_view value, bool canonical);
    const entry* find(std::string_view name) const;
    headerFieldView view(const entry& e) const {
        const char* name = text_.data() + e.at;
        return {{name, e.nameSize}, {name + e.nameSize + 2, e.valueSize}};
    }

    std::string text_;
    std::vector<entry> entries_;  // in arrival order
};

}  // namespace pellix
