#pragma once
#include <string>
#include <string_view>

#include "common/incoming_request.hpp"
#include "config/proxy_config.hpp"

namespace pellix {

// The display texts of the demo page for one request. Plain value; holds nothing of
// the request.
struct accessDemoModel {
    bool Authenticated = false;           // NormalizedEmail is not empty
    std::string Host = {};                // normalizeHost of the request's Host
    std::string DemoURL = {};             // empty without a domain suffix
    std::string LogoutURL = {};           // Cloudflare Access sign-out for the requested host
    std::string Email = {};               // EmailHeader, or else ClaimEmail untrimmed
    std::string NormalizedEmail = {};     // normalizeAccessEmail(Email)
    std::string EmailHeader = {};         // first Cf-Access-Authenticated-User-Email, trimmed
    bool AssertionReceived = false;
    std::string DecodeError = {};         // empty, or the decode error of the assertion
    std::string ClaimEmail = {};          // "email"
    std::string Subject = {};             // "sub"
    std::string Issuer = {};              // "iss"
    std::string Audience = {};            // "aud"
    std::string TokenType = {};           // "type"
    std::string IssuedAt = {};            // "iat"
    std::string NotBefore = {};           // "nbf"
    std::string ExpiresAt = {};           // "exp"

    bool operator==(const accessDemoModel&) const = default;
};

// Reads the Access email field, the Access assertion and the Host of `request`, and
// the DomainSuffix of `config`. A malformed assertion ends up in DecodeError with all
// claim texts empty. Pure; never throws.
accessDemoModel buildAccessDemoModel(const incomingRequest& request, const proxyConfig& config);

// Trimmed, with bytes that are not valid UTF-8 as U+FFFD, and lower case (Unicode
// simple mapping). Pure.
std::string normalizeAccessEmail(std::string_view email);

// "https://test." and the suffix; empty for an empty suffix. Pure.
std::string accessDemoURL(std::string_view domainSuffix);

// The sign-out URL on the normal form of `host` (https, no port), or the bare sign-out
// path when that form is empty. Pure.
std::string accessLogoutURL(std::string_view host);

}  // namespace pellix
