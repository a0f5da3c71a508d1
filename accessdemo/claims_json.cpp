#include "accessdemo/claims_json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "accessdemo/valid_utf8.hpp"

namespace pellix {
namespace {

constexpr std::size_t maxNestingDepth = 10000;

// The value of four hex digits at the start of `text`, or -1.
int hexUnit(std::string_view text) {
    if (text.size() < 4) {
        return -1;
    }
    int unit = 0;
    for (char ch : text.substr(0, 4)) {
        int digit = ch >= '0' && ch <= '9'   ? ch - '0'
                    : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                    : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                             : -1;
        if (digit < 0) {
            return -1;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit < 0xE000; }

// Boost.JSON rejects escapes of lone surrogates; they are to read as U+FFFD, so each
// one is rewritten as "\ufffd" before parsing. A high surrogate keeps its escape only
// when a low one follows directly; otherwise the escape after it is judged on its own.
// Escapes are paired from the left, so "\\ud800" (an escaped backslash) stays as it
// is. Outside strings any backslash is a syntax error, rewritten or not.
std::string replaceLoneSurrogateEscapes(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    std::size_t i = 0;
    while (i < json.size()) {
        if (json[i] != '\\') {
            out.push_back(json[i]);
            ++i;
            continue;
        }
        int unit = i + 1 < json.size() && json[i + 1] == 'u' ? hexUnit(json.substr(i + 2)) : -1;
        if (unit < 0xD800 || unit >= 0xE000) {
            out.append(json.substr(i, 2));  // any other escape, or a backslash at the end
            i += 2;
            continue;
        }
        if (isHighSurrogate(unit) && json.substr(i + 6, 2) == "\\u" && isLowSurrogate(hexUnit(json.substr(i + 8)))) {
            out.append(json.substr(i, 12));
            i += 12;
            continue;
        }
        out.append("\\ufffd");
        i += 6;
    }
    return out;
}

// Builds the document as Boost.JSON values from the parser's events. Numbers are
// converted from their text here, because the parser's own conversion is not always
// correctly rounded.
class claimsBuilder {
public:
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    boost::json::value& root() { return root_; }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_array_begin(boost::system::error_code&) {
        open_.push_back({boost::json::array(), {}});
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
    bool on_object_begin(boost::system::error_code&) {
        open_.push_back({boost::json::object(), {}});
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        add(boost::json::string(text_));
        text_.clear();
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        open_.back().key.swap(text_);
        text_.clear();
        return true;
    }

    bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code& ec) {
        return addNumber(s, 0.0, ec);
    }
    bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code& ec) {
        return addNumber(s, 0.0, ec);
    }
    bool on_double(double approximate, boost::json::string_view s, boost::system::error_code& ec) {
        return addNumber(s, approximate, ec);
    }

    bool on_bool(bool b, boost::system::error_code&) {
        add(boost::json::value(b));
        return true;
    }
    bool on_null(boost::system::error_code&) {
        add(boost::json::value(nullptr));
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

private:
    struct openContainer {
        boost::json::value container;
        std::string key;  // the key whose value comes next, for an object
    };

    void add(boost::json::value value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return;
        }
        openContainer& top = open_.back();
        if (top.container.is_array()) {
            top.container.get_array().push_back(std::move(value));
        } else {
            top.container.get_object().insert_or_assign(top.key, std::move(value));  // the last duplicate wins
        }
    }

    bool close() {
        boost::json::value done = std::move(open_.back().container);
        open_.pop_back();
        add(std::move(done));
        return true;
    }

    // `approximate` is the parser's value, used only to tell an overflow from an
    // underflow when the exact conversion is out of range.
    bool addNumber(boost::json::string_view last, double approximate, boost::system::error_code& ec) {
        number_.append(last.data(), last.size());
        double number = 0;
        auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), number);
        if (err == std::errc::result_out_of_range && std::fabs(approximate) < 1) {
            number = number_.starts_with('-') ? -0.0 : 0.0;
        } else if (err != std::errc() || end != number_.data() + number_.size()) {
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        number_.clear();
        add(boost::json::value(number));
        return true;
    }

    boost::json::value root_;
    std::vector<openContainer> open_;  // innermost last
    std::string text_;                 // the string or key being read
    std::string number_;               // the number being read
};

}  // namespace

Result<accessClaims> parseClaimsJSON(std::string_view json) {
    const Error invalid{"invalid JSON"};
    std::string text = replaceLoneSurrogateEscapes(toValidUTF8(json));
    boost::json::parse_options options;
    options.max_depth = maxNestingDepth;
    try {
        boost::json::basic_parser<claimsBuilder> parser(options);
        boost::system::error_code ec;
        std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
        if (ec || !parser.done() || used != text.size()) {
            return invalid;
        }
        boost::json::value& root = parser.handler().root();
        if (root.is_null()) {
            return accessClaims();
        }
        if (!root.is_object()) {
            return invalid;
        }
        return accessClaims(std::move(root.get_object()));
    } catch (const std::exception&) {
        return invalid;  // the builder ran out of memory
    }
}

}  // namespace pellix
