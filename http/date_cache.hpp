#pragma once
#include <ctime>
#include <string_view>

namespace pellix {

// The Date field value of responses, formatted once a second.
class dateCache {
public:
    std::string_view now() {
        std::time_t t = std::time(nullptr);
        if (t != last_) {
            last_ = t;
            std::tm tm{};
            gmtime_r(&t, &tm);
            size_ = std::strftime(text_, sizeof text_, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        }
        return {text_, size_};
    }

private:
    std::time_t last_ = -1;
    char text_[32] = {};
    std::size_t size_ = 0;
};

}  // namespace pellix
