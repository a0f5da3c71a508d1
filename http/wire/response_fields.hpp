#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/wire/beast_http.hpp"
#include "http/wire/parsed_fields.hpp"

namespace pellix {

// The fields the server itself looks up; noted as they are added, so a lookup
// needs no scan and no comparison of names.
enum class knownField : std::uint8_t { date, connection, contentLength, transferEncoding };

// The header fields of a response being written, kept as the lines they go out
// as ("Name: value" CR LF each, in the order set). Names are stored as given;
// lookups ignore letter case. Values hold no line break: they come from a parsed
// message or from this server's own texts.
class responseFields {
public:
    // Appends one value.
    void add(std::string_view name, std::string_view value);
    // Appends one value under the canonical form of `name`.
    void addCanonical(std::string_view name, std::string_view value);
    // The same for a parsed field; a name Beast knows takes its canonical form
    // from a table made once.
    void addCanonical(const parsedField& field);
    // Every field of a parsed head, each value under its canonical name.
    void addCanonical(const parsedFields& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            addCanonical(fields[i]);
        }
    }
    // Replaces every value of `name` with the one value, placed last.
    void set(std::string_view name, std::string_view value);
    void set(http::field name, std::string_view value) { set(http::to_string(name), value); }
    void erase(std::string_view name);
    void erase(http::field name) { erase(http::to_string(name)); }
    bool has(std::string_view name) const { return find(name).has_value(); }
    // The first value of `name`, if it has one.
    std::optional<std::string_view> find(std::string_view name) const;
    bool has(knownField name) const { return known_[index(name)] != 0; }
    std::optional<std::string_view> find(knownField name) const;
    void clear() {
        lines_.clear();
        known_ = {};
    }

    const std::string& lines() const { return lines_; }

private:
    static constexpr std::size_t index(knownField name) { return static_cast<std::size_t>(name); }
    // The index in `known_` of a name, or -1 when it is none of the known fields.
    static int knownIndex(std::string_view name);
    static int knownIndex(http::field id);
    void note(int index, std::size_t lineStart);
    // The value on the line that starts at `lineStart`.
    std::string_view valueAt(std::size_t lineStart) const;
    void reindex();

    std::string lines_;
    std::array<std::uint32_t, 4> known_{};  // 1 + where the first line of each starts; 0: absent
};

}  // namespace pellix
