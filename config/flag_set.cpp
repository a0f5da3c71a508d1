/*
 * Turns a command line into the values of flags defined beforehand, and builds the usage text from
 * the same definitions. The define calls put one entry per flag into a shared map and return
 * references into it, so callers define first, then parse, then read through those references.
 * Parsing changes the entries in place; its syntax and value errors pass through one helper that
 * prints the message and the usage before returning the error.
 */
#include "config/flag_set.hpp"

#include <cassert>

#include "config/quote_text.hpp"

namespace pellix {
namespace {

// The parser's own texts.
constexpr std::string_view helpRequestedText = "flag: help requested";
constexpr std::string_view undefinedFlagText = "flag provided but not defined: -";
constexpr std::string_view badSyntaxText = "bad flag syntax: ";
constexpr std::string_view missingArgumentText = "flag needs an argument: -";
constexpr std::string_view invalidBooleanText = "invalid boolean value ";
constexpr std::string_view nestedParseErrorText = "parse error";

// The boolean words a flag accepts after "=".
std::optional<bool> parseBoolWord(std::string_view word) {
    // Spellings are matched exactly, so "tRUE" or "yes" is no boolean word and gives nullopt.
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (word == yes) {
            return true;
        }
    }
    for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (word == no) {
            return false;
        }
    }
    return std::nullopt;
}

}  // namespace

const std::string& flagSet::defineText(std::string_view name, std::string_view defaultValue,
                                       std::string_view usage) {
    // std::map never moves its entries, so the returned reference stays good while later flags are
    // added. `inserted` is false when the name is already defined, which callers must avoid.
    auto [it, inserted] = flags_.emplace(std::string(name), flag{});
    assert(inserted);
    it->second.text = defaultValue;
    it->second.defaultText = defaultValue;
    it->second.usage = usage;
    return it->second.text;
}

const bool& flagSet::defineBool(std::string_view name, bool defaultValue, std::string_view usage) {
    auto [it, inserted] = flags_.emplace(std::string(name), flag{});
    assert(inserted);
    it->second.isBool = true;
    it->second.boolean = defaultValue;
    it->second.defaultText = defaultValue ? "true" : "false";
    it->second.usage = usage;
    return it->second.boolean;
}

std::optional<Error> flagSet::parse(const std::vector<std::string>& arguments) {
    // The header has no increment because a text flag may use up two arguments; the body advances
    // `i` itself.
    for (std::size_t i = 0; i < arguments.size();) {
        std::string_view arg = arguments[i];
        // The size test also covers an empty argument and keeps arg[1] below in range.
        if (arg.size() < 2 || arg[0] != '-') {
            return std::nullopt;  // a lone "-" or the first non-flag ends the flags
        }
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {
                return std::nullopt;  // "--" is consumed and ends the flags
            }
        }
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail(std::string(badSyntaxText) + std::string(arg));
        }
        ++i;

        std::optional<std::string_view> value;
        // Only the first "=" splits: "-a=b=c" gives name "a" and value "b=c". "-a=" gives an empty
        // value, which differs from no value. The value is cut before `name` is shortened, because
        // `eq` is an offset into the full text.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        auto it = flags_.find(name);
        if (it == flags_.end()) {
            if (name == "h" || name == "help") {
                write(usage());
                return Error{std::string(helpRequestedText), ErrorKind::helpRequested};
            }
            return fail(std::string(undefinedFlagText) + std::string(name));
        }
        flag& f = it->second;
        if (f.isBool) {
            // A boolean flag leaves the next argument alone: in "-b false" the flag becomes true
            // and "false" then ends the parsing.
            if (!value) {
                f.boolean = true;
                continue;
            }
            auto parsed = parseBoolWord(*value);
            if (!parsed) {
                return fail(std::string(invalidBooleanText) + quoteText(*value) + " for -" + std::string(name) +
                            ": " + std::string(nestedParseErrorText));
            }
            f.boolean = *parsed;
            continue;
        }
        if (!value) {
            // `i` already points past the flag, so equality means that the flag was the last
            // argument.
            if (i == arguments.size()) {
                return fail(std::string(missingArgumentText) + std::string(name));
            }
            value = arguments[i];  // taken whatever it looks like, even "-h"
            ++i;
        }
        // The characters are copied, so `arguments` need not outlive the call. When a flag is
        // repeated, the last value wins.
        f.text = *value;
    }
    return std::nullopt;
}

std::string flagSet::usage() const {
    std::string out = "Usage of " + name_ + ":\n";
    for (const auto& [name, f] : flags_) {
        out += "  -";
        out += name;
        if (!f.isBool) {
            out += " string";
        }
        out += "\n    \t";
        out += f.usage;
        // The stored default is shown, not the current value, so flags parsed earlier on the same
        // line do not change the usage text.
        if (f.isBool ? f.defaultText != "false" : !f.defaultText.empty()) {
            out += " (default ";
            out += f.isBool ? f.defaultText : quoteText(f.defaultText);
            out += ")";
        }
        out += "\n";
    }
    return out;
}

Error flagSet::fail(std::string text) {
    write(text + "\n" + usage());
    return Error{std::move(text)};
}

void flagSet::write(std::string_view text) {
    if (out_ != nullptr) {
        out_->write(text.data(), static_cast<std::streamsize>(text.size()));
    }
}

}  // namespace pellix
