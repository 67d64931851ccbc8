/*
 * Writes scratch names and reads the folder name back out of them. Writer and parser share one
 * layout, so a change to the separators or the order of the parts has to be made in both.
 */
#include "agents-plugin/clones/paths/clone_names/scratch_name.hpp"

namespace agents::clone {

std::string scratch_stem(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += name;
  out += '-';
  return out;
}

std::string scratch_name(std::string_view prefix, std::string_view name, std::int64_t pid, std::uint64_t counter) {
  return scratch_stem(prefix, name) + std::to_string(pid) + "-" + std::to_string(counter);
}

namespace {

bool sn_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> parse_scratch_name(std::string_view file_name, std::string_view prefix) {
  if (!file_name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = file_name.substr(prefix.size());
  // Cutting from the right lets the folder name contain "-" itself: ".trash-a-1-0-12-3" loses its
  // prefix, then "3", then "12", and "a-1-0" is left.
  const auto last = rest.rfind('-');
  if (last == std::string_view::npos || !sn_digits(rest.substr(last + 1))) return std::nullopt;
  rest = rest.substr(0, last);
  const auto pid = rest.rfind('-');
  if (pid == std::string_view::npos || !sn_digits(rest.substr(pid + 1))) return std::nullopt;
  rest = rest.substr(0, pid);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace agents::clone
