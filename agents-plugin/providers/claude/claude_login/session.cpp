/*
 * Keeps running sign-ins in a SessionMap, one per key, and passes a pasted code to the program
 * waiting for it. park stamps each session with a fresh generation; is_current_in and settle_in
 * match on that number as well as the key, so a caller holding a replaced session's number cannot
 * settle its successor. cancel_in and submit_in go by the key alone. The map functions work under
 * map.mutex, and sessions taken out are destroyed after it is released.
 */
#include "agents-plugin/providers/claude/claude_login/session.hpp"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "kit/io_error.hpp"
#include "kit/utf8.hpp"

namespace claude_login {

namespace {

std::atomic<std::uint64_t> g_generation{1};

// The value of query `name` in `text`: found where "<name>=" stands at the
// start or right after "?" or "&", running to the next "&", "#" or the end;
// an empty value is none.
std::optional<std::string_view> cl_query_value(std::string_view text, std::string_view name) {
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t at = text.find(name, from);
    if (at == std::string_view::npos) return std::nullopt;
    const bool starts = at == 0 || text[at - 1] == '?' || text[at - 1] == '&';
    const std::size_t eq = at + name.size();
    if (starts && eq < text.size() && text[eq] == '=') {
      const std::size_t begin = eq + 1;
      const std::size_t end = text.find_first_of("&#", begin);
      const std::string_view value = text.substr(begin, end == std::string_view::npos ? text.npos : end - begin);
      if (value.empty()) return std::nullopt;
      return value;
    }
    // Steps past a hit that is only part of a longer name. In "?xcode=1&code=ab" the first "code"
    // is at 2, after an "x"; the search resumes at 3, finds the one at 9 after "&" and returns
    // "ab".
    from = at + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The backslash is escaped too, so a real newline (\x0a) differs from those four characters
    // typed as text (\x5cx0a). The unsigned cast keeps UTF-8 bytes above 0x7f from comparing as
    // negative and being escaped.
    if (b < 0x20 || b == 0x7f || c == '\\') {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

std::uint64_t next_generation() { return g_generation.fetch_add(1); }

std::uint64_t park(SessionMap& map, std::string key, ClaudeLoginSession session) {
  std::optional<ClaudeLoginSession> replaced;  // dropped after the lock
  {
    std::lock_guard lock(map.mutex);
    // Numbered under the lock, so a later park on the same map always holds the higher generation.
    session.generation = next_generation();
    const std::uint64_t generation = session.generation;
    auto it = map.sessions.find(key);
    if (it != map.sessions.end()) {
      it->second.killer.kill();
      replaced.emplace(std::move(it->second));
      it->second = std::move(session);
    } else {
      map.sessions.emplace(std::move(key), std::move(session));
    }
    return generation;
  }
}

bool cancel_in(SessionMap& map, std::string_view key) {
  std::optional<ClaudeLoginSession> removed;
  {
    std::lock_guard lock(map.mutex);
    auto it = map.sessions.find(key);
    if (it == map.sessions.end()) return false;
    removed.emplace(std::move(it->second));
    map.sessions.erase(it);
  }
  // The entry is already gone here, so whoever sees the program die finds its generation no longer
  // current.
  removed->killer.kill();
  return true;
}

bool is_current_in(const SessionMap& map, std::string_view key, std::uint64_t generation) {
  std::lock_guard lock(map.mutex);
  auto it = map.sessions.find(key);
  return it != map.sessions.end() && it->second.generation == generation;
}

bool settle_in(SessionMap& map, std::string_view key, std::uint64_t generation) {
  // Declared before the lock, and so destroyed after it: the session's teardown does not run with
  // the mutex held.
  std::optional<ClaudeLoginSession> removed;
  std::lock_guard lock(map.mutex);
  auto it = map.sessions.find(key);
  if (it == map.sessions.end() || it->second.generation != generation) return false;
  removed.emplace(std::move(it->second));
  map.sessions.erase(it);
  return true;
}

std::string code_to_send(std::string_view pasted) {
  const std::string_view trimmed = kit::trim_white_space(pasted);
  const auto code = cl_query_value(trimmed, "code");
  const auto state = cl_query_value(trimmed, "state");
  if (code && state && *code != "true") return fmt::format("{}#{}", *code, *state);
  return std::string(trimmed);
}

std::expected<void, std::string> submit_in(SessionMap& map, std::string_view key, std::string_view pasted) {
  const std::string_view trimmed = kit::trim_white_space(pasted);
  const std::string text = code_to_send(trimmed);
  // Held through the write, so a concurrent cancel or park cannot remove the session while its
  // writer is in use.
  std::lock_guard lock(map.mutex);
  auto it = map.sessions.find(key);
  if (it == map.sessions.end()) return std::unexpected(std::string("no sign-in in progress for this agent"));
  // Counted before the write, so no answer to it can be read before it counts.
  it->second.codes_sent->fetch_add(1);
  // One write: the code and its carriage return reach the program together.
  if (auto wrote = it->second.writer.write_all(text + "\r"); !wrote) {
    return std::unexpected("writing the code: " + kit::describe(wrote.error()));
  }
  // Logs only the escaped key and whether the paste was rewritten, never the code.
  applog::info("claude_login.code_sent",
               fmt::format("agent={} from_url={}", log_text(key), text != trimmed));
  return {};
}

}  // namespace claude_login
