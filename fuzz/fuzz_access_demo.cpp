// The Access identity path: header values through assertion decoding, claim
// formatting, the page model and the page. The input, split at its first two NUL
// bytes, is the email field, a text and the Host. The text is decoded once as an
// assertion itself; then, base64url-encoded, it is the payload of the assertion
// the page is rendered for, so the JSON reader and the claim formatting get its
// bytes as they are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accessdemo/access_claims.hpp"
#include "accessdemo/access_demo_page.hpp"
#include "accessdemo/access_demo_texts.hpp"
#include "accessdemo/access_jwt.hpp"
#include "accessdemo/claims_json.hpp"
#include "fuzz/encode_base64url.hpp"

namespace {

using namespace pellix;

// The next part of `rest` up to a NUL byte, which is dropped.
std::string_view nextPart(std::string_view& rest) {
    auto nul = rest.find('\0');
    std::string_view part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    return part;
}

incomingRequest demoRequest(std::string_view email, std::string_view assertion, std::string_view host) {
    incomingRequest request;
    request.Method = "GET";
    request.EscapedPath = request.Path = "/";
    request.Host = host;
    request.Header.add(accessEmailHeader, email);
    request.Header.add(accessAssertionHeader, assertion);
    return request;
}

// Every display form of every claim, not only those the page shows; false when
// `json` does not parse.
bool formatEachClaim(std::string_view json) {
    Result<accessClaims> claims = parseClaimsJSON(json);
    if (!claims) {
        return false;
    }
    if (!claims.value()) {
        return true;
    }
    for (const auto& claim : *claims.value()) {
        (void)formatClaimValue(claim.value());
        (void)timestampClaim(&claim.value());
        (void)audienceClaim(&claim.value());
        (void)stringClaim(claims.value(), claim.key());
    }
    return true;
}

// The Content-Length field tells the size of the page.
bool lengthMatches(const accessDemoAnswer& answer) {
    for (const headerField& field : answer.Fields) {
        if (field.Name == "Content-Length") {
            return field.Value == std::to_string(answer.Body.size());
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const proxyConfig config{.DomainSuffix = "dev.example"};
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string_view email = nextPart(rest);
    std::string_view text = nextPart(rest);
    std::string_view host = rest;

    (void)decodeAccessJWTPayload(text);
    bool parsed = formatEachClaim(text);

    std::string assertion = "e30." + encodeBase64URL(text, false) + ".c2ln";
    // The payload is valid base64url by construction: only its shape or JSON can fail.
    std::string_view expected = text.empty() ? invalidJWTShapeText : parsed ? std::string_view{} : invalidJSONText;
    if (decodeAccessJWTPayload(assertion).DecodeError != expected) {
        std::abort();
    }
    accessDemoAnswer answer = answerAccessDemo(demoRequest(email, assertion, host), config);
    if (answer.Status != pageStatus || !lengthMatches(answer)) {
        std::abort();
    }
    return 0;
}
