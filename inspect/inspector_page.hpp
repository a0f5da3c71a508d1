#pragma once
#include <string>
#include <string_view>

namespace pellix {

// The request inspector's page (inspect/inspector_page.html, built into the
// binary) with every {{NONCE}} replaced by `nonce`, the value the answer's
// Content-Security-Policy allows for the page's one <style> and one <script>.
// The page fills itself from requests.json; nothing else in it is templated.
// `nonce` is written as it is, so it must be base64 (no quotes, no markup). Pure.
std::string renderInspectorPage(std::string_view nonce);

}  // namespace pellix
