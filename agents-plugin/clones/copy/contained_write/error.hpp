// The failure of a write confined to a root folder: a path whose resolution
// would leave the root through a symbolic link, a relative path that is not
// safe, or an I/O error (the system's, or a message of its own).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/io_error.hpp"

namespace contained_write {

struct ContainError {
  enum class Kind : std::uint8_t { SymlinkEscape, UnsafeRelpath, Io };

  Kind kind = Kind::Io;
  std::optional<kit::IoError> io;  // the system's error of an Io failure
  std::string message;             // an Io failure without a system error: what went wrong

  static ContainError symlink_escape() { return ContainError{Kind::SymlinkEscape, std::nullopt, {}}; }
  static ContainError unsafe_relpath() { return ContainError{Kind::UnsafeRelpath, std::nullopt, {}}; }
  static ContainError io_error(kit::IoError error) { return ContainError{Kind::Io, std::move(error), {}}; }
  static ContainError io_message(std::string text) { return ContainError{Kind::Io, std::nullopt, std::move(text)}; }
  // Io for the current errno, with what was being done.
  static ContainError last_error(std::string context) { return io_error(kit::last_error(std::move(context))); }

  // The display text: "symlinkEscape", "unsafeRelpath", or the I/O error's own text.
  std::string text() const;
  // The refusal code: "symlinkEscape", "unsafeRelpath" or "ioError".
  std::string_view code() const;
  // The system error number of an Io failure; 0 when there is none.
  int os_error() const { return io ? io->os_error : 0; }
  // Whether this is an Io failure of kind "not found".
  bool not_found() const { return kind == Kind::Io && io && io->kind == kit::IoKind::NotFound; }
};

template <class T = void>
using ContainResult = std::expected<T, ContainError>;

// `name` as a C string; an invalid-input Io failure when it holds a NUL byte,
// which no system call could be given.
ContainResult<std::string> c_name(std::string_view name);

}  // namespace contained_write
