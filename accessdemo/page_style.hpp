#pragma once
#include <string>
#include <string_view>

namespace pellix {

// The rules of the proxy's own pages (the demo page, the port list), one per line,
// each line indented four spaces and ended by a line feed: what goes between a
// page's <style> and </style> lines.
extern const std::string_view pageStyle;

// The start of one of the proxy's pages, from the doctype to its rules, with
// `title` (as HTML) in its title: the page goes on with rules of its own, if
// any, and the line "  </style>".
std::string pageHead(std::string_view title);

}  // namespace pellix
