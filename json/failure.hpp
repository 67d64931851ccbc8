// The failure of a strict JSON read: what was found, what was expected, and the
// 1-based line of the input at which reading stopped.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace json {

struct Failure {
  std::string description;  // diagnostics only; never shown outside the process
  std::size_t line = 0;     // 1-based; 0 until the text reader attaches one
};

template <class T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string description) {
  return std::unexpected(Failure{std::move(description), 0});
}

}  // namespace json

// Assigns the value of an expected-returning expression to `lhs`, or returns
// its error from the enclosing function.
#define VANTORY_TRY(lhs, expr)                                   \
  do {                                                           \
    auto&& vantory_try_result_ = (expr);                         \
    if (!vantory_try_result_)                                    \
      return std::unexpected(std::move(vantory_try_result_).error()); \
    lhs = std::move(*vantory_try_result_);                       \
  } while (0)

// The same for expressions whose success carries no value.
#define VANTORY_TRY_VOID(expr)                                   \
  do {                                                           \
    auto&& vantory_try_result_ = (expr);                         \
    if (!vantory_try_result_)                                    \
      return std::unexpected(std::move(vantory_try_result_).error()); \
  } while (0)
