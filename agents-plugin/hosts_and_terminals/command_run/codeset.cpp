/*
 * Compares codeset names without regard to ASCII case; the UTF-8 check searches the whole text, so
 * a full locale name such as "en_US.UTF-8" matches as well as a bare codeset.
 */
#include "agents-plugin/hosts_and_terminals/command_run/codeset.hpp"

namespace command_run {

namespace {

std::string cs_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  return out;
}

}  // namespace

std::string normalize_codeset(std::string_view name) {
  std::string out = cs_lower(name);
  std::erase(out, '-');
  return out;
}

bool codeset_is_utf8(std::string_view name) {
  const std::string lower = cs_lower(name);
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

}  // namespace command_run
