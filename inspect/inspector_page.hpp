#pragma once
#include <string>
#include <string_view>

namespace pellix {

// The request inspector's page (inspect/inspector_page.html, built into the
// binary) with every {{NONCE}} replaced by `nonce`, the value the answer's
// Content-Security-Policy allows for the page's one <style> and one <script>,
// and {{STYLE}} by `style`, the rules the proxy's pages share (each line
// indented four spaces and ended by a line feed), which the page's own follow.
// The page fills itself from requests.json; nothing else in it is templated.
// Both are written as they are: `nonce` must be base64 (no quotes, no markup).
// Pure.
std::string renderInspectorPage(std::string_view nonce, std::string_view style);

}  // namespace pellix
