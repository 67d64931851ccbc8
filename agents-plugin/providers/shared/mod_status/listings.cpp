/*
 * Pulls names from a folder one at a time and looks through given names for one agent's status.
 * Both stop early: next() returns at the first entry that passes its two filters, and
 * first_status_for at the first matching record, so the order of the names decides which record
 * wins.
 */
#include "agents-plugin/providers/shared/mod_status/listings.hpp"

#include <fmt/format.h>

namespace mod_status {

JsonFileNames::JsonFileNames(const std::filesystem::path& dir, std::string prefix)
    : entries_(dir), prefix_(std::move(prefix)) {}

std::optional<std::string> JsonFileNames::next() {
  while (auto entry = entries_.next()) {
    std::string name = entry->path().filename().string();
    if (is_status_file_name(name) && name.starts_with(prefix_)) return name;
  }
  return std::nullopt;
}

std::optional<ModStatus> first_status_for(const std::filesystem::path& dir, std::span<const std::string> names,
                                          const StatusReader& reader, const LogSink& log, std::string_view wanted) {
  for (const std::string& name : names) {
    CappedRead read = reader(dir / name);
    if (std::holds_alternative<TooLarge>(read)) {
      log(fmt::format("[vantory] WARN mod_status.oversize file={}", log_value(name)));
      continue;
    }
    const std::string* text = std::get_if<std::string>(&read);
    // Neither text nor too large, such as a file removed after it was listed.
    if (text == nullptr) continue;
    auto status = read_status_file(*text);
    if (status && status->agent_id == wanted) return std::move(*status);
  }
  return std::nullopt;
}

}  // namespace mod_status
