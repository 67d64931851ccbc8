/*
 * Moves a finished temporary file to its final name through one directory descriptor, and cleans
 * up after a failure.
 */
#include "agents-plugin/clones/copy/contained_write/persist.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace contained_write {

ContainResult<> persist_in_dir(UniqueFd dir, std::string_view temp_name, std::string_view final_name, bool keep) {
  const UniqueFd held = std::move(dir);  // closed on every return
  auto temp = c_name(temp_name);
  if (!temp) return std::unexpected(std::move(temp.error()));  // no such temporary file can exist
  auto target = c_name(final_name);
  ContainError failure;
  // Not returned at once, unlike a bad temporary name: the temporary file may exist and still has
  // to be removed below.
  if (!target) {
    failure = std::move(target.error());
  } else if (::renameat(held.get(), temp->c_str(), held.get(), target->c_str()) == 0) {
    return {};
  } else {
    // Read before unlinkat, which may change errno.
    failure = ContainError::last_error("rename " + *temp + " -> " + *target);
  }
  // The result is ignored so that the first failure is the one reported.
  if (!keep) ::unlinkat(held.get(), temp->c_str(), 0);
  return std::unexpected(std::move(failure));
}

}  // namespace contained_write
