#pragma once
#include <string_view>

namespace pellix {

// The demo page as one ASCII HTML document with the placeholders {{HEAD}} (at its
// start, filled with pageHead), {{TITLE}},
// {{STATUS_CLASS}}, {{STATUS_TEXT}}, {{HOST}}, {{LOGOUT_BUTTON}}, {{EMAIL}},
// {{NORMALIZED_EMAIL}}, {{EMAIL_HEADER}}, {{JWT_STATUS}}, {{CLAIM_ROWS}} and
// {{DEMO_LINK}}. {{CLAIM_ROWS}} stands on a line of its own after eight spaces.
extern const std::string_view accessDemoTemplate;

}  // namespace pellix
