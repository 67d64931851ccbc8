// What the fake provider programs share: environment readers, file and pipe
// helpers, the reply modes and scripted replies, and the line loop that reads
// JSON-RPC messages on stdin and writes its own, in order, on stdout.
//
// Header-only: each fake is one program. The including program defines
// `fake::kProgram` ("fake_codex"), the name its messages on stderr begin with.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake {

namespace json = boost::json;

// The program's name, defined by the program.
extern const std::string_view kProgram;

// ---- the environment and numbers ----------------------------------------------

// The variable's value; none when it is unset or empty.
inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

inline std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

inline std::optional<std::int64_t> parse_signed(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A setting the program cannot run with: "<program>: <what>" and status 2.
[[noreturn]] inline void usage_error(const std::string& what) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kProgram.size()), kProgram.data(), what.c_str());
  std::exit(2);
}

// The variable as a number; a usage error when it is set and no number.
inline std::optional<std::uint64_t> env_number(const char* name) {
  const auto text = env(name);
  if (!text) return std::nullopt;
  const auto n = parse_number(*text);
  if (!n) usage_error(fmt::format("{} is not a number", name));
  return n;
}

inline bool env_flag(const char* name) { return env(name) == "1"; }

// ---- files and pipes --------------------------------------------------------------

// A system call failed: "<program>: <what>: <error>" and status 1.
[[noreturn]] inline void die(std::string_view what) {
  std::fprintf(stderr, "%.*s: %.*s: %s\n", static_cast<int>(kProgram.size()), kProgram.data(),
               static_cast<int>(what.size()), what.data(), std::strerror(errno));
  std::_Exit(1);
}

inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open an input file");
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("read an input file");
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes `text` and a line end to `path` through a temporary file, so a
// reader never sees it half-written.
inline void mark_file(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open a mark file");
  write_all(fd, fmt::format("{}\n", text));
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) die("rename");
}

// The lines of `text`, without their ends; a last line may lack its end.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// `text` cut after each space, as an agent message's deltas come.
inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// The comma-separated words of `list`, empty ones included; a trailing comma
// adds none.
inline std::vector<std::string_view> comma_words(std::string_view list) {
  std::vector<std::string_view> out;
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    out.push_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return out;
}

// Appends a line of exactly `size` bytes, line end included, made of `head`,
// padding and `tail`.
inline void padded(std::string& buf, std::string_view head, std::string_view tail, std::size_t size) {
  const std::size_t fixed = head.size() + tail.size() + 1;
  buf += head;
  buf.append(size > fixed ? size - fixed : 0, 'x');
  buf += tail;
  buf += '\n';
}

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The string member `key` of `o`; empty when it is absent or no string.
inline std::string_view str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view{};
}

// ---- the start ----------------------------------------------------------------------

struct Launch {
  const char* version_var;           // the variable that names the version
  std::string_view default_version;
  std::string_view version_word;     // "--version" prints "<word> <version>"
  std::string_view command;          // the one sub-command faked ("app-server")
  std::string_view faked;            // how the refusal names it ("codex app-server")
  const char* stderr_var;            // <n>: write n lines "<program> stderr <i>" to stderr
  const char* no_read_var;           // 1: never read stdin
};

// Answers "--version", refuses every command but the faked one and does what
// the stderr and no-read variables ask. The version, or the status to exit with.
inline std::expected<std::string, int> launch(int argc, char** argv, const Launch& l) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string version = env(l.version_var).value_or(std::string(l.default_version));
  if (std::find(args.begin(), args.end(), "--version") != args.end()) {
    std::printf("%.*s %s\n", static_cast<int>(l.version_word.size()), l.version_word.data(), version.c_str());
    return std::unexpected(0);
  }
  if (std::find(args.begin(), args.end(), l.command) == args.end()) {
    std::fprintf(stderr, "%.*s: only `%.*s` is faked\n", static_cast<int>(kProgram.size()), kProgram.data(),
                 static_cast<int>(l.faked.size()), l.faked.data());
    return std::unexpected(2);
  }
  ::signal(SIGPIPE, SIG_IGN);
  for (std::uint64_t i = 1, n = env_number(l.stderr_var).value_or(0); i <= n; ++i) {
    write_all(2, fmt::format("{} stderr {}\n", kProgram, i));
  }
  if (env_flag(l.no_read_var)) {
    for (;;) ::pause();
  }
  return version;
}

// ---- reply modes ----------------------------------------------------------------------

