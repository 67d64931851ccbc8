/*
 * Checks the names given to I/O errors from three sides: chosen errors against their exact names,
 * a sweep over kinds and error numbers against the full list, and chains of causes. The sweep
 * works in both directions, so a new name has to be added to kNames and a name that is no longer
 * given has to leave it.
 */
#include "agents-plugin/agents/state/agent_ownership/io_kind_name.hpp"

#include <cerrno>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace io_kind_name_test {
namespace {

using agent_ownership::ErrorCause;

// Held as a plain array and turned into a set by the sweep, where a name listed twice would shrink
// the set below 44 and stop the test.
constexpr std::string_view kNames[] = {
    "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "HostUnreachable", "NetworkUnreachable",
    "ConnectionAborted", "NotConnected", "AddrInUse", "AddrNotAvailable", "NetworkDown", "BrokenPipe",
    "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory", "DirectoryNotEmpty", "ReadOnlyFilesystem",
    "FilesystemLoop", "StaleNetworkFileHandle", "InvalidInput", "InvalidData", "TimedOut", "WriteZero",
    "StorageFull", "NotSeekable", "QuotaExceeded", "FileTooLarge", "ResourceBusy", "ExecutableFileBusy", "Deadlock",
    "CrossesDevices", "TooManyLinks", "InvalidFilename", "ArgumentListTooLong", "Interrupted", "Unsupported",
    "UnexpectedEof", "OutOfMemory", "InProgress", "TooManyOpenFiles", "InputOutputError", "Other", "Uncategorized"};

// The error number is 0, so io_kind_name goes by the kind alone.
kit::IoError made(kit::IoKind kind) { return kit::IoError{kind, 0, "step"}; }

TEST(IoKindName, ByTheKindMadeOrTheErrorNumber) {
  struct Case {
    kit::IoError error;
    std::string_view name;
  };
  const Case cases[] = {
      {made(kit::IoKind::NotFound), "NotFound"},
      {made(kit::IoKind::WriteZero), "WriteZero"},
      {made(kit::IoKind::Other), "Other"},
      {made(kit::IoKind::FilenameTooLong), "InvalidFilename"},
      {kit::from_errno(ENOENT), "NotFound"},
      {kit::from_errno(EPERM), "PermissionDenied"},
      {kit::from_errno(ENOTDIR), "NotADirectory"},
      {kit::from_errno(ECONNREFUSED), "ConnectionRefused"},
      {kit::from_errno(ELOOP), "FilesystemLoop"},
      {kit::from_errno(EDQUOT), "QuotaExceeded"},
      {kit::from_errno(ENOSPC), "StorageFull"},
      {kit::from_errno(ENAMETOOLONG), "InvalidFilename"},
      {kit::from_errno(EMFILE), "TooManyOpenFiles"},
      {kit::from_errno(EIO), "InputOutputError"},
      // The number decides over the kind it was stored with.
      {kit::IoError{kit::IoKind::Other, EXDEV, ""}, "CrossesDevices"},
      // Numbers without a kind of their own.
      {kit::from_errno(ENOEXEC), "Uncategorized"},
      {kit::from_errno(EPROTO), "Uncategorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kit::describe(c.error));
    EXPECT_EQ(agent_ownership::io_kind_name(c.error), c.name);
  }
}

// Every kind and every error number up to 200 is named by one of the 44 names.
TEST(IoKindName, EveryAnswerIsOneOfTheNames) {
  const std::set<std::string_view> names(std::begin(kNames), std::end(kNames));
  ASSERT_EQ(names.size(), 44u);
  std::set<std::string_view> seen;
  // Walks the enumerators as integers from 0 to kLastIoKind, so a kind placed after kLastIoKind
  // would not be visited.
  for (int k = 0; k <= static_cast<int>(kit::kLastIoKind); ++k) {
    const std::string_view name = agent_ownership::io_kind_name(made(static_cast<kit::IoKind>(k)));
    EXPECT_TRUE(names.contains(name)) << name;
    seen.insert(name);
  }
  // Starts at 1 because 0 stands for "no system error" and would be named by its kind instead.
  for (int err = 1; err < 200; ++err) {
    const std::string_view name = agent_ownership::io_kind_name(kit::from_errno(err));
    EXPECT_TRUE(names.contains(name)) << err << " " << name;
    seen.insert(name);
  }
  // Set equality also demands that each listed name came up at least once in the two loops.
  EXPECT_EQ(seen, names);
}

TEST(IoErrorKindName, TheFirstIoErrorOfTheChain) {
  // The chains below hold pointers to these two errors, so both must live until the last case has
  // run.
  const kit::IoError deep = kit::from_errno(EACCES);
  const kit::IoError outer = made(kit::IoKind::TimedOut);
  struct Case {
    const char* what;
    std::vector<ErrorCause> chain;
    std::string_view name;
  };
  // A null entry is an error of another sort and is skipped; a chain of nulls and an empty chain
  // both end in "unknown".
  const Case cases[] = {
      {"the error itself", {&outer}, "TimedOut"},
      {"two causes deep", {nullptr, nullptr, &deep}, "PermissionDenied"},
      {"the outer one first", {nullptr, &outer, &deep}, "TimedOut"},
      {"no I/O error", {nullptr, nullptr}, "unknown"},
      {"no error at all", {}, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(agent_ownership::io_error_kind_name(c.chain), c.name);
  }
}

}  // namespace
}  // namespace io_kind_name_test
