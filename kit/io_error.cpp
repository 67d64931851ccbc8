/*
 * Turns system error numbers into IoError values and those values into text. An error number
 * passes through kind_of_errno on its way into an IoError, and the number is stored beside the
 * kind, so full_kind can later derive a finer kind from it. The two errno mappings are layered:
 * the full one handles its own numbers and hands the others to the basic one. The text functions
 * work from the stored kind, not from the finer one. Nothing here keeps state, and last_error
 * alone reads errno.
 */
#include "kit/io_error.hpp"

#include <cerrno>
#include <string>
#include <utility>

namespace kit {

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// at a kind added without a name. The views refer to string literals and stay valid for the whole
// run of the program.
std::string_view kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::StorageFull: return "StorageFull";
    case IoKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoKind::CrossesDevices: return "CrossesDevices";
    case IoKind::NotADirectory: return "NotADirectory";
    case IoKind::IsADirectory: return "IsADirectory";
    case IoKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoKind::FilenameTooLong: return "FilenameTooLong";
    case IoKind::ResourceBusy: return "ResourceBusy";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::Other: return "Other";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::HostUnreachable: return "HostUnreachable";
    case IoKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::NetworkDown: return "NetworkDown";
    case IoKind::FilesystemLoop: return "FilesystemLoop";
    case IoKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case IoKind::NotSeekable: return "NotSeekable";
    case IoKind::QuotaExceeded: return "QuotaExceeded";
    case IoKind::FileTooLarge: return "FileTooLarge";
    case IoKind::ExecutableFileBusy: return "ExecutableFileBusy";
    case IoKind::Deadlock: return "Deadlock";
    case IoKind::TooManyLinks: return "TooManyLinks";
    case IoKind::InvalidFilename: return "InvalidFilename";
    case IoKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case IoKind::InProgress: return "InProgress";
    case IoKind::TooManyOpenFiles: return "TooManyOpenFiles";
    case IoKind::InputOutputError: return "InputOutputError";
  }
  // Reached only for a value that is no enumerator, which a cast from an integer can produce.
  return "Other";
}

// Needs a case for each kind, as kind_name does: a kind left out would read "other error" and
// share its text with Other.
std::string_view kind_description(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "entity not found";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::WouldBlock: return "operation would block";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::TimedOut: return "timed out";
    case IoKind::WriteZero: return "write zero";
    case IoKind::Interrupted: return "operation interrupted";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::OutOfMemory: return "out of memory";
    case IoKind::StorageFull: return "no storage space";
    case IoKind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
    case IoKind::CrossesDevices: return "cross-device link or rename";
    case IoKind::NotADirectory: return "not a directory";
    case IoKind::IsADirectory: return "is a directory";
    case IoKind::DirectoryNotEmpty: return "directory not empty";
    case IoKind::FilenameTooLong: return "filename too long";
    case IoKind::ResourceBusy: return "resource busy";
    case IoKind::BrokenPipe: return "broken pipe";
    case IoKind::Other: return "other error";
    case IoKind::ConnectionRefused: return "connection refused";
    case IoKind::ConnectionReset: return "connection reset";
    case IoKind::HostUnreachable: return "host unreachable";
    case IoKind::NetworkUnreachable: return "network unreachable";
    case IoKind::ConnectionAborted: return "connection aborted";
    case IoKind::NotConnected: return "not connected";
    case IoKind::AddrInUse: return "address in use";
    case IoKind::AddrNotAvailable: return "address not available";
    case IoKind::NetworkDown: return "network down";
    case IoKind::FilesystemLoop: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case IoKind::StaleNetworkFileHandle: return "stale network file handle";
    case IoKind::NotSeekable: return "seek on unseekable file";
    case IoKind::QuotaExceeded: return "quota exceeded";
    case IoKind::FileTooLarge: return "file too large";
    case IoKind::ExecutableFileBusy: return "executable file busy";
    case IoKind::Deadlock: return "deadlock";
    case IoKind::TooManyLinks: return "too many links";
    case IoKind::InvalidFilename: return "invalid filename";
    case IoKind::ArgumentListTooLong: return "argument list too long";
    case IoKind::InProgress: return "in progress";
    case IoKind::TooManyOpenFiles: return "too many open files";
    case IoKind::InputOutputError: return "input/output error";
  }
  return "other error";
}