// How one request is answered. `Kinds` holds the program's `enum Kind`, whose
// first word is `Ok`, with at least Error, ErrorNoMessage, NoResult, Never,
// Exit, Reply and Raw (see Program::answered_by_mode).
template <class Kinds>
struct Mode : Kinds {
  using Kind = typename Kinds::Kind;
  Mode() = default;
  explicit Mode(Kind k, std::int64_t delay = 0) : kind(k), delay_ms(delay) {}

  Kind kind = Kinds::Ok;
  std::int64_t delay_ms = 0;
  std::int64_t code = -32603;  // Error: the error's code
  json::object reply{};        // Reply: the members after "id"
  std::string raw{};           // Raw: the line
};

// A mode word of `words`, or "delay:<ms>" (the normal answer, that much later).
template <class M>
std::optional<M> parse_mode(std::string_view word, const std::map<std::string_view, typename M::Kind>& words) {
  if (word.starts_with("delay:")) {
    const auto ms = parse_number(word.substr(6));
    if (!ms) return std::nullopt;
    return M{M::Ok, static_cast<std::int64_t>(*ms)};
  }
  const auto it = words.find(word);
  if (it == words.end()) return std::nullopt;
  return M{it->second};
}

// The reply modes by method, and the scripted replies that go before them.
template <class M>
class Replies {
 public:
  using Parse = std::optional<M> (*)(std::string_view);
  // A variable and the methods whose mode it sets.
  using Var = std::pair<const char*, std::vector<const char*>>;

  explicit Replies(Parse parse) : parse_(parse) {}

  // The mode of every variable set; a usage error for an unknown word.
  void read_modes(std::initializer_list<Var> vars) {
    for (const auto& [name, methods] : vars) {
      const auto word = env(name);
      if (!word) continue;
      const auto mode = parse_(*word);
      if (!mode) usage_error(fmt::format("{}: unknown mode '{}'", name, *word));
      for (const char* m : methods) modes_[m] = *mode;
    }
  }

  // A JSON object {"<method>":[<entry>,…]} (`text`, from the variable `var`):
  // the k-th request of a method is answered by its k-th entry, a mode word
  // or an object {"reply":{<members>},"delayMs":<ms>} or {"raw":"<line>"}.
  void read_script(const char* var, const std::string& text) {
    std::error_code ec;
    const json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) usage_error(fmt::format("{} is not a JSON object", var));
    for (const auto& kv : v.get_object()) {
      if (!kv.value().is_array()) continue;
      auto& list = scripted_[std::string(kv.key())];
      for (const json::value& entry : kv.value().get_array()) {
        std::optional<M> mode;
        if (entry.is_string()) {
          mode = parse_(entry.get_string());
        } else if (entry.is_object()) {
          const json::object& o = entry.get_object();
          mode = M{};
          if (const json::value* r = o.if_contains("reply"); r != nullptr && r->is_object()) {
            mode->kind = M::Reply;
            mode->reply = r->get_object();
          } else if (const json::value* raw = o.if_contains("raw"); raw != nullptr && raw->is_string()) {
            mode->kind = M::Raw;
            mode->raw = std::string(raw->get_string());
          }
          if (const json::value* d = o.if_contains("delayMs"); d != nullptr && d->is_int64()) {
            mode->delay_ms = d->get_int64();
          }
        }
        if (!mode) usage_error(fmt::format("{}: a bad entry for {}", var, std::string_view(kv.key())));
        list.push_back(std::move(*mode));
      }
    }
  }

  // The mode of the next request of `method`.
  M next(std::string_view method) {
    if (const auto it = scripted_.find(method); it != scripted_.end() && !it->second.empty()) {
      M m = std::move(it->second.front());
      it->second.pop_front();
      return m;
    }
    const auto it = modes_.find(method);
    return it == modes_.end() ? M{} : it->second;
  }

 private:
  Parse parse_;
  std::map<std::string, std::deque<M>, std::less<>> scripted_;  // by method
  std::map<std::string, M, std::less<>> modes_;                 // by method
};

// ---- the line loop ------------------------------------------------------------------------

// What every fake takes from its environment for the loop.
struct Common {
  std::optional<std::string> record;      // <prefix>_RECORD: append what stdin brings to this file
  std::optional<std::string> violations;  // <prefix>_VIOLATIONS: note violations here and go on
  int exit_code = 0;                      // <prefix>_EXIT_CODE: the status of a scripted exit
  bool ignore_eof = false;                // <prefix>_IGNORE_EOF: run on after the end of stdin
};

