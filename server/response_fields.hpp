#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/net.hpp"

namespace pellix {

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
    // Replaces every value of `name` with the one value, placed last.
    void set(std::string_view name, std::string_view value);
    void set(http::field name, std::string_view value) { set(http::to_string(name), value); }
    void erase(std::string_view name);
    void erase(http::field name) { erase(http::to_string(name)); }
    bool has(std::string_view name) const { return find(name).has_value(); }
    // The first value of `name`, if it has one.
    std::optional<std::string_view> find(std::string_view name) const;
    void clear() {
        lines_.clear();
        known_ = {};
    }

    const std::string& lines() const { return lines_; }

private:
    // The fields the server itself looks up (Date, Connection, Content-Length,
    // Transfer-Encoding) are noted as they are added, so a lookup needs no scan.
    static int knownIndex(std::string_view name);
    void note(std::string_view name, std::size_t lineStart);
    void reindex();

    std::string lines_;
    std::array<std::uint32_t, 4> known_{};  // 1 + where the first line of each starts; 0: absent
};

}  // namespace pellix
