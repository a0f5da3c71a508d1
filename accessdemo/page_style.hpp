#pragma once
#include <string_view>

namespace pellix {

// The rules of the proxy's own pages (the demo page, the port list), one per line,
// each line indented four spaces and ended by a line feed: what goes between a
// page's <style> and </style> lines.
extern const std::string_view pageStyle;

}  // namespace pellix
