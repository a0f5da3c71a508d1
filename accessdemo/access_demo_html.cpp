/*
 * Renders an accessDemoModel as the HTML page. renderAccessDemoHTML first prepares one finished
 * fragment per placeholder, then replaceAll inserts them into accessDemoTemplate. Each text from
 * the model must be escaped exactly once on the way: logoutButton, demoLink and claimRow return
 * markup with their values already escaped, while jwtStatus returns plain text that the renderer
 * escapes.
 */
#include "accessdemo/access_demo_html.hpp"

#include <array>

#include "accessdemo/access_demo_texts.hpp"
#include "accessdemo/escape_html.hpp"
#include "accessdemo/page_style.hpp"
#include "accessdemo/page_template.hpp"
#include "accessdemo/text_replacer.hpp"
#include "common/text.hpp"

namespace pellix {
namespace {

// Between claim rows: a line feed and the indentation of the {{CLAIM_ROWS}} line.
constexpr std::string_view claimRowSeparator = "\n        ";

// The fallback is chosen before escaping, so the blank test sees the raw value.
std::string escapedOr(std::string_view value, std::string_view fallbackText) {
    return escapeHTML(fallback(value, fallbackText));
}

// Empty for an anonymous visitor, which leaves nothing in the button's place. LogoutURL can
// contain the request's host and sits inside an attribute, hence the escaping.
std::string logoutButton(const accessDemoModel& model) {
    if (!model.Authenticated) {
        return {};
    }
    return R"(<div class="actions"><a class="button secondary" href=")" + escapeHTML(model.LogoutURL) + R"(">)" +
           std::string(signOutText) + "</a></div>";
}

std::string demoLink(const accessDemoModel& model) {
    if (model.DemoURL.empty()) {
        return {};
    }
    return R"(<a class="button" href=")" + escapeHTML(model.DemoURL) + R"(">)" + std::string(openDemoText) + "</a>";
}

// Returns plain text, so the caller has to escape it. An assertion without a dot reads "received,
// decode error: invalid JWT shape".
std::string jwtStatus(const accessDemoModel& model) {
    if (!model.AssertionReceived) {
        return std::string(notReceivedText);
    }
    if (model.DecodeError.empty()) {
        return std::string(jwtReceivedText);
    }
    return std::string(jwtDecodeErrorText) + model.DecodeError;
}

std::string claimRows(const accessDemoModel& model) {
    // The views point into `model`, so nothing is copied. Array order is the order of the rows on
    // the page.
    const std::array<std::pair<std::string_view, std::string_view>, 8> claims = {{
        {"email", model.ClaimEmail},
        {"sub", model.Subject},
        {"iss", model.Issuer},
        {"aud", model.Audience},
        {"type", model.TokenType},
        {"iat", model.IssuedAt},
        {"nbf", model.NotBefore},
        {"exp", model.ExpiresAt},
    }};
    std::string rows;
    for (const auto& [label, value] : claims) {
        // claimRow returns markup even for a blank value, so `rows` is empty only before the first
        // row.
        if (!rows.empty()) {
            rows.append(claimRowSeparator);
        }
        rows.append(claimRow(label, value));
    }
    return rows;
}

}  // namespace

std::string renderAccessDemoHTML(const accessDemoModel& model) {
    const bool in = model.Authenticated;
    // Escaped once here and used twice: inside the head and for {{TITLE}}.
    const std::string title = escapeHTML(in ? authenticatedTitle : anonymousTitle);
    const std::string head = pageHead(title);
    const std::string statusText = escapeHTML(in ? authenticatedStatusText : anonymousStatusText);
    const std::string host = escapeHTML(model.Host);
    const std::string logout = logoutButton(model);
    const std::string email = escapedOr(model.Email, notReceivedText);
    const std::string normalizedEmail = escapedOr(model.NormalizedEmail, notAvailableText);
    const std::string emailHeader = escapedOr(model.EmailHeader, notReceivedText);
    const std::string jwt = escapeHTML(jwtStatus(model));
    const std::string rows = claimRows(model);
    const std::string demo = demoLink(model);
    // The fragments are named locals so that they outlive the replaceAll call. The status class is
    // inserted unescaped because it is one of two fixed words.
    const replacement placeholders[] = {
        {"{{HEAD}}", head},
        {"{{TITLE}}", title},
        {"{{STATUS_CLASS}}", in ? authenticatedStatusClass : anonymousStatusClass},
        {"{{STATUS_TEXT}}", statusText},
        {"{{HOST}}", host},
        {"{{LOGOUT_BUTTON}}", logout},
        {"{{EMAIL}}", email},
        {"{{NORMALIZED_EMAIL}}", normalizedEmail},
        {"{{EMAIL_HEADER}}", emailHeader},
        {"{{JWT_STATUS}}", jwt},
        {"{{CLAIM_ROWS}}", rows},
        {"{{DEMO_LINK}}", demo},
    };
    return replaceAll(accessDemoTemplate, placeholders);
}

std::string claimRow(std::string_view label, std::string_view value) {
    return R"(<div class="key">)" + escapeHTML(label) + R"(</div><div class="value">)" +
           escapedOr(value, notAvailableText) + "</div>";
}

// Returns one of its two arguments as a view, so the chosen text must outlive the result. "  "
// gives the fallback, while " a " comes back with its spaces.
std::string_view fallback(std::string_view value, std::string_view fallbackText) {
    return trimSpace(value).empty() ? fallbackText : value;
}

}  // namespace pellix
