#pragma once
#include <string_view>

// Every name, word and reply text of the access demo, in one place.
namespace pellix {

// Request header fields set by Cloudflare Access.
inline constexpr std::string_view accessEmailHeader = "Cf-Access-Authenticated-User-Email";
inline constexpr std::string_view accessAssertionHeader = "Cf-Access-Jwt-Assertion";

// Decode errors of the assertion, shown in the JWT status.
inline constexpr std::string_view invalidJWTShapeText = "invalid JWT shape";
inline constexpr std::string_view invalidBase64URLText = "payload is not valid base64url";
inline constexpr std::string_view invalidJSONText = "payload is not valid JSON";

// URLs of the page.
inline constexpr std::string_view accessDemoURLPrefix = "https://test.";  // followed by the domain suffix
inline constexpr std::string_view accessLogoutPath = "/cdn-cgi/access/logout";

// Words and markup texts of the page.
inline constexpr std::string_view notReceivedText = "not received";
inline constexpr std::string_view notAvailableText = "not available";
inline constexpr std::string_view authenticatedTitle = "Cloudflare Access login complete";
inline constexpr std::string_view anonymousTitle = "Cloudflare Access demo";
inline constexpr std::string_view authenticatedStatusClass = "ok";
inline constexpr std::string_view anonymousStatusClass = "warn";
inline constexpr std::string_view authenticatedStatusText = "Identity received";
inline constexpr std::string_view anonymousStatusText = "Waiting for Access identity";
inline constexpr std::string_view jwtReceivedText = "received";
inline constexpr std::string_view jwtDecodeErrorText = "received, decode error: ";  // followed by the error
inline constexpr std::string_view signOutText = "Sign out";
inline constexpr std::string_view openDemoText = "Open protected demo URL";

// The reply.
inline constexpr int pageStatus = 200;
inline constexpr int methodNotAllowedStatus = 405;
inline constexpr std::string_view methodNotAllowedText = "method not allowed";
inline constexpr std::string_view allowedMethods = "GET, HEAD";
inline constexpr std::string_view pageCacheControl = "no-store";
inline constexpr std::string_view pageContentType = "text/html; charset=utf-8";

}  // namespace pellix