// How a fake's messages look.
struct Dialect {
  std::string_view prefix;                      // of its variables ("FAKE_CODEX")
  bool jsonrpc = false;                         // "jsonrpc":"2.0" first in every message
  std::optional<std::string_view> error_kind{};  // error.data.kind of a refusal by mode
};

// Reads stdin, cuts it into lines for `handle` and lets `advance` run what the
// lines started; writes the lines sent, each when it is due and all in order.
class Program {
 public:
  Program(const Common& common, Dialect dialect) : common_(common), dialect_(dialect) {
    if (common_.record) {
      record_fd_ = ::open(common_.record->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (record_fd_ < 0) die(fmt::format("open {}_RECORD", dialect_.prefix));
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  virtual ~Program() = default;

  // Runs until the end of stdin (or for ever, with ignore_eof); the status.
  int run() {
    bool eof = false;
    for (;;) {
      flush();
      int timeout = out_.empty() ? -1 : static_cast<int>(std::max<std::int64_t>(0, out_.front().due - now_ms()));
      if (polls() && (timeout < 0 || timeout > kPollMs)) timeout = kPollMs;
      if (eof) {
        if (!common_.ignore_eof) return 0;
        ::poll(nullptr, 0, timeout);
        continue;
      }
      pollfd p{0, POLLIN, 0};
      const int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) die("poll");
      if (r == 0) {
        advance();
        continue;
      }
      char buf[65536];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die("read");
      if (n == 0) {
        eof = true;
        if (!in_.empty()) handle(std::exchange(in_, {}));  // a last line without its line end
        advance();
        continue;
      }
      if (record_fd_ >= 0) write_all(record_fd_, std::string_view(buf, static_cast<std::size_t>(n)));
      in_.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = in_.find('\n', start)) != std::string::npos; start = nl + 1) {
        handle(in_.substr(start, nl - start));
        advance();
      }
      in_.erase(0, start);
      advance();
    }
  }

 protected:
  // One line read, without its end.
  virtual void handle(const std::string& line) = 0;
  // Goes on with what is running until it waits for something.
  virtual void advance() = 0;
  // While true, stdin is waited for at most kPollMs at a time and `advance`
  // runs after each wait (a turn held on a file looks whether it is gone).
  virtual bool polls() const { return false; }
  static constexpr int kPollMs = 10;

  // ---- stdout ----

  void send(std::string text, std::int64_t delay_ms = 0) { out_.push_back(Out{now_ms() + delay_ms, std::move(text)}); }
  void send(const json::object& o, std::int64_t delay_ms = 0) { send(json::serialize(o), delay_ms); }
  // Writes `text` to the mark file `path` (when given) once what went before is written.
  void mark(const std::optional<std::string>& path, std::string text) {
    if (path) out_.push_back(Out{0, {}, *path, std::move(text)});
  }
  // Exits with the exit code once what went before is written.
  void exit_in_order() { out_.push_back(Out{0, {}, {}, {}, true}); }
  // When the last line sent is due; 0 when nothing waits.
  std::int64_t last_due() const { return out_.empty() ? 0 : out_.back().due; }

  // Writes what is due, in order; a delayed line holds back everything behind it.
  void flush() {
    std::string buf;
    const std::int64_t now = now_ms();
    while (!out_.empty() && out_.front().due <= now) {
      Out o = std::move(out_.front());
      out_.pop_front();
      if (o.mark || o.exit) {
        write_all(1, buf);
        buf.clear();
        if (o.exit) std::exit(common_.exit_code);
        mark_file(*o.mark, o.mark_text);
        continue;
      }
      buf += o.text;
      buf += '\n';
      if (buf.size() >= (1u << 20)) {
        write_all(1, buf);
        buf.clear();
      }
    }
    write_all(1, buf);
  }

  // Ends the program unless <prefix>_VIOLATIONS names a file to note it in.
  void violation(const std::string& what) {
    std::fprintf(stderr, "%.*s: protocol violation: %s\n", static_cast<int>(kProgram.size()), kProgram.data(),
                 what.c_str());
    if (!common_.violations) {
      flush();
      std::exit(3);
    }
    const int fd = ::open(common_.violations->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) die(fmt::format("open {}_VIOLATIONS", dialect_.prefix));
    write_all(fd, what + "\n");
    ::close(fd);
  }

  // ---- input ----

