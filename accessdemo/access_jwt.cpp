#include "accessdemo/access_jwt.hpp"

#include "accessdemo/access_demo_texts.hpp"
#include "accessdemo/base64url.hpp"
#include "accessdemo/claims_json.hpp"

namespace pellix {
namespace {

// The second of the parts that "." separates, or nullopt when there is only one.
// Empty parts count, so ".x" has the second part "x".
std::optional<std::string_view> secondPart(std::string_view assertion) {
    std::size_t firstDot = assertion.find('.');
    if (firstDot == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = assertion.substr(firstDot + 1);
    return rest.substr(0, rest.find('.'));
}

decodedAssertion failed(std::string_view text) {
    return {.Claims = boost::json::object(), .DecodeError = std::string(text)};
}

}  // namespace

decodedAssertion decodeAccessJWTPayload(std::string_view assertion) {
    if (assertion.empty()) {
        return {};
    }
    std::optional<std::string_view> payload = secondPart(assertion);
    if (!payload || payload->empty()) {
        return failed(invalidJWTShapeText);
    }
    Result<std::string> json = decodeBase64URL(*payload);
    if (!json) {
        return failed(invalidBase64URLText);
    }
    Result<accessClaims> claims = parseClaimsJSON(json.value());
    if (!claims) {
        return failed(invalidJSONText);
    }
    return {.Claims = std::move(claims).value(), .DecodeError = {}};
}

}  // namespace pellix
