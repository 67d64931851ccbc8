// Input/output failures as values: the error's kind (named as the engine's log
// lines and replies name it: "NotFound", "PermissionDenied", ...), the system
// error number when there was one, and what was being done.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kit {

enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  StorageFull,
  ReadOnlyFilesystem,
  CrossesDevices,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  FilenameTooLong,
  ResourceBusy,
  BrokenPipe,
  Other,
  // The further kinds the ownership and coordination lines name (see
  // full_kind_of_errno); appended so that the numbers above stay as they are.
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  FilesystemLoop,
  StaleNetworkFileHandle,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ExecutableFileBusy,
  Deadlock,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  InProgress,
  TooManyOpenFiles,
  InputOutputError,
};

// The last kind, for walks over every kind.
inline constexpr IoKind kLastIoKind = IoKind::InputOutputError;

struct IoError {
  IoKind kind = IoKind::Other;
  int os_error = 0;     // errno, or 0 when the failure did not come from the system
  std::string context;  // what was being done ("rename /a -> /b"); may be empty
};

// The kind's name: "NotFound", "PermissionDenied", "CrossesDevices", ...
std::string_view kind_name(IoKind kind);
// The kind's standard description: "entity not found", "permission denied", ...
std::string_view kind_description(IoKind kind);
// The kind for a system error number (ENOENT -> NotFound, EXDEV -> CrossesDevices, ...).
IoKind kind_of_errno(int err);
// The same over every kind, the appended ones included (ELOOP ->
// FilesystemLoop, ECONNREFUSED -> ConnectionRefused, EIO -> InputOutputError,
// ...). kind_of_errno keeps answering Other for those numbers, as the
// engine's lines and their readers expect.
IoKind full_kind_of_errno(int err);
// The kind of `error` over every kind: from its error number when it has one.
IoKind full_kind(const IoError& error);

// An IoError for a system error number.
IoError from_errno(int err, std::string context = {});
// An IoError for the current errno.
IoError last_error(std::string context = {});

// A one-line text for diagnostics: "<context>: <description> (os error <n>)",
// leaving out the parts that are empty or zero.
std::string describe(const IoError& error);

template <class T = void>
using IoResult = std::expected<T, IoError>;

}  // namespace kit
