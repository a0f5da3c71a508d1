/*
 * Encodes a log record as one line of JSON ended by a line feed. The size is bounded first, then
 * the line is written through a bare pointer with no bounds checks, so maxLineSize must cover
 * whatever writeLogLine can put out. A field added to one has to be added to the other.
 */
#include "logging/log_line.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

#include "common/json_string.hpp"

namespace pellix {
namespace {

constexpr std::size_t maxIntSize = 20;  // "-9223372036854775808"

// Writes "key":value for the fields that are present, joined by commas, into
// room sized by maxLineSize. Keys are passed with their quotes and colon already
// in place ("\"ts\":").
class lineEncoder {
public:
    explicit lineEncoder(char* out) : out_(out) { *out_++ = '{'; }
    void text(std::string_view key, std::string_view value, bool always = false) {
        if (always || !value.empty()) {
            out_ = writeJSONString(key_(key), value);
        }
    }
    // Zero counts as absent, so a duration of 0 ms does not appear in the line.
    void integer(std::string_view key, std::int64_t value) {
        if (value != 0) {
            out_ = writeInt(key_(key), value);
        }
    }
    // A value holding neither a string nor a list writes nothing, not even the key. An empty list
    // is still written, as [].
    void ports(std::string_view key, const allowedPortsValue& value) {
        if (auto* s = std::get_if<std::string>(&value)) {
            out_ = writeJSONString(key_(key), *s);
        } else if (auto* list = std::get_if<std::vector<std::int64_t>>(&value)) {
            char* out = key_(key);
            *out++ = '[';
            for (std::size_t i = 0; i < list->size(); ++i) {
                if (i > 0) {
                    *out++ = ',';
                }
                out = writeInt(out, (*list)[i]);
            }
            *out++ = ']';
            out_ = out;
        }
    }
    char* finish() {
        *out_++ = '}';
        *out_++ = '\n';
        return out_;
    }

private:
    static char* writeInt(char* out, std::int64_t v) { return std::to_chars(out, out + maxIntSize, v).ptr; }
    // Writes the comma that the previous member left off, then the key, and returns where the
    // value goes. The caller must set out_ to the end of that value.
    char* key_(std::string_view quotedKey) {
        if (!first_) {
            *out_++ = ',';
        }
        first_ = false;
        std::memcpy(out_, quotedKey.data(), quotedKey.size());
        return out_ += quotedKey.size();
    }
    char* out_;
    bool first_ = true;
};

}  // namespace

// The fixed part (braces, keys, commas and integers) stays under 420 bytes.
std::size_t maxLineSize(const logRecord& r) {
    std::size_t size = 512;
    for (const std::string* text : {&r.Schema, &r.Timestamp, &r.Level, &r.Event, &r.Message, &r.Host, &r.Method,
                                    &r.Path, &r.Error, &r.ListenHost, &r.TargetHost, &r.DomainSuffix, &r.HealthPath}) {
        size += maxJSONStringSize(text->size());
    }
    if (auto* s = std::get_if<std::string>(&r.AllowedPorts)) {
        size += maxJSONStringSize(s->size());
    } else if (auto* list = std::get_if<std::vector<std::int64_t>>(&r.AllowedPorts)) {
        // Two brackets, and for each port up to 20 characters and a comma: three ports add 2 + 3 *
        // 21 = 65.
        size += 2 + list->size() * (maxIntSize + 1);
    }
    return size;
}

char* writeLogLine(char* out, const logRecord& r) {
    // The four members passed with true appear even when empty; the others are dropped then.
    lineEncoder e(out);
    e.text("\"schema\":", r.Schema, true);
    e.text("\"ts\":", r.Timestamp, true);
    e.text("\"level\":", r.Level, true);
    e.text("\"event\":", r.Event, true);
    e.text("\"message\":", r.Message);
    e.text("\"host\":", r.Host);
    e.text("\"method\":", r.Method);
    e.text("\"path\":", r.Path);
    e.integer("\"status\":", r.Status);
    e.integer("\"durationMs\":", r.DurationMs);
    e.text("\"error\":", r.Error);
    e.text("\"listenHost\":", r.ListenHost);
    e.integer("\"listenPort\":", r.ListenPort);
    e.text("\"targetHost\":", r.TargetHost);
    e.integer("\"targetPort\":", r.TargetPort);
    e.text("\"domainSuffix\":", r.DomainSuffix);
    e.ports("\"allowedPorts\":", r.AllowedPorts);
    e.text("\"healthPath\":", r.HealthPath);
    return e.finish();
}

std::string encodeLogLine(const logRecord& r) {
    std::string out(maxLineSize(r), '\0');
    // The string starts at the upper bound and is cut to the length really written.
    out.resize(static_cast<std::size_t>(writeLogLine(out.data(), r) - out.data()));
    return out;
}

}  // namespace pellix
