// The name a log line gives the kind of an I/O error found in an error's
// chain of causes: one of NotFound, PermissionDenied, ... Uncategorized. The
// ownership decision's lines use it, and so do the history reopen's.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "kit/io_error.hpp"

namespace agent_ownership {

// One error of a chain, outermost first: the I/O error it is, or null for
// an error of another sort.
using ErrorCause = const kit::IoError*;

// The kind's name: the kind the error was made with, or for an error the
// system reported the kind of its error number ("Uncategorized" for a number
// without a kind of its own).
std::string_view io_kind_name(const kit::IoError& error);

// The name of the first I/O error in the chain; none when there is none.
std::optional<std::string_view> io_kind_name_in(std::span<const ErrorCause> chain);

// The same, "unknown" when the chain holds no I/O error.
std::string_view io_error_kind_name(std::span<const ErrorCause> chain);

}  // namespace agent_ownership
