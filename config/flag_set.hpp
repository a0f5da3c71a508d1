#pragma once
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace pellix {

// A command-line flag parser with generated usage text. Flags are written with one
// or two dashes; a text flag takes the text after "=" or else the next argument, a
// boolean flag takes only an "=" value. Parsing stops at the first argument that is
// not a flag, at a lone "-" and after "--". Errors are returned, never thrown and
// never acted on; before returning one the set writes the error line and the usage
// text to its output. Not thread-safe.
class flagSet {
public:
    // The output starts as a sink that discards everything.
    explicit flagSet(std::string name) : name_(std::move(name)) {}

    // Where usage text and error lines go; `out` must outlive every parse.
    void setOutput(std::ostream& out) { out_ = &out; }

    // Define a flag; a name is defined once. The returned reference holds the
    // flag's value, the default until parsing sets it, and lives as long as the set.
    const std::string& defineText(std::string_view name, std::string_view defaultValue, std::string_view usage);
    const bool& defineBool(std::string_view name, bool defaultValue, std::string_view usage);

    // Parses the arguments (without the program name) into the defined flags.
    // "-h", "-help" and their other spellings, when not defined as flags, write the
    // usage text and give the error of kind helpRequested. The first failure ends
    // parsing; flags parsed before it keep their values.
    std::optional<Error> parse(const std::vector<std::string>& arguments);

    // "Usage of <name>:" and every flag in ascending byte order of its name, with
    // its usage and its default when that is not the empty value of its kind.
    std::string usage() const;

private:
    struct flag {
        bool isBool = false;
        std::string text;  // the value of a text flag
        bool boolean = false;
        std::string defaultText;  // the default as usage shows it: "true"/"false" for a boolean
        std::string usage;
    };

    // Writes the error line and the usage text, and returns the error.
    Error fail(std::string text);
    void write(std::string_view text);

    std::string name_;
    std::map<std::string, flag, std::less<>> flags_;
    std::ostream* out_ = nullptr;  // null discards
};

}  // namespace pellix
