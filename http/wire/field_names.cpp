#include "http/wire/field_names.hpp"

#include <string>
#include <vector>

#include "common/header_fields.hpp"

namespace pellix {
namespace {

// The last id Beast has: `xref` until Beast 1.92 dropped it, `x_xss_protection`
// there. (A name looked up in a template, so that an id the version lacks takes
// the other overload instead of failing the build.)
template <class Field>
constexpr auto lastFieldId(int) -> decltype(Field::xref) {
    return Field::xref;
}
template <class Field>
constexpr Field lastFieldId(long) {
    return Field::x_xss_protection;
}

// The canonical form of every name Beast knows, by id. Made during static
// initialisation, before main, and only read afterwards.
const std::vector<std::string> canonicalNames = [] {
    std::vector<std::string> names(static_cast<std::size_t>(lastFieldId<http::field>(0)) + 1);
    for (std::size_t id = 1; id < names.size(); ++id) {
        names[id] = canonicalHeaderKey(http::to_string(static_cast<http::field>(id)));
    }
    return names;
}();

}  // namespace

std::string_view canonicalFieldName(http::field id) {
    auto index = static_cast<std::size_t>(id);
    return index < canonicalNames.size() ? std::string_view(canonicalNames[index]) : std::string_view();
}

}  // namespace pellix
