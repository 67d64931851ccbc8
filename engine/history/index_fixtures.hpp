// Test fixtures of the history index: transcript files laid out as Claude
// Code writes them (a project directory per cwd, <uuid>.jsonl at 0600, a
// first queue-operation line without cwd, the user line carrying cwd and
// entrypoint "sdk-cli", after a rename a custom-title line and
// <uuid>/custom-title.json at 0700/0600).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/history/index.hpp"
#include "testing/files.hpp"

namespace index_fixtures {

// A JSON string literal of `s` (quotes, backslashes and control characters escaped).
inline std::string jstr(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

inline std::string queue_line(std::string_view session, std::string_view ts = "2025-03-01T10:00:00.000Z") {
  return fmt::format(R"({{"type":"queue-operation","operation":"enqueue","timestamp":"{}","sessionId":"{}"}})", ts,
                     session) +
         "\n";
}

inline std::string user_line(std::string_view session, std::string_view cwd, std::string_view prompt,
                             std::string_view ts = "2025-03-01T10:00:01.250Z", std::string_view branch = "main") {
  return fmt::format(
             R"({{"parentUuid":null,"isSidechain":false,"userType":"external","cwd":{},"sessionId":"{}","version":"2.1.328","gitBranch":{},"entrypoint":"sdk-cli","type":"user","message":{{"role":"user","content":{}}},"uuid":"0b9f4c1e-8a55-4f0e-9d3c-2a7b6e1f0c11","timestamp":"{}"}})",
             jstr(cwd), session, jstr(branch), jstr(prompt), ts) +
         "\n";
}

inline std::string assistant_line(std::string_view session, std::string_view cwd, std::string_view text,
                                  std::string_view ts = "2025-03-01T10:00:05.000Z") {
  return fmt::format(
             R"({{"parentUuid":"0b9f4c1e-8a55-4f0e-9d3c-2a7b6e1f0c11","isSidechain":false,"userType":"external","cwd":{},"sessionId":"{}","version":"2.1.328","gitBranch":"main","message":{{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet","content":[{{"type":"text","text":{}}}],"stop_reason":"end_turn","usage":{{"input_tokens":10,"output_tokens":20}}}},"type":"assistant","uuid":"5d1e2f3a-0000-4b1c-8d2e-3f4a5b6c7d8e","timestamp":"{}"}})",
             jstr(cwd), session, jstr(text), ts) +
         "\n";
}

inline std::string custom_title_line(std::string_view session, std::string_view title) {
  return fmt::format(R"({{"type":"custom-title","customTitle":{},"sessionId":"{}"}})", jstr(title), session) + "\n";
}

inline std::string ai_title_line(std::string_view session, std::string_view title) {
  return fmt::format(R"({{"type":"ai-title","aiTitle":{},"sessionId":"{}"}})", jstr(title), session) + "\n";
}

// A session id made from a number: "00000000-0000-4000-8000-00000000000n".
inline std::string sid(unsigned n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

// The CLI's project directory name of a plain cwd (letters and digits kept).
inline std::string project_dir(std::string_view cwd) {
  std::string out;
  for (const char c : cwd) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  return out;
}

inline std::filesystem::path transcript_path(const std::filesystem::path& root, std::string_view cwd,
                                             std::string_view session) {
  return root / project_dir(cwd) / (std::string(session) + ".jsonl");
}

// Writes (or replaces) a transcript at 0600 in a project directory at 0700.
inline std::filesystem::path write_transcript(const std::filesystem::path& root, std::string_view cwd,
                                              std::string_view session, std::string_view bytes) {
  const std::filesystem::path dir = root / project_dir(cwd);
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  const std::filesystem::path path = dir / (std::string(session) + ".jsonl");
  testing_support::spill(path, bytes);
  ::chmod(path.c_str(), 0600);
  return path;
}

inline void append(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

// The renamed session's sidecar: <uuid>/custom-title.json.
inline void write_title_file(const std::filesystem::path& transcript, std::string_view json_text) {
  std::filesystem::path dir = transcript;
  dir.replace_extension();
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  testing_support::spill(dir / "custom-title.json", json_text);
  ::chmod((dir / "custom-title.json").c_str(), 0600);
}

// A whole session as the CLI leaves it: queue line, user prompt, answer.
inline std::string session_text(std::string_view session, std::string_view cwd, std::string_view prompt,
                                std::string_view ts = "2025-03-01T10:00:01.250Z") {
  return queue_line(session) + user_line(session, cwd, prompt, ts) + assistant_line(session, cwd, "done.");
}

// An index over `history_dir` with the projects root `root`, unthrottled.
inline std::shared_ptr<history::HistoryIndex> open_index(const std::filesystem::path& history_dir,
                                                         const std::filesystem::path& root,
                                                         std::uint64_t cap = 268'435'456) {
  history::IndexConfig config;
  config.projects_root = root;
  config.byte_cap = cap;
  config.read_rate = 0;
  return history::HistoryIndex::open(std::make_unique<history::FileIndexStore>(history_dir), history_dir / "tmp",
                                     std::move(config));
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace index_fixtures
