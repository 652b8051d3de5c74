// Scope guards whose cleanup may fail.
//
// WithCleanup(body, cleanup) runs body, then cleanup, on every way out of
// body. When cleanup raises, its failure wins: it replaces the failure that
// body raised, or the result (an Error value included) that body returned.
// Nothing is thrown from a destructor. Nest calls for several guards: the
// innermost cleanup runs first.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

namespace platform {

template <class Body, class Cleanup>
decltype(auto) WithCleanup(Body&& body, Cleanup&& cleanup) {
  using Result = std::invoke_result_t<Body&>;
  if constexpr (std::is_void_v<Result>) {
    try {
      body();
    } catch (...) {
      cleanup();  // a failure here propagates instead of the body's
      throw;
    }
    cleanup();
  } else {
    Result result = [&]() -> Result {
      try {
        return body();
      } catch (...) {
        cleanup();
        throw;
      }
    }();
    cleanup();
    return result;
  }
}

}  // namespace platform
