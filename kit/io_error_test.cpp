/*
 * Checks the errno mappings, the texts of the kinds and the one-line description of an error. Two
 * tests walk tables of error numbers, one for the basic mapping and one for the full mapping, and
 * ECONNREFUSED stands in both because the answers must differ. Another walks the whole enum by
 * number to find a kind without a text of its own. The last follows one error from errno to its
 * printed form.
 */
#include "kit/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

namespace {

using kit::IoKind;

TEST(IoError, ErrnoMapsToKindNameAndDescription) {
  struct Case {
    int err;
    IoKind kind;
    std::string_view name;
    std::string_view description;
  };
  // EACCES and EPERM share a kind on purpose. The last two rows pin the fallback: a number that
  // only the full mapping knows, and 0.
  const Case cases[] = {
      {ENOENT, IoKind::NotFound, "NotFound", "entity not found"},
      {EACCES, IoKind::PermissionDenied, "PermissionDenied", "permission denied"},
      {EPERM, IoKind::PermissionDenied, "PermissionDenied", "permission denied"},
      {EEXIST, IoKind::AlreadyExists, "AlreadyExists", "entity already exists"},
      {EAGAIN, IoKind::WouldBlock, "WouldBlock", "operation would block"},
      {ETIMEDOUT, IoKind::TimedOut, "TimedOut", "timed out"},
      {ENOSPC, IoKind::StorageFull, "StorageFull", "no storage space"},
      {EROFS, IoKind::ReadOnlyFilesystem, "ReadOnlyFilesystem", "read-only filesystem or storage medium"},
      {EXDEV, IoKind::CrossesDevices, "CrossesDevices", "cross-device link or rename"},
      {ENOTDIR, IoKind::NotADirectory, "NotADirectory", "not a directory"},
      {EISDIR, IoKind::IsADirectory, "IsADirectory", "is a directory"},
      {ENOTEMPTY, IoKind::DirectoryNotEmpty, "DirectoryNotEmpty", "directory not empty"},
      {EPIPE, IoKind::BrokenPipe, "BrokenPipe", "broken pipe"},
      {EBUSY, IoKind::ResourceBusy, "ResourceBusy", "resource busy"},
      {ENAMETOOLONG, IoKind::FilenameTooLong, "FilenameTooLong", "filename too long"},
      {EINTR, IoKind::Interrupted, "Interrupted", "operation interrupted"},
      {ENOMEM, IoKind::OutOfMemory, "OutOfMemory", "out of memory"},
      {EINVAL, IoKind::InvalidInput, "InvalidInput", "invalid input parameter"},
      {ECONNREFUSED, IoKind::Other, "Other", "other error"},
      {0, IoKind::Other, "Other", "other error"},
  };
  for (const Case& c : cases) {
    // Adds the error number to a failure message, since the expectations are the same lines for
    // each row.
    SCOPED_TRACE(c.err);
    EXPECT_EQ(kit::kind_of_errno(c.err), c.kind);
    EXPECT_EQ(kit::kind_name(c.kind), c.name);
    EXPECT_EQ(kit::kind_description(c.kind), c.description);
  }
}

TEST(IoError, TheFullMappingNamesTheAppendedKindsAndKeepsTheRest) {
  struct Case {
    int err;
    IoKind kind;
    std::string_view name;
  };
  // The first six rows are numbers the basic mapping leaves at Other. The next three must pass
  // through to it unchanged, and ENOMSG is in neither switch.
  const Case cases[] = {
      {ECONNREFUSED, IoKind::ConnectionRefused, "ConnectionRefused"},
      {ELOOP, IoKind::FilesystemLoop, "FilesystemLoop"},
      {EMFILE, IoKind::TooManyOpenFiles, "TooManyOpenFiles"},
      {ENFILE, IoKind::TooManyOpenFiles, "TooManyOpenFiles"},
      {EIO, IoKind::InputOutputError, "InputOutputError"},
      {ETXTBSY, IoKind::ExecutableFileBusy, "ExecutableFileBusy"},
      {EACCES, IoKind::PermissionDenied, "PermissionDenied"},
      {EDQUOT, IoKind::StorageFull, "StorageFull"},
      {ENAMETOOLONG, IoKind::FilenameTooLong, "FilenameTooLong"},
      {ENOMSG, IoKind::Other, "Other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(kit::full_kind_of_errno(c.err), c.kind);
    EXPECT_EQ(kit::kind_name(c.kind), c.name);
  }
  // The stored kind is Other here, so the expected answer can only come from the number.
  EXPECT_EQ(kit::full_kind(kit::from_errno(ELOOP)), IoKind::FilesystemLoop);
  // With no number to look at, the stored kind has to come back as it is.
  EXPECT_EQ(kit::full_kind(kit::IoError{.kind = IoKind::TimedOut, .os_error = 0, .context = {}}), IoKind::TimedOut);
}

TEST(IoError, EveryKindHasItsOwnNameAndDescription) {
  std::set<std::string_view> names;
  std::set<std::string_view> descriptions;
  // Relies on the enumerators running from 0 without gaps and on kLastIoKind being the last: 43 +
  // 1 = 44 kinds. A kind appended after it is not checked until kLastIoKind moves along.
  const int count = static_cast<int>(kit::kLastIoKind) + 1;
  for (int i = 0; i < count; ++i) {
    names.insert(kit::kind_name(static_cast<IoKind>(i)));
    descriptions.insert(kit::kind_description(static_cast<IoKind>(i)));
  }
  // A kind missing from a switch returns the text of Other, a duplicate that leaves the set one
  // short.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(descriptions.size(), static_cast<std::size_t>(count));
}

TEST(IoError, FromErrnoKeepsNumberAndContextAndDescribes) {
  // Set by hand to stand for a failed system call; last_error must be the next thing to read it.
  errno = EACCES;
  const kit::IoError e = kit::last_error("open /x");
  EXPECT_EQ(e.kind, IoKind::PermissionDenied);
  EXPECT_EQ(e.os_error, EACCES);
  // The 13 is the Linux value of EACCES.
  EXPECT_EQ(kit::describe(e), "open /x: permission denied (os error 13)");
  EXPECT_EQ(kit::describe(kit::IoError{.kind = IoKind::WriteZero, .os_error = 0, .context = {}}), "write zero");
}

}  // namespace
