#include "agents-plugin/providers/claude/claude_config/trust.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "agents-plugin/providers/claude/claude_config/local_files.hpp"
#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace claude_config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTrustKey = "hasTrustDialogAccepted";

// The document with the folder trusted, or none when nothing is to be written.
std::optional<std::string> tr_trusted_text(json::Value& document, const std::string& folder) {
  if (!document.is_object()) return std::nullopt;
  json::Object& root = document.get_object();
  json::Value* projects = root.if_contains("projects");
  if (!projects) projects = &root.emplace("projects", json::Object{}).first->value();
  if (!projects->is_object()) return std::nullopt;
  json::Object& by_folder = projects->get_object();
  json::Value* entry = by_folder.if_contains(folder);
  if (!entry) entry = &by_folder.emplace(folder, json::Object{}).first->value();
  if (!entry->is_object()) return std::nullopt;
  json::Object& flags = entry->get_object();
  if (const json::Value* trusted = flags.if_contains(kTrustKey); trusted && trusted->is_bool() && trusted->get_bool())
    return std::nullopt;
  flags[kTrustKey] = true;
  std::string text;
  json::StringSink sink(text);
  json::PrettyWriter writer(sink);
  writer.value(document);
  return text;
}

// The file a write of `file` must replace: the end of its chain of links
// (a link whose end is missing gives that end), else `file` itself. A rename
// over the link would leave a plain file where the user keeps a link.
fs::path tr_write_target(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(file, ec))) return file;
  fs::path resolved = fs::canonical(file, ec);
  if (!ec) return resolved;
  fs::path target = fs::read_symlink(file, ec);
  if (ec) return file;
  if (target.is_relative()) target = file.parent_path() / target;
  resolved = fs::weakly_canonical(target, ec);
  return ec ? file : resolved;
}

}  // namespace

std::expected<void, TrustError> trust_project(const fs::path& folder) {
  const std::string dir = folder.string();
  const char* home = std::getenv("HOME");
  if (!kit::valid_utf8(dir) || !home || !*home) return {};
  const fs::path file = fs::path(home) / ".claude.json";

  auto lock = lock_settings_file(file);
  if (!lock) return std::unexpected(TrustError{"locking " + file.string(), io_message(lock.error())});

  std::string text = "{}";
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    auto read = kit::read_regular_file(file);
    if (!read) {
      return std::unexpected(TrustError{"reading " + file.string(),
                                        io_message(kit::error_at(read.error(), "read", file))});
    }
    text = std::move(*read);
  }
  std::optional<json::Value> document = json::parse_value(text);
  if (!document) return std::unexpected(TrustError{"updating trust in " + file.string(), "invalid JSON"});
  const std::optional<std::string> updated = tr_trusted_text(*document, dir);
  if (!updated) return {};
  if (auto wrote = write_atomic(tr_write_target(file), *updated, false); !wrote)
    return std::unexpected(TrustError{"publishing " + file.string(), io_message(wrote.error())});
  return {};
}

}  // namespace claude_config
