#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/net.hpp"

namespace pellix {

// A field of a parsed message head: Beast's id for its name (`http::field::unknown`
// when Beast does not know the name) and views of the name and value as received.
struct parsedField {
    http::field Id;
    std::string_view Name;
    std::string_view Value;
};

// The fields of a parsed message head, each copied as it is parsed into one text
// owned here. A parser hands out views into its read buffer, or into a scratch
// buffer of its own for a folded value; both are reused before the head is
// relayed, so nothing may keep them. Once the text has grown, a connection's next
// head is stored without allocating. Views stay valid until the next add() or clear().
class parsedFields {
    struct entry {
        http::field id;
        std::uint32_t at;  // where the name starts in text_; the value follows it
        std::uint32_t nameSize;
        std::uint32_t valueSize;
    };

public:
    void add(http::field id, std::string_view name, std::string_view value) {
        entries_.push_back({id, static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size()),
                            static_cast<std::uint32_t>(value.size())});
        text_.append(name);
        text_.append(value);
    }
    void clear() {
        text_.clear();
        entries_.clear();
    }
    std::size_t size() const { return entries_.size(); }
    parsedField operator[](std::size_t i) const {
        const entry& e = entries_[i];
        const char* name = text_.data() + e.at;
        return {e.id, {name, e.nameSize}, {name + e.nameSize, e.valueSize}};
    }

private:
    std::string text_;
    std::vector<entry> entries_;  // in arrival order
};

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
