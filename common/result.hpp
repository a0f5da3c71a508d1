#pragma once
#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace pellix {

enum class ErrorKind { plain, helpRequested };

struct Error {
    std::string text;                   // one short line, no final full stop
    ErrorKind kind = ErrorKind::plain;  // callers compare this, never the text
};

// A value or an Error; shaped like std::expected so it can become one later.
template <class T>
class [[nodiscard]] Result {
    std::variant<T, Error> v_;

public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}
    explicit operator bool() const { return v_.index() == 0; }
    const T& value() const& {
        assert(*this);
        return *std::get_if<0>(&v_);
    }
    T&& value() && {
        assert(*this);
        return std::move(*std::get_if<0>(&v_));
    }
    const Error& error() const {
        assert(!*this);
        return *std::get_if<1>(&v_);
    }
};

}  // namespace pellix