// Numbers without a case become Other, and that includes those which full_kind_of_errno tells
// apart: EIO gives Other here and InputOutputError there. Some kinds, such as InvalidData,
// WriteZero and UnexpectedEof, come from neither mapping, so code that means them sets the kind
// itself.
IoKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;  // EWOULDBLOCK is the same number on Linux
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;  // ENOTSUP is the same number on Linux
    case ENOMEM: return IoKind::OutOfMemory;
    // A quota refusal means the same to a writer as a full disk: nothing more fits.
    case ENOSPC:
    case EDQUOT: return IoKind::StorageFull;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case EXDEV: return IoKind::CrossesDevices;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case ENAMETOOLONG: return IoKind::FilenameTooLong;
    case EBUSY: return IoKind::ResourceBusy;
    case EPIPE: return IoKind::BrokenPipe;
    // Also the answer for 0, so an IoError built from "no error" is still an error value, of kind
    // Other.
    default: return IoKind::Other;
  }
}

// Lists only the numbers that kind_of_errno leaves at Other. A case added here for a number which
// that function already maps would make the two disagree on it, because this switch is asked
// first.
IoKind full_kind_of_errno(int err) {
  switch (err) {
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ENETDOWN: return IoKind::NetworkDown;
    case ELOOP: return IoKind::FilesystemLoop;
    case ESTALE: return IoKind::StaleNetworkFileHandle;
    case ESPIPE: return IoKind::NotSeekable;
    case EFBIG: return IoKind::FileTooLarge;
    case ETXTBSY: return IoKind::ExecutableFileBusy;
    case EDEADLK: return IoKind::Deadlock;
    case EMLINK: return IoKind::TooManyLinks;
    case E2BIG: return IoKind::ArgumentListTooLong;
    case EINPROGRESS: return IoKind::InProgress;
    case EMFILE:
    case ENFILE: return IoKind::TooManyOpenFiles;
    case EIO: return IoKind::InputOutputError;
    // The shared numbers are mapped in one place: EACCES falls through to PermissionDenied, and
    // EDQUOT to StorageFull rather than QuotaExceeded. A number unknown to both switches ends as
    // Other.
    default: return kind_of_errno(err);
  }
}

// The number wins over the stored kind. An error made by from_errno(ELOOP) holds the kind Other,
// yet gives FilesystemLoop here; one with os_error 0, such as a lock timeout, keeps the kind it
// was given.
IoKind full_kind(const IoError& error) {
  return error.os_error != 0 ? full_kind_of_errno(error.os_error) : error.kind;
}

// Stores the basic kind. Callers that need the finer one ask full_kind, which works because the
// number is kept.
IoError from_errno(int err, std::string context) {
  return IoError{.kind = kind_of_errno(err), .os_error = err, .context = std::move(context)};
}

// errno is read when the body runs, after the caller has built the context argument. Calls made
// between the failure and this one can overwrite errno; a caller that has to make some saves the
// number first and uses from_errno.
IoError last_error(std::string context) { return from_errno(errno, std::move(context)); }

// Describes the stored kind, so a refused connection made by from_errno reads "other error (os
// error 111)" on Linux: the number still tells what the words do not.
std::string describe(const IoError& error) {
  std::string out = error.context;
  // The separator is added only after a context, so an error without one starts directly with its
  // description.
  if (!out.empty()) out += ": ";
  out += kind_description(error.kind);
  if (error.os_error != 0) {
    out += " (os error ";
    out += std::to_string(error.os_error);
    out += ')';
  }
  return out;
}

}  // namespace kit
