#include "kit/io_error.hpp"

#include <cerrno>
#include <string>
#include <utility>

namespace kit {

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
  }
  return "Other";
}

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
  }
  return "other error";
}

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
    default: return IoKind::Other;
  }
}

IoError from_errno(int err, std::string context) {
  return IoError{.kind = kind_of_errno(err), .os_error = err, .context = std::move(context)};
}

IoError last_error(std::string context) { return from_errno(errno, std::move(context)); }

std::string describe(const IoError& error) {
  std::string out = error.context;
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
