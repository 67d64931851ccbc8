/*
 * Gives a ContainError its display text and refusal code, and turns down names that a system call
 * would cut short.
 */
#include "agents-plugin/clones/copy/contained_write/error.hpp"

#include <utility>

namespace contained_write {

std::string ContainError::text() const {
  switch (kind) {
    case Kind::SymlinkEscape: return "symlinkEscape";
    case Kind::UnsafeRelpath: return "unsafeRelpath";
    case Kind::Io: break;
  }
  // The system's error goes before the message; a default ContainError has neither and gives an
  // empty text.
  return io ? kit::describe(*io) : message;
}

std::string_view ContainError::code() const {
  switch (kind) {
    case Kind::SymlinkEscape: return "symlinkEscape";
    case Kind::UnsafeRelpath: return "unsafeRelpath";
    case Kind::Io: break;
  }
  return "ioError";
}

ContainResult<std::string> c_name(std::string_view name) {
  // A C string ends at its first NUL: "a\0b" would reach the system as "a", another file.
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(ContainError::io_error(
        kit::IoError{.kind = kit::IoKind::InvalidInput, .os_error = 0, .context = "file name holds a NUL byte"}));
  return std::string(name);
}

}  // namespace contained_write
