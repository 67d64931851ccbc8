// The result type of the shell's interface: a value, or the error text that
// reaches the log or the page as it is.
#pragma once

#include <expected>
#include <string>

namespace api {

template <class T = void>
using Result = std::expected<T, std::string>;

}  // namespace api
