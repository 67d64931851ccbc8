/*
 * Turns outside data into checked values: a remote shell's output into home directories, a small
 * JSON file into a session title, random bytes into identifiers. read_distro_home fetches the text
 * that parse_distro_home checks, and distro_engines_dir builds a path from such values.
 * prepend_task and fresh_agent_id draw from random_uuid until the id is unused. No state is kept
 * between calls, and bad input comes back as an error, an empty optional or false, while missing
 * randomness aborts the process.
 */
#include "agents-plugin/engine_link/install_helpers/helpers.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "agents-plugin/engine_link/engine_install/keeper_names.hpp"
#include "agents-plugin/engine_link/engine_install/ports.hpp"
#include "agents-plugin/engine_link/engine_install/text.hpp"
#include "agents-plugin/engine_link/keeper/task.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "json/parse_value.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace engine::install {

std::expected<DistroHome, std::string> parse_distro_home(std::string_view output) {
  std::optional<std::string> home;
  std::optional<std::string> xdg;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // A last line without a newline is still read; `start` then lands past the end and stops the
    // loop.
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("HOME=")) home = std::string(trim_unicode(line.substr(5)));
    if (line.starts_with("XDG=")) xdg = std::string(trim_unicode(line.substr(4)));
    start = end + 1;
  }
  // Tested after the whole text is read, so a later HOME line can still replace an earlier one. A
  // missing XDG line becomes an empty string, which distro_engines_dir treats as unset.
  if (!home || home->empty() || home->front() != '/') return std::unexpected(std::string("distro home unreadable"));
  return DistroHome{*home, xdg.value_or("")};
}

std::expected<DistroHome, std::string> read_distro_home(const transport::Transport& box) {
  // The doubled backslashes leave \n for the remote printf to expand, and ":-" prints an empty
  // value when the variable is unset.
  auto out = host::run_remote_shell_within(box, "printf 'HOME=%s\\nXDG=%s\\n' \"$HOME\" \"${XDG_DATA_HOME:-}\"\n",
                                           std::chrono::seconds(600));
  if (!out) return std::unexpected(std::move(out).error());
  return parse_distro_home(*out);
}

std::string distro_engines_dir(std::string_view home, const std::optional<std::string>& data_home, bool dev,
                               std::uint16_t port_base) {
  // Drops trailing slashes so the joins below add exactly one: "/data/" becomes "/data", and "/"
  // becomes empty, which gives "/.local/share".
  const auto strip = [](std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
  };
  std::string base;
  if (data_home && !trim_unicode(*data_home).empty()) {
    base = strip(*data_home);
  } else {
    base = strip(home) + "/.local/share";
  }
  // The base port is part of the dev name only, so dev builds with different bases get separate
  // directories: "/data" with base 3000 gives "/data/vantory-dev/engines/dev-3000".
  return base + "/" + (dev ? "vantory-dev" : "vantory") + "/engines/" +
         (dev ? "dev-" + std::to_string(port_base) : std::string("channels"));
}

bool task_keeper_present() {
  keeper::task::SystemTaskRunner runner(false);
  return runner
      .query(keeper::task::kTaskFolder,
             keeper::task::engine_task_name(keeper::build_is_dev(), corrald_client::engine_port_base()))
      .has_value();
}

}  // namespace engine::install

namespace corrald_client {
bool record_has_status(const json::Value& value) {
  // Each kind is tested before its accessor is used, so an array, a missing key or a number ends
  // in false.
  if (!value.is_object()) return false;
  const auto* status = value.as_object().if_contains("status");
  return status != nullptr && status->is_string() && !status->as_string().empty();
}
}  // namespace corrald_client

std::optional<CustomTitle> read_custom_title(const std::filesystem::path& projects_root, std::string_view cwd,
                                             std::string_view session_id) {
  constexpr std::size_t kCap = 65536;
  const auto transcript = hydrate::transcript_path_in_root(projects_root, cwd, session_id);
  if (!transcript) return std::nullopt;
  std::filesystem::path dir = *transcript;
  // The title sits in a directory beside the transcript: ".../s1.jsonl" leads to
  // ".../s1/custom-title.json".
  dir.replace_extension();
  const auto file = dir / "custom-title.json";
  struct stat st {};
  // The size is tested before reading, so an oversized file is never loaded.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kCap)
    return std::nullopt;
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0) return std::nullopt;
  auto bytes = kit::read_regular_file(file);
  // Tested again on the bytes read, since the file can grow after the stat.
  if (!bytes || bytes->size() > kCap) return std::nullopt;
  const auto value = json::parse_value(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* title = value->as_object().if_contains("customTitle");
  if (title == nullptr || !title->is_string()) return std::nullopt;
  const std::string_view trimmed = engine::install::trim_unicode(std::string_view(title->as_string()));
  if (trimmed.empty()) return std::nullopt;
  std::size_t chars = 0;
  // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): "é" is 0xC3 0xA9, where
  // 0xC3 counts and 0xA9 does not. The limit of 200 is therefore not a byte limit.
  for (const char c : trimmed) chars += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
  if (chars > 200) return std::nullopt;
  return CustomTitle{std::string(trimmed), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

namespace workspace {

std::string random_uuid() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    // May deliver fewer bytes than asked, so each round fills the rest from `got` on; an
    // interrupted call is simply repeated.
    const ssize_t r = ::getrandom(b + got, sizeof b - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) std::abort();  // no randomness: no identifier can be made
    got += static_cast<std::size_t>(r);
  }
  // Sets the version digit to 4 and keeps the low four bits: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to 10, so this byte's first digit is 8, 9, a or b: 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

Task prepend_task(std::vector<Task>& tasks, const std::optional<std::string>& project_id, std::string title,
                  std::string details, std::vector<Attachment> attachments) {
  std::set<std::string> taken;
  for (const Task& t : tasks) taken.insert(t.id);
  Task task;
  do {
    task.id = random_uuid();
  } while (taken.contains(task.id));
  task.title = std::move(title);
  task.details = std::move(details);
  task.project_id = project_id;
  task.attachments = std::move(attachments);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  task.created_at = now.count() > 0 ? now.count() : 0;
  // Inserts a copy, because `task` is still returned below; moving it here would leave the caller
  // an emptied task.
  tasks.insert(tasks.begin(), task);
  return task;
}

std::string fresh_agent_id(const std::vector<Project>& projects) {
  // Collects ids across all projects, so the new one is unique over the whole list and not just
  // within one project.
  std::set<std::string> taken;
  for (const Project& p : projects) {
    for (const Agent& a : p.agents) taken.insert(a.id);
  }
  for (;;) {
    std::string id = random_uuid();
    if (!taken.contains(id)) return id;
  }
}

}  // namespace workspace
