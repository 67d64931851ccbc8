/*
 * Runs one table of cause chains through this module's lookup and the ownership one, so that the
 * two can differ only in their word for a chain without an I/O error.
 */
#include "agents-plugin/history_and_disk/history_reopen/io_kind_name.hpp"

#include <cerrno>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace history_reopen_io_kind_name_test {
namespace {

using agent_ownership::ErrorCause;

// The ownership lines' names, "other" where they say "unknown".
TEST(HistoryReopenIoErrorKindName, TheFirstIoErrorOfTheChainOrOther) {
  const kit::IoError deep = kit::from_errno(ENOSPC);
  const kit::IoError odd = kit::from_errno(ENOEXEC);
  struct Case {
    const char* what;
    std::vector<ErrorCause> chain;
    std::string_view name;
  };
  // A null entry is a cause that is no I/O error and gets skipped, twice in the first case. An
  // error whose number has no kind still counts as found, so it does not become "other".
  const Case cases[] = {
      {"two causes deep", {nullptr, nullptr, &deep}, "StorageFull"},
      {"a number without a kind", {&odd}, "Uncategorized"},
      {"no I/O error", {nullptr}, "other"},
      {"no error at all", {}, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(history_reopen::io_error_kind_name(c.chain), c.name);
    EXPECT_EQ(agent_ownership::io_error_kind_name(c.chain), c.name == "other" ? "unknown" : c.name);
  }
}

}  // namespace
}  // namespace history_reopen_io_kind_name_test
