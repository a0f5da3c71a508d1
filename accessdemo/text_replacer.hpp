#pragma once
#include <span>
#include <string>
#include <string_view>

namespace pellix {

struct replacement {
    std::string_view From;  // never empty
    std::string_view To;
};

// Copies `text` in one left-to-right pass, writing `To` wherever a `From` begins and
// resuming after that `From`. Where several begin at one place the first in `pairs`
// wins. Inserted texts are never scanned again. Pure.
std::string replaceAll(std::string_view text, std::span<const replacement> pairs);

}  // namespace pellix
