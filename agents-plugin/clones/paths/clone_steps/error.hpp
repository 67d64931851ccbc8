// A failed step of the clone code, as a chain of texts: what was being done
// ("remove clone dir /p/a", or a code such as "cloneGitNotContained") and
// what caused it, already as text ("" when nothing did), with the system's
// error when one caused it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "kit/io_error.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

struct Error {
  std::string message;
  std::string cause;
  std::optional<kit::IoError> io = std::nullopt;  // the system error at the root of the chain, when there was one

  // "<message>: <cause>", or the message alone.
  std::string text() const { return cause.empty() ? message : message + ": " + cause; }
};

template <class T = void>
using Result = std::expected<T, Error>;

// `message` caused by the system error `io`.
inline Error io_failure(std::string message, const kit::IoError& io) {
  return Error{std::move(message), kit::describe(io), io};
}

// `message` caused by the failure `inner`, whose system error it keeps.
inline Error chained(std::string message, const Error& inner) {
  return Error{std::move(message), inner.text(), inner.io};
}

}  // namespace agents::clone
