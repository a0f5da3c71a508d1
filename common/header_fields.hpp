#pragma once
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace pellix {

// The canonical form of a field name: the first letter and every letter after a
// hyphen upper case, all other letters lower case ("content-type" -> "Content-Type").
std::string canonicalHeaderKey(std::string_view name);
// The same, appended to `out`.
void appendCanonicalHeaderKey(std::string& out, std::string_view name);

// Appends one field line of a message head: "name: value" and CR LF.
inline void appendFieldLine(std::string& out, std::string_view name, std::string_view value) {
    std::size_t at = out.size();
    out.resize(at + name.size() + value.size() + 4);  // one growth, then plain copies
    char* p = out.data() + at;
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, value.data(), value.size());
    p += value.size();
    *p++ = '\r';
    *p = '\n';
}

struct headerFieldView {
    std::string_view Name;
    std::string_view Value;
};

struct headerField {
    std::string Name;  // canonical form
    std::string Value;
};

// Header fields as a multimap: names stored canonical, each name's values in the
// order received. Lookups take a name in any letter case. Not thread-safe.
class headerFields {
public:
    // Appends one value under the canonical form of `name`.
    void add(std::string_view name, std::string_view value);
    // Replaces every value of `name` with the one value.
    void set(std::string_view name, std::string_view value);
    void erase(std::string_view name);
    // The first value of `name`, or the empty text when it is absent.
    std::string_view get(std::string_view name) const;

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    void reserve(std::size_t n) { fields_.reserve(n); }

private:
    std::vector<headerField> fields_;  // in arrival order
};

}  // namespace pellix
