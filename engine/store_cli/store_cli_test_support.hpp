// Test support of the `store` command: engine directories with an identity,
// version-1 workspace files of any size, stores holding a finished cut-over,
// and one run of the command in a forked child with its output captured.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/migrate/migrate.hpp"
#include "engine/store_cli/store_cli.hpp"
#include "engine/store_core/codec.hpp"
#include "engine/store_core/file.hpp"
#include "engine/store_core/hlc.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace store_cli_testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kEngineId = "3f2b8c1e-5d4a-4b6c-9e7f-0a1b2c3d4e5f";

// The whole file ("" when it cannot be read), in a few reads: the kill tests
// read files of a few MiB after every kill.
inline std::string read_file(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// True when the file holds exactly `bytes`; compared piece by piece, with no
// copy of a file of a few MiB.
inline bool file_equals(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1 << 16];
  std::size_t at = 0;
  bool same = true;
  while (same) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) same = false;
    if (n <= 0) break;
    const auto got = static_cast<std::size_t>(n);
    same = got <= bytes.size() - at && bytes.compare(at, got, std::string_view(buf, got)) == 0;
    at += got;
  }
  ::close(fd);
  return same && at == bytes.size();
}

inline void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline json::Value parse(std::string_view text) {
  json::Arena arena;
  auto buffered = json::read_document(text, arena);
  if (!buffered) return json::Value();
  auto value = json::to_value(*buffered);
  return value ? std::move(*value) : json::Value();
}

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "store-cli-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// <root>/dev-4310 with engine.json naming kEngineId.
inline fs::path make_engine_dir(const fs::path& root, std::string_view name = "dev-4310") {
  const fs::path dir = root / name;
  fs::create_directories(dir);
  write_file(dir / "engine.json", fmt::format(R"({{"engineId":"{}","generation":"g1"}})", kEngineId));
  return dir;
}

// A version-1 workspace: `projects` projects under /w with `agents` agents
// each, every agent record carrying `pad` bytes of text, plus a project task.
inline std::string workspace_text(int projects, int agents, std::size_t pad = 16, std::string_view prefix = "p") {
  std::string text = R"({"schemaVersion":1,"projects":[)";
  const std::string filler(pad, 'x');
  for (int p = 0; p < projects; ++p) {
    if (p) text += ',';
    text += fmt::format(R"({{"id":"{0}{1}","name":"Project {1}","path":"/w/{0}{1}","agents":[)", prefix, p);
    for (int a = 0; a < agents; ++a) {
      if (a) text += ',';
      text += fmt::format(R"({{"id":"{}{}-a{}","order":{},"createdAt":{},"title":"agent {}","notes":"{}"}})", prefix, p,
                          a, agents - a, 1700000000000 + a, a, filler);
    }
    text += fmt::format(R"(],"tasks":[{{"id":"{0}{1}-t0","title":"task","createdAt":1700000000000}}]}})", prefix, p);
  }
  text += R"(],"tasks":[],"hosts":[]})";
  return text;
}

// Writes <engine dir>/store/store.json holding `text` migrated as a finished
// cut-over (mode "cutover", no "sealed") or an import.
inline void write_migrated_store(const fs::path& engine_dir, std::string_view text, bool imported = false,
                                 std::function<void(store::StoreDoc&)> edit = {}) {
  auto doc = store::migrate::migrate_v1(text, {}, kEngineId, 1700000000000, imported);
  ASSERT_TRUE(doc.has_value());
  if (edit) edit(*doc);
  const fs::path dir = engine_dir / "store";
  ASSERT_TRUE(store::ensure_private_dir(dir).has_value());
  store::hlc::Clock clock{.last = std::nullopt, .node = store::hlc::node_of(kEngineId)};
  for (std::string_view s : doc->catalog.stamps())
    if (auto st = store::hlc::parse_stamp(s)) store::hlc::observe(clock, *st);
  ASSERT_TRUE(store::encode_store_file(dir, dir / "store.json", *doc, clock).has_value());
  write_file(dir / "lock", "");
}

struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the command in a forked child (its exit stays there), with standard
// output and error captured in files of `scratch`.
inline CliRun run_cli(const fs::path& scratch, std::vector<std::string> args) {
  const fs::path out_file = scratch / ".cli-out", err_file = scratch / ".cli-err";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // The start-up's token reader is corrald's; here a readable non-blank file will do.
    const int code = store_command::run(args, [](const fs::path& p) {
      std::ifstream in(p);
      if (!in) return false;
      const std::string token((std::istreambuf_iterator<char>(in)), {});
      return token.find_first_not_of(" \n\t") != std::string::npos;
    });
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  CliRun run;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(out_file);
  run.err = read_file(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return run;
}

// Names in `dir` that begin with "." other than the lock files' (temporaries).
inline std::vector<std::string> hidden_files(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") && name != ".cli-out" && name != ".cli-err") names.push_back(name);
  }
  return names;
}

// Names in `dir` that begin with `prefix`.
inline std::vector<std::string> names_with(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace store_cli_testing
