#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/wire/beast_http.hpp"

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

}  // namespace pellix
