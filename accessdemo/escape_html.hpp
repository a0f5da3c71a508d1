#pragma once
#include <string>
#include <string_view>

namespace pellix {

// `text` with & ' < > and the double quote written as "&amp;", "&#39;", "&lt;",
// "&gt;" and "&#34;", in one pass; every other byte unchanged. Pure.
std::string escapeHTML(std::string_view text);

}  // namespace pellix
