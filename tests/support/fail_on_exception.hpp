#pragma once
#include <exception>
#include <stdexcept>

#include <gtest/gtest.h>

namespace pellix {

// The co_spawn handler of the tests' own coroutines (fake upstreams, clients): an
// exception that escapes one fails the running test with its text. An assert
// would say nothing: the test trees are built with NDEBUG. Safe from any thread.
inline void failOnException(std::exception_ptr e) {
    if (!e) {
        return;
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& thrown) {
        ADD_FAILURE() << "exception escaped a test coroutine: " << thrown.what();
    } catch (...) {
        ADD_FAILURE() << "exception escaped a test coroutine";
    }
}

}  // namespace pellix
