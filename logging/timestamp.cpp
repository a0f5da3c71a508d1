#include "logging/timestamp.hpp"

#include <cstdint>

#include "common/date_format.hpp"

namespace pellix {

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
    std::string out;
    out.reserve(32);  // "2262-04-11T23:47:16.854775807Z" is 30
    appendTimestamp(out, t);
    return out;
}

void appendTimestamp(std::string& out, std::chrono::system_clock::time_point t, timestampCache* cache) {
    using namespace std::chrono;
    // The whole second and the nanoseconds into it, taken apart in integers: a
    // second before the earliest nanosecond instant has no nanosecond count, so
    // floor<seconds> and a subtraction in nanoseconds would overflow there.
    constexpr std::int64_t perSecond = 1'000'000'000;
    std::int64_t count = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::int64_t second = count / perSecond;
    std::int64_t frac = count % perSecond;
    if (frac < 0) {
        second -= 1;
        frac += perSecond;
    }
    if (cache && cache->size != 0 && cache->second == second) {
        out.append(cache->text, cache->size);
    } else {
        std::size_t at = out.size();
        appendRFC3339Seconds(out, second);
        std::size_t size = out.size() - at;
        if (cache && size <= sizeof cache->text) {
            cache->second = second;
            cache->size = size;
            out.copy(cache->text, size, at);
        }
    }
    if (frac != 0) {
        char digits[10];
        digits[0] = '.';
        for (int i = 9; i > 0; --i) {
            digits[i] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        std::size_t size = sizeof digits;
        while (digits[size - 1] == '0') {
            --size;
        }
        out.append(digits, size);
    }
    out += 'Z';
}

}  // namespace pellix
