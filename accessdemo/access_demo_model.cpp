/*
 * Gathers what the demo page shows from the request headers, the decoded assertion and the
 * configured domain suffix. buildAccessDemoModel decodes the assertion once and reads every claim
 * from that result; a failed decode yields an empty map, so the claim texts simply stay empty. The
 * email fields build on each other and must be filled in order: header and claim, then Email,
 * NormalizedEmail and Authenticated.
 */
#include "accessdemo/access_demo_model.hpp"

#include "accessdemo/access_claims.hpp"
#include "accessdemo/access_demo_texts.hpp"
#include "accessdemo/access_jwt.hpp"
#include "accessdemo/valid_utf8.hpp"
#include "common/text.hpp"
#include "config/read_config.hpp"

namespace pellix {

accessDemoModel buildAccessDemoModel(const incomingRequest& request, const proxyConfig& config) {
    accessDemoModel model;
    model.EmailHeader = std::string(trimSpace(request.Header.get(accessEmailHeader)));
    std::string_view assertion = trimSpace(request.Header.get(accessAssertionHeader));
    decodedAssertion decoded = decodeAccessJWTPayload(assertion);
    // Refers into `decoded`, which therefore has to live to the end of the lookups. Moving
    // DecodeError out later does not touch it.
    const accessClaims& claims = decoded.Claims;

    model.ClaimEmail = stringClaim(claims, "email");
    // The header field wins even over a different address in the claim.
    model.Email = model.EmailHeader.empty() ? model.ClaimEmail : model.EmailHeader;
    model.NormalizedEmail = normalizeAccessEmail(model.Email);
    model.Host = normalizeHost(request.Host);
    model.DemoURL = accessDemoURL(config.DomainSuffix);
    model.LogoutURL = accessLogoutURL(request.Host);
    model.Subject = stringClaim(claims, "sub");
    model.Issuer = stringClaim(claims, "iss");
    model.Audience = audienceClaim(findClaim(claims, "aud"));
    model.TokenType = stringClaim(claims, "type");
    model.IssuedAt = timestampClaim(findClaim(claims, "iat"));
    model.NotBefore = timestampClaim(findClaim(claims, "nbf"));
    model.ExpiresAt = timestampClaim(findClaim(claims, "exp"));
    model.DecodeError = std::move(decoded.DecodeError);
    model.Authenticated = !model.NormalizedEmail.empty();
    // Tested after trimming, so a header of only spaces counts as not received.
    model.AssertionReceived = !assertion.empty();
    return model;
}

std::string normalizeAccessEmail(std::string_view email) {
    // Invalid bytes are replaced before lowering, so toLower works on valid UTF-8.
    return toLower(toValidUTF8(trimSpace(email)));
}

std::string accessDemoURL(std::string_view domainSuffix) {
    if (domainSuffix.empty()) {
        return {};
    }
    return std::string(accessDemoURLPrefix) + std::string(domainSuffix);
}

std::string accessLogoutURL(std::string_view host) {
    std::string normal = normalizeHost(host);
    if (normal.empty()) {
        return std::string(accessLogoutPath);
    }
    return "https://" + normal + std::string(accessLogoutPath);
}

}  // namespace pellix
