#pragma once
#include <ctime>
#include <string>
#include <string_view>

#include "common/date_format.hpp"

namespace pellix {

// The Date field value of responses, formatted once a second.
class dateCache {
public:
    std::string_view now() {
        std::time_t t = std::time(nullptr);
        if (t != last_) {
            last_ = t;
            text_.clear();
            appendHTTPDate(text_, t);
        }
        return text_;
    }

private:
    std::time_t last_ = -1;
    std::string text_;
};

}  // namespace pellix