  // The line as a JSON object; none, after a violation, for any other line.
  std::optional<json::object> object_line(const std::string& line) {
    std::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) {
      violation(fmt::format("a line that is not a JSON object ({} bytes)", line.size()));
      return std::nullopt;
    }
    return std::move(v.as_object());
  }

  // The message's "method" when it is a string: a request or a notification.
  static const json::value* method_in(const json::object& o) {
    const json::value* method = o.if_contains("method");
    return method != nullptr && method->is_string() ? method : nullptr;
  }

  // The message's "id" unless it is absent or null.
  static const json::value* id_in(const json::object& o) {
    const json::value* id = o.if_contains("id");
    return id != nullptr && !id->is_null() ? id : nullptr;
  }

  // ---- the hand-shake ----

  // An "initialize" request came; a second one is a violation.
  void initialize_requested() {
    if (init_seen_) violation("a second \"initialize\"");
    init_seen_ = true;
  }
  // Its reply has been sent; `due` is when it is written.
  void initialize_answered() { init_answered_ = true; }
  void initialize_answered(std::int64_t due) {
    init_answered_ = true;
    init_reply_due_ = due;
  }
  // The "initialized" notification came; before the initialize reply it is a violation.
  void initialized_notified() {
    if (!init_answered_ || now_ms() < init_reply_due_) violation("\"initialized\" before the initialize reply");
    initialized_ = true;
  }
  // True once "initialized" came; otherwise a violation, and the request
  // `id` of `method` is refused with -32600 "Not initialized".
  bool initialized_for(std::string_view method, const json::value& id) {
    if (initialized_) return true;
    violation(fmt::format("\"{}\" sent before \"initialized\"", method));
    reply_error(id, -32600, "Not initialized");
    return false;
  }

  // ---- messages ----

  // A reply's first members.
  json::object head(const json::value& id) const {
    json::object r;
    if (dialect_.jsonrpc) r["jsonrpc"] = "2.0";
    r["id"] = id;
    return r;
  }

  json::object notify(std::string_view method, json::object params) const {
    json::object n;
    if (dialect_.jsonrpc) n["jsonrpc"] = "2.0";
    n["method"] = method;
    n["params"] = std::move(params);
    return n;
  }

  void reply_result(const json::value& id, json::value result, std::int64_t delay = 0) {
    json::object r = head(id);
    r["result"] = std::move(result);
    send(r, delay);
  }

  void reply_error(const json::value& id, std::int64_t code, std::string message, std::int64_t delay = 0,
                   std::optional<std::string_view> kind = std::nullopt) {
    json::object e;
    e["code"] = code;
    e["message"] = std::move(message);
    if (kind) e["data"] = json::object{{"kind", *kind}};
    json::object r = head(id);
    r["error"] = std::move(e);
    send(r, delay);
  }

  // "<method> refused by <program>"
  static std::string refused(std::string_view method) { return fmt::format("{} refused by {}", method, kProgram); }

  // Answers a request by its mode when the mode is one of the common ones
  // other than "ok"; true when it did (the caller then does nothing more).
  template <class M>
  bool answered_by_mode(std::string_view method, const json::value& id, const M& mode) {
    json::object r = head(id);
    switch (mode.kind) {
      case M::Error:
        reply_error(id, mode.code, refused(method), mode.delay_ms, dialect_.error_kind);
        return true;
      case M::ErrorNoMessage:
        r["error"] = json::object{{"code", -32603}};
        send(r, mode.delay_ms);
        return true;
      case M::NoResult:
        send(r, mode.delay_ms);
        return true;
      case M::Never:
        return true;
      case M::Exit:
        exit_in_order();
        return true;
      case M::Reply:
        for (const auto& kv : mode.reply) r[kv.key()] = kv.value();
        send(r, mode.delay_ms);
        return true;
      case M::Raw:
        send(mode.raw, mode.delay_ms);
        return true;
      default:
        return false;
    }
  }

 private:
  struct Out {
    std::int64_t due = 0;
    std::string text{};                 // a line, without its end
    std::optional<std::string> mark{};  // a mark file to write instead
    std::string mark_text{};
    bool exit = false;
  };

  Common common_;
  Dialect dialect_;
  int record_fd_ = -1;
  std::string in_;  // bytes read and not yet cut into lines
  std::deque<Out> out_;
  bool init_seen_ = false;
  bool init_answered_ = false;
  std::int64_t init_reply_due_ = 0;  // when the initialize reply is written
  bool initialized_ = false;
};

}  // namespace fake
