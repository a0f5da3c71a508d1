#pragma once
#include <string>
#include <string_view>

#include "accessdemo/access_demo_model.hpp"

namespace pellix {

// The demo page for `model`: the page template with its placeholders filled in one
// pass. Every value from the request is HTML-escaped; inserted values are never
// scanned for placeholders. Pure; builds everything per call.
std::string renderAccessDemoHTML(const accessDemoModel& model);

// One claim row: a "key" div with the escaped label directly followed by a "value"
// div with the escaped value, or "not available" when the value is blank. Pure.
std::string claimRow(std::string_view label, std::string_view value);

// `value` unchanged, or `fallbackText` when `value` is empty after trimming. Pure.
std::string_view fallback(std::string_view value, std::string_view fallbackText);

}  // namespace pellix
