// The log-line encoder on records with any bytes in every text and any integers:
// each line must be one line of one JSON object whose members are exactly the
// record's present fields, texts with invalid UTF-8 as U+FFFD and integers exact.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "accessdemo/valid_utf8.hpp"
#include "logging/log_line.hpp"

namespace {

using namespace pellix;

// recordFrom fills the fields and encodes checks them through this one table, so a text field
// without a row gets no fuzzed data.
struct textMember {
    std::string_view Key;
    std::string logRecord::*Field;
    bool Always = false;  // written even when empty
};
constexpr std::array<textMember, 13> textMembers{{
    {"schema", &logRecord::Schema, true},
    {"ts", &logRecord::Timestamp, true},
    {"level", &logRecord::Level, true},
    {"event", &logRecord::Event, true},
    {"message", &logRecord::Message},
    {"host", &logRecord::Host},
    {"method", &logRecord::Method},
    {"path", &logRecord::Path},
    {"error", &logRecord::Error},
    {"listenHost", &logRecord::ListenHost},
    {"targetHost", &logRecord::TargetHost},
    {"domainSuffix", &logRecord::DomainSuffix},
    {"healthPath", &logRecord::HealthPath},
}};

// Integers have no Always flag: zero counts as absent for each of them.
struct integerMember {
    std::string_view Key;
    std::int64_t logRecord::*Field;
};
constexpr std::array<integerMember, 4> integerMembers{{
    {"status", &logRecord::Status},
    {"durationMs", &logRecord::DurationMs},
    {"listenPort", &logRecord::ListenPort},
    {"targetPort", &logRecord::TargetPort},
}};

// The order of the draws, and so of the table rows, decides which input bytes reach which field.
// Changing it gives saved inputs another meaning.
logRecord recordFrom(FuzzedDataProvider& in) {
    logRecord r;
    for (const textMember& m : textMembers) {
        r.*m.Field = in.ConsumeRandomLengthString();
    }
    for (const integerMember& m : integerMembers) {
        r.*m.Field = in.ConsumeIntegral<std::int64_t>();
    }
    // A draw of 0 leaves AllowedPorts as a new record has it.
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 1: r.AllowedPorts = in.ConsumeRandomLengthString(); break;
        case 2: {
            // A size of 0 is wanted too: encodes expects an empty list to be written as an empty
            // array, not left out.
            std::vector<std::int64_t> ports(in.ConsumeIntegralInRange<std::size_t>(0, 8));
            for (std::int64_t& port : ports) {
                port = in.ConsumeIntegral<std::int64_t>();
            }
            r.AllowedPorts = std::move(ports);
            break;
        }
        default: break;
    }
    return r;
}

bool sameText(const boost::json::value* v, std::string_view text) {
    // A null v means the key is missing. The record may hold any bytes, so the expected text is
    // repaired before it is compared with the parsed one.
    return v != nullptr && v->is_string() && std::string_view(v->get_string()) == toValidUTF8(text);
}

bool sameInteger(const boost::json::value* v, std::int64_t n) {
    // The kind is checked before the value, so a number the parser read as a double fails even if
    // it is close to n.
    return v != nullptr && v->is_int64() && v->get_int64() == n;
}

// Order counts: the ports must stand in the array as they do in the record, duplicates included.
bool samePorts(const boost::json::value* v, const std::vector<std::int64_t>& ports) {
    if (v == nullptr || !v->is_array() || v->get_array().size() != ports.size()) {
        return false;
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (!sameInteger(&v->get_array()[i], ports[i])) {
            return false;
        }
    }
    return true;
}

// Whether `line` is the record's line: the members of the object it holds, their
// values and their number.
bool encodes(std::string_view line, const logRecord& r) {
    // The first newline must be the last character, so "{}\n" passes with 2 on both sides. For an
    // empty line both sides are the largest size_t, and it is the parse below that turns it down.
    if (line.find('\n') != line.size() - 1) {
        return false;
    }
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(line, ec);
    if (ec || !parsed.is_object()) {
        return false;
    }
    const boost::json::object& object = parsed.get_object();
    // Counts the members the record calls for; the comparison at the end then shows up members
    // that no lookup here asks for.
    std::size_t members = 0;
    for (const textMember& m : textMembers) {
        const std::string& text = r.*m.Field;
        if (m.Always || !text.empty()) {
            ++members;
            if (!sameText(object.if_contains(m.Key), text)) {
                return false;
            }
        }
    }
    for (const integerMember& m : integerMembers) {
        // A zero is not counted, so an encoder that wrote "status":0 would make the object one
        // member too large.
        if (std::int64_t n = r.*m.Field; n != 0) {
            ++members;
            if (!sameInteger(object.if_contains(m.Key), n)) {
                return false;
            }
        }
    }
    // Unlike the texts above, an empty string here still counts as a present member. When the
    // variant holds neither type, nothing is counted.
    if (const auto* text = std::get_if<std::string>(&r.AllowedPorts)) {
        ++members;
        if (!sameText(object.if_contains("allowedPorts"), *text)) {
            return false;
        }
    } else if (const auto* ports = std::get_if<std::vector<std::int64_t>>(&r.AllowedPorts)) {
        ++members;
        if (!samePorts(object.if_contains("allowedPorts"), *ports)) {
            return false;
        }
    }
    // A record with empty texts, zero integers and no ports must give exactly 4 members, those
    // marked Always; with a status of 200 and a port list it must give 6.
    return object.size() == members;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    logRecord record = recordFrom(in);
    // The abort is what makes libFuzzer report the input as a crash and keep it.
    if (!encodes(encodeLogLine(record), record)) {
        std::abort();
    }
    return 0;
}
