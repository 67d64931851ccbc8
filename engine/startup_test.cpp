/*
 * Checks the engine's start-up at two levels. The first tests call the argument and environment
 * functions inside this process and compare their results, flattened to text where they can fail,
 * with tables of cases. The later ones run the built program as a child whose environment, home
 * and output files lie in a temporary directory, then poll its log for expected lines and check
 * its exit status. The last group leaves real process trees behind a killed engine and checks
 * which of them the next engine ends. Every wait is a poll with a deadline, and a child must be
 * gone before its directory is.
 */
#include "engine/startup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "engine/build/build_info.hpp"
#include "engine/proctree/proctree.hpp"
#include "engine/server/test_server.hpp"
#include "names/names.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/files.hpp"

namespace {

using testing_support::slurp;
using testing_support::spill;

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// "port=N", "socket=P" or "error=<describe>".
std::string listen_text(const Args& args) {
  // Success and failure both become one string, so a table row needs a single expected text and a
  // single comparison. The prefix keeps an empty socket path ("socket=") apart from an error.
  auto listen = engine::parse_listen_args(args);
  if (!listen) return "error=" + listen.error().describe();
  if (auto* port = std::get_if<listener::Port>(&*listen)) return "port=" + std::to_string(port->port);
  return "socket=" + std::get<listener::Socket>(*listen).path;
}

// The first occurrence of a flag wins, and both flags together are refused in either order. A
// value is judged from left to right: "99999x" counts as too large because 99999 already passes
// 65535 before the x is reached. One leading plus is allowed, a plus alone is not. An empty socket
// path is accepted here, while an empty port is an error. Longer names such as "--portal" do not
// match by prefix.
TEST(ParseListenArgs, Table) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"--port", "8123", "--port", "9"}, "port=8123"},
      {{"--port=+80"}, "port=80"},
      {{"--port", "0"}, "port=0"},
      {{"--port", "65535", "--launcher", "/l"}, "port=65535"},
      {{"--port", "65536"}, "error=--port must be a u16: number too large to fit in target type"},
      {{"--port", "99999x"}, "error=--port must be a u16: number too large to fit in target type"},
      {{"--port="}, "error=--port must be a u16: cannot parse integer from empty string"},
      {{"--port", "-1"}, "error=--port must be a u16: invalid digit found in string"},
      {{"--port", "+"}, "error=--port must be a u16: invalid digit found in string"},
      {{"--port", "++1"}, "error=--port must be a u16: invalid digit found in string"},
      {{"--port", " 1"}, "error=--port must be a u16: invalid digit found in string"},
      {{"--port"}, "error=--port needs a value"},
      {{"--port", "1", "--socket", "/tmp/x"}, "error=--port and --socket are mutually exclusive"},
      {{"--socket=/s", "--port=1"}, "error=--port and --socket are mutually exclusive"},
      {{}, "error=one of --port or --socket is required"},
      {{"--portal", "1", "--sockets=/x"}, "error=one of --port or --socket is required"},
      {{"--socket"}, "error=--socket needs a value"},
      {{"--socket="}, "socket="},
      {{"--socket", ""}, "socket="},
      {{"--socket", "/run/a.sock", "--socket", "/b"}, "socket=/run/a.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(listen_text(c.args), c.want) << ::testing::PrintToString(c.args);
}

// Unlike the listen flags, these give none instead of an error when the value is missing. The
// launcher takes whatever follows, even an empty string or another flag. The host log needs the
// role to be exactly "host", and the first --log-file decides alone: when it is empty the result
// is none, although a later one names "/x".
TEST(FlagValues, LauncherAndHostLog) {
  struct LauncherCase {
    Args args;
    std::optional<std::string> want;
  } launchers[] = {
      {{}, std::nullopt},
      {{"--port", "1", "--launcher"}, std::nullopt},
      {{"--launcher", ""}, ""},
      {{"--launcher=/a", "--launcher", "/b"}, "/a"},
      {{"--launcher", "--port"}, "--port"},
  };
  for (const auto& c : launchers) EXPECT_EQ(engine::launcher_arg(c.args), c.want) << ::testing::PrintToString(c.args);

  struct HostCase {
    std::optional<std::string> role;
    Args args;
    std::optional<fs::path> want;
  } hosts[] = {
      {"host", {"--log-file", "/l/h.log"}, fs::path("/l/h.log")},
      {"host", {"--log-file=/l/h.log", "--log-file", "/x"}, fs::path("/l/h.log")},
      {std::nullopt, {"--log-file", "/l/h.log"}, std::nullopt},
      {"Host", {"--log-file", "/l/h.log"}, std::nullopt},
      {"host", {"--log-file"}, std::nullopt},
      {"host", {"--log-file", "", "--log-file", "/x"}, std::nullopt},
      {"host", {"--log-file=", "--log-file=/x"}, std::nullopt},
  };
  for (const auto& c : hosts) {
    EXPECT_EQ(engine::host_log_path(c.role, c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

// Matching is exact and case-sensitive. An argument list such as "x store" therefore names no
// subcommand and goes on to the listen arguments, where the program test below expects it to be
// refused.
TEST(Subcommand, OnlyTheFirstArgumentCounts) {
  EXPECT_EQ(engine::subcommand(Args{"store", "--port", "1"}), "store");
  EXPECT_EQ(engine::subcommand(Args{"build-stamp"}), "build-stamp");
  EXPECT_EQ(engine::subcommand(Args{"x", "store"}), std::nullopt);
  EXPECT_EQ(engine::subcommand(Args{"Store"}), std::nullopt);
  EXPECT_EQ(engine::subcommand(Args{}), std::nullopt);
}

// Sets (or, for none, unsets) VANTORY_<name> variables for one test and puts
// the former values back afterwards.
class ScopedEnv {
 public:
  // Takes names without the prefix. The lock covers only the change itself and is released before
  // the test body runs. Each name may appear once: a second entry would save the value that the
  // first had just set.
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    std::lock_guard lock(vantory_names::env::environment_lock());
    for (const auto& [name, value] : vars) {
      std::string full = std::string(vantory_names::kPrefix) + name;
      const char* old = std::getenv(full.c_str());
      // The old value is copied before the variable is changed, because the pointer from getenv
      // may no longer be valid after setenv or unsetenv.
      saved_[full] = old ? std::optional<std::string>(old) : std::nullopt;
      set(full, value);
    }
  }
  // A variable that was unset before is unset again and not left empty. The difference matters: an
  // empty token file variable is an error, while an unset one lets the token variable count.
  ~ScopedEnv() {
    std::lock_guard lock(vantory_names::env::environment_lock());
    for (const auto& [full, value] : saved_) set(full, value);
  }

 private:
  // The caller must hold the environment lock; both callers take it before their loop.
  static void set(const std::string& full, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(full.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(full.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// "token=<t>" or "error=<describe>".
std::string token_text() {
  auto token = engine::token_from_env();
  return token ? "token=" + *token : "error=" + token.error().describe();
}

// Once the file variable is set, even to an empty string, it alone decides: a missing or blank
// file is an error although the token variable holds "abc". Only an unset file variable leads on
// to the token variable. Both sources are trimmed, so "  t0k\n" gives "t0k", and a value of
// nothing but spaces, the no-break space included, counts as no token.
TEST(TokenFromEnv, FileWinsThenVariableThenError) {
  testing_support::TempDir dir;
  spill(dir.path() / "padded", "  s3cret-token \n");
  spill(dir.path() / "blank", " \t\n\r\n");
  // The byte e9 opens a three-byte sequence in UTF-8 and nothing follows it, so the file cannot be
  // decoded.
  spill(dir.path() / "latin1", "caf\xe9");
  const std::string missing = (dir.path() / "missing").string();
  using Opt = std::optional<std::string>;
  struct Case {
    Opt file;
    Opt token;
    std::string want;  // a prefix for read errors, whose cause names the system error
  } cases[] = {
      {(dir.path() / "padded").string(), "ignored", "token=s3cret-token"},
      {"", "abc", "error=read corrald token file: "},
      {missing, "abc", "error=read corrald token file: entity not found"},
      {dir.path().string(), std::nullopt, "error=read corrald token file: "},
      {(dir.path() / "blank").string(), "abc", "error=corrald token file is empty"},
      {(dir.path() / "latin1").string(), std::nullopt,
       "error=read corrald token file: stream did not contain valid UTF-8"},
      {std::nullopt, "  t0k\n", "token=t0k"},
      {std::nullopt, " \u00a0 ", "error=no corrald token: set VANTORY_CORRALD_TOKEN_FILE or VANTORY_CORRALD_TOKEN"},
      {std::nullopt, std::nullopt,
       "error=no corrald token: set VANTORY_CORRALD_TOKEN_FILE or VANTORY_CORRALD_TOKEN"},
  };
  for (const auto& c : cases) {
    // Built anew in each turn, so the former values are back before the next case sets its own.
    ScopedEnv env{{"CORRALD_TOKEN_FILE", c.file}, {"CORRALD_TOKEN", c.token}};
    std::string got = token_text();
    EXPECT_TRUE(got.starts_with(c.want)) << "file=" << c.file.value_or("<unset>") << " got " << got;
    // For rows that end in a colon and a space the prefix check would also pass with no cause at
    // all, so the text must go on after it.
    if (c.want.ends_with(": ")) {
      EXPECT_GT(got.size(), c.want.size()) << "the cause is missing";
    }
  }
}

// Each value is put into all three variables at once to show the two ways of reading: the debug
// switch compares the raw text, so "1 " is false, while role and flavour trim it to "1". The
// wide-space row is written as two literals because the d and e of "dev" would otherwise be read
// as further digits of the hex escape.
TEST(EnvKnobs, DebugRoleAndFlavor) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt value;
    bool debug;
    Opt trimmed;
  } cases[] = {
      {"1", true, "1"},
      {"1 ", false, "1"},
      {"true", false, "true"},
      {"", false, std::nullopt},
      {" \t ", false, std::nullopt},
      {std::nullopt, false, std::nullopt},
      {"  host\n", false, "host"},
      {"\xe3\x80\x80" "dev\xc2\xa0", false, "dev"},
      {"\xff", false, std::nullopt},  // not UTF-8 counts as unset
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"CORRALD_DEBUG", c.value}, {"CORRALD_ROLE", c.value}, {"CORRALD_FLAVOR", c.value}};
    EXPECT_EQ(engine::debug_from_env(), c.debug) << c.value.value_or("<unset>");
    EXPECT_EQ(engine::role_from_env(), c.trimmed) << c.value.value_or("<unset>");
    EXPECT_EQ(engine::flavor_from_env(), c.trimmed) << c.value.value_or("<unset>");
  }
}

// ---- The program itself -------------------------------------------------------

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(20);  // sanitizer builds on a busy machine

// Corrald::wait adds a third kind of status, -2, for a child that outlived the deadline. The three
// cases stay distinct because a real exit status is never negative.
struct Outcome {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// One corrald child: standard output and standard error go to files in `dir`;
// the environment is this process's without any VANTORY_ variable, HOME in
// `dir` and TMPDIR in `dir`/tmp, plus `env`. Killed and reaped when dropped.
class Corrald {
 public:
  Corrald(const fs::path& dir, const Args& args, const std::vector<std::string>& env)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      // Dropping every prefixed variable keeps the settings of the shell that runs the tests from
      // changing the results. The equals sign in "HOME=" limits that match to this one variable.
      std::string_view entry = *e;
      if (entry.starts_with(vantory_names::kPrefix) || entry.starts_with("HOME=")) continue;
      envs.emplace_back(entry);
    }
    envs.push_back("HOME=" + dir.string());
    fs::create_directories(dir / "tmp");
    envs.push_back("TMPDIR=" + (dir / "tmp").string());
    envs.insert(envs.end(), env.begin(), env.end());
    // The program's path serves both as the first argument and as the file to execute. execve does
    // not search PATH, so it has to be a usable path.
    std::vector<std::string> argv{VANTORY_CORRALD};
    argv.insert(argv.end(), args.begin(), args.end());

    pid_ = ::fork();
    if (pid_ == 0) {
      // Truncating matters when two children run one after the other in the same directory: the
      // second must not be judged by what the first wrote.
      int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // execve wants arrays of pointers that end in a null pointer. The pointers refer to the
      // strings in argv and envs, which must stay unchanged until the call. It returns only on
      // failure, and the child then leaves with 127 without running this process's exit handlers.
      std::vector<char*> cargv, cenv;
      for (auto& a : argv) cargv.push_back(a.data());
      for (auto& e : envs) cenv.push_back(e.data());
      cargv.push_back(nullptr);
      cenv.push_back(nullptr);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
  }
  // A copy would kill and reap the same pid a second time.
  Corrald(const Corrald&) = delete;
  Corrald& operator=(const Corrald&) = delete;
  ~Corrald() {
    // After reaping, the pid may belong to another process, so it must not be signalled again. The
    // check for a positive pid matters too: after a failed fork it is -1, and kill would take that
    // as every process it may signal. The blocking waitpid leaves no zombie.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string err() const { return slurp(err_); }

  // Waits until `file` holds a line matching `pattern`; gives that line.
  std::optional<std::string> await_line(const fs::path& file, const std::regex& pattern) {
    // The whole file is read again on each pass, and the pattern must cover a whole line, so
    // callers put ".*" around the part they look for. Reading comes before the exit check, so a
    // line is still found when the child had already ended at the time of the call. A child that
    // has ended without the line stops the wait early.
    auto until = Clock::now() + kDeadline;
    while (Clock::now() < until) {
      std::istringstream in(slurp(file));
      for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, pattern)) return line;
      }
      if (exited()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  std::optional<std::string> await_err_line(const std::regex& pattern) { return await_line(err_, pattern); }

  // Waits for the exit; the outcome of a child still running at the deadline has status -2.
  Outcome wait() {
    auto until = Clock::now() + kDeadline;
    while (!exited() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The files are read after the loop, so they hold the complete output of a child that has
    // ended. A repeated call returns at once with the same status, since the wait status is kept.
    Outcome o{.status = -2, .out = slurp(out_), .err = slurp(err_)};
    if (reaped_) o.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    return o;
  }

 private:
  // waitpid gives 0 while the child runs and its pid once it has ended. It can report that end
  // only once, so the result is remembered and the call is not repeated.
  bool exited() {
    if (reaped_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  // The raw value from waitpid, meaningful only once reaped_ is true.
  int status_ = 0;
};

// The directory is declared before the child, so the child is destroyed first and cannot write
// into a removed directory. The outcome holds copies of the output and outlives both.
Outcome run_corrald(const Args& args, const std::vector<std::string>& env = {}) {
  testing_support::TempDir dir;
  Corrald c(dir.path(), args, env);
  return c.wait();
}

// A UTC time in whole seconds, such as 2001-02-03T04:05:06Z; a fraction of a second would not
// match.
const std::string kTs = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
// The value is a distinctive text, so a test can search the log for it and prove that the token
// was not written there.
const std::string kTokenEnv = "VANTORY_CORRALD_TOKEN=t0ken-not-for-logs";

TEST(Corrald, SubcommandsAndRefusedStarts) {
  auto id = protocol::binary_build_id(VANTORY_CORRALD);
  ASSERT_TRUE(id);
  // The usage text is matched inside regular expressions, so its brackets and bars are escaped
  // below: in the replacement "$&" stands for the matched character, which turns "[" into "\[".
  const std::string usage = std::string(engine::kUsage) + "\n";
  // Refused starts exit with 2. Bad listen arguments print the usage after the log line, a missing
  // token prints the log line alone, and since the pattern must match all of standard error, an
  // extra line fails the case. The bad argument rows supply a token so that nothing else is wrong
  // with the start. A dot does not match a newline, hence "(.|\n)*" where several lines may
  // follow.
  struct Case {
    Args args;
    std::vector<std::string> env;
    int status;
    std::string out;  // exact
    std::string err;  // regular expression over the whole of standard error
  } cases[] = {
      {{"build-stamp", "--port", "1"}, {}, 0, R"({"buildNumber":1793084113,"buildId":")" + *id + "\"}\n", ""},
      {{"store", "--port", "1"}, {kTokenEnv}, 2, "", R"(usage: store dump --engine-dir <dir> \[--token-file <path>\]\n(.|\n)*)"},
      {{"mcp-bridge"}, {}, 2, "",
       R"(Usage: vantory-engine mcp-bridge \(--url <endpoint-url> \| --socket <path> --path <request-path>\) )"
       R"(\[--token-env <name>\]\n)"},
      {{"stdio-relay"}, {}, 2, "", "stdio-relay: missing --connect\n"},
      {{"wsl-relay"}, {}, 2, "", R"(\[vantory\] )" + kTs + R"( ERROR corrald\.wsl_relay\.bad_args err=--listen is required\n)"},
      {{"x", "store"}, {kTokenEnv}, 2, "",
       R"(\[vantory\] )" + kTs + R"( ERROR corrald\.bad_args err=one of --port or --socket is required\n)" +
           std::regex_replace(usage, std::regex(R"([()|\[\]])"), R"(\$&)")},
      {{"--port", "65536"}, {kTokenEnv}, 2, "",
       R"(\[vantory\] )" + kTs +
           R"( ERROR corrald\.bad_args err=--port must be a u16: number too large to fit in target type\n)" +
           std::regex_replace(usage, std::regex(R"([()|\[\]])"), R"(\$&)")},
      {{"--port", "0"}, {}, 2, "",
       R"(\[vantory\] )" + kTs +
           R"( ERROR corrald\.no_token err=no corrald token: set VANTORY_CORRALD_TOKEN_FILE or VANTORY_CORRALD_TOKEN\n)"},
      {{"--port", "0"}, {"VANTORY_CORRALD_TOKEN_FILE=", kTokenEnv}, 2, "",
       R"(\[vantory\] )" + kTs + R"( ERROR corrald\.no_token err=read corrald token file: .+\n)"},
  };
  for (const auto& c : cases) {
    Outcome o = run_corrald(c.args, c.env);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args) << o.err;
    EXPECT_EQ(o.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(std::regex_match(o.err, std::regex(c.err))) << ::testing::PrintToString(c.args) << "\n" << o.err;
  }
}

// The line reports the port that was asked for, so it says 0, and the role without its surrounding
// spaces. The token shows only as "present". The two limits at the end are those expected when no
// other prefixed variable is set.
TEST(Corrald, ListenLineThenSignalEndsIt) {
  testing_support::TempDir dir;
  auto engine_dir = dir.path() / "engines" / "dev-0";
  Corrald c(dir.path(), {"--port", "0", "--engine-dir", engine_dir.string(), "--launcher", "/opt/v/launcher"},
            {kTokenEnv, "VANTORY_CORRALD_ROLE= host "});
  auto id = protocol::binary_build_id(VANTORY_CORRALD);
  ASSERT_TRUE(id);
  auto listen = c.await_err_line(std::regex(
      R"(\[vantory\] )" + kTs + R"( INFO corrald\.listen port=0 role=host protocol=2 version=0\.1\.0 build=)" + *id +
      " token=present pid=" + std::to_string(c.pid()) +
      R"( launcher=/opt/v/launcher max_claude_procs=24 min_mem_free_pct=12)"));
  ASSERT_TRUE(listen) << c.err();
  // Either figure may be a dash instead of a number, so the test does not depend on what the
  // machine can report.
  EXPECT_TRUE(c.await_err_line(std::regex(R"(.* INFO corrald\.machine claude_procs=(\d+|-) mem_free_pct=(\d+|-))")))
      << c.err();
  EXPECT_TRUE(fs::exists(engine_dir / "engine.json"));
  EXPECT_FALSE(fs::exists(engine_dir / "logs"));  // the engine log needs --owner-claims

  ::kill(c.pid(), SIGTERM);
  Outcome o = c.wait();
  // Status 0 means that the program handled SIGTERM and exited by itself; death by the signal
  // would give -1. The token search follows the exit so that it covers the shutdown lines as well.
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, ::testing::Not(::testing::HasSubstr("t0ken-not-for-logs")));
}

TEST(Corrald, OwnerClaimsOpenTheEngineLog) {
  testing_support::TempDir dir;
  auto engine_dir = dir.path() / "engines" / "dev-0";
  Corrald c(dir.path(), {"--port=0", "--owner-claims", "--engine-dir=" + engine_dir.string()}, {kTokenEnv});
  auto log = engine_dir / "logs" / "engine.log";
  ASSERT_TRUE(c.await_line(log, std::regex(".* INFO corrald\\.listen port=0 role=- .*"))) << c.err() << slurp(log);
  // The owners directory lies beside "engines", two levels above the engine directory, and not
  // inside it.
  EXPECT_TRUE(c.await_line(log, std::regex(".* INFO corrald\\.owner_claims dir=" +
                                           (dir.path() / "runtime" / "owners").string())))
      << slurp(log);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may read and
  // write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(c.err(), "");  // standard error points at the log file too
}

TEST(Corrald, HostLogOnlyForTheHostRoleAndNoEngineDirWarning) {
  testing_support::TempDir dir;
  auto host_log = dir.path() / "h" / "host.log";
  {
    // No role is set, so --log-file has no effect and the lines stay on standard error. The block
    // ends this child before the next one starts, as both use the same output files.
    Corrald c(dir.path(), {"--port", "0", "--owner-claims", "--log-file", host_log.string()}, {kTokenEnv});
    ASSERT_TRUE(c.await_err_line(std::regex(".* INFO corrald\\.listen .*"))) << c.err();
    EXPECT_TRUE(c.await_err_line(std::regex(".* WARN corrald\\.owner_claims outcome=disabled reason=noEngineDir")));
    EXPECT_FALSE(fs::exists(host_log));
  }
  {
    Corrald c(dir.path(), {"--port", "0", "--log-file", host_log.string()}, {kTokenEnv, "VANTORY_CORRALD_ROLE=host"});
    ASSERT_TRUE(c.await_line(host_log, std::regex(".* INFO corrald\\.listen port=0 role=host .*"))) << c.err();
    EXPECT_EQ(c.err(), "");
  }
}

// A path that holds an ordinary file must make the bind fail and leave the file's content as it
// was. The status is 1 here, against 2 for bad arguments or a missing token.
TEST(Corrald, BindFailureExitsWithStatusOne) {
  testing_support::TempDir dir;
  auto file = dir.path() / "not-a-socket";
  spill(file, "x");
  Outcome o = run_corrald({"--socket", file.string()}, {kTokenEnv});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_TRUE(o.err.find("Error: ") != std::string::npos) << o.err;
  EXPECT_EQ(slurp(file), "x");
}

// ---- Orphans of an engine that died -------------------------------------------

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  // The port is left at zero in the address, so the kernel picks a free one at bind and
  // getsockname reads it back. Address and port are in network byte order, hence htonl and ntohs.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Processes started by the test; killed and collected at the end. The test is
// their subreaper, so the members of trees whose engine died come back to it
// (and are collected here) instead of going to an init that does not reap.
class Orphans : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(reaper_.ok()); }
  void TearDown() override {
    // The sweeps end most of them, and their own parents reap some: only a
    // pid still held by the process the test watched is signalled.
    for (const auto& [pid, started] : started_) (void)testing_support::signal_if_same(pid, started, SIGKILL);
    // Collects any child that has ended by now and does not wait for the others. The engines of a
    // test are local to its body and already reaped here, so this loop cannot take their exit
    // status from them.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  std::uint32_t sleeper() {
    const char* argv[] = {"sleep", "300", nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return watch(static_cast<std::uint32_t>(pid));
  }
  // The start time is noted together with the pid, because the pid alone could later name another
  // process. The pid is handed back so that a call can stand inside an expression.
  std::uint32_t watch(std::uint32_t pid) {
    started_.emplace_back(static_cast<pid_t>(pid), testing_support::start_time(static_cast<pid_t>(pid)));
    return pid;
  }
  // The pid and every descendant, once it has at least `below` of them.
  std::vector<std::uint32_t> tree_of(std::uint32_t pid, std::size_t below) {
    // The spawned reply can arrive before bash has started its own children, so the tree is read
    // again until enough are there. The root is not part of the count: a shell with two sleeps is
    // asked for with 2 and gives three pids. On a timeout the failure is recorded and the last
    // reading is returned.
    proctree::Snapshot tree;
    EXPECT_TRUE(testing_support::eventually([&] {
      tree = proctree::Snapshot::read(std::span<const std::uint32_t>(&pid, 1));
      return tree.size() >= below;
    }, std::chrono::seconds(10)));
    std::vector<std::uint32_t> out{watch(pid)};
    for (const proctree::Proc& row : tree.rows()) out.push_back(watch(row.pid));
    return out;
  }
  static bool none_running(const std::vector<std::uint32_t>& pids) {
    return testing_support::eventually([&] {
      return std::none_of(pids.begin(), pids.end(), [](std::uint32_t p) { return testing_support::running(p); });
    }, std::chrono::seconds(10));
  }

 private:
  // Ends what a failed test left running before it could watch it (the
  // children of a killed engine come back here).
  testing_support::ChildReaper reaper_;
  testing_support::OwnHome home_;
  std::vector<std::pair<pid_t, std::string>> started_;  // each watched pid with its start time
};

// Gives 0 when the reply has no pid; callers treat 0 as failure, since no spawned process has that
// pid.
std::uint32_t spawned_pid(const std::string& reply) {
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex(R"("pid":(\d+))"))) return 0;
  return static_cast<std::uint32_t>(std::stoul(m[1]));
}

// Spawns `script` under bash for the agent through the engine; gives the pid.
// The script first closes every descriptor above standard error, so that no
// socket of the engine outlives it in the orphans.
std::uint32_t spawn_bash(server::testing::WsClient& ws, const std::string& agent, const std::string& script,
                         const fs::path& cwd) {
  // The shell lists its own descriptors under /proc, cuts each path down to its number
  // (/proc/50/fd/7 gives 7) and closes those above 2.
  const std::string closing = "for f in /proc/$$/fd/*; do n=${f##*/}; [ $n -gt 2 ] && exec {n}>&-; done 2>/dev/null; ";
  // The script is pasted into the JSON text without escaping, so it must hold no double quotes,
  // backslashes or line breaks.
  ws.send(R"({"v":2,"agentId":")" + agent + R"(","msg":{"type":"spawn","argv":["/bin/bash","-c",")" + closing +
          script + R"("],"cwd":")" + cwd.string() + R"("}})");
  // Other messages may arrive before the answer, so up to 20 are read. An error reply ends the
  // search at once and is shown in the failure.
  for (int i = 0; i < 20; ++i) {
    const std::string reply = ws.receive();
    if (reply.find(R"("type":"spawned")") != std::string::npos) return spawned_pid(reply);
    if (reply.find(R"("type":"error")") != std::string::npos) {
      ADD_FAILURE() << reply;
      return 0;
    }
  }
  ADD_FAILURE() << "no spawned reply for " << agent;
  return 0;
}

// The first engine starts two process trees and is killed, so it cannot clean up. The second, with
// the same port and directory, has to end all five processes from the ledger before it listens,
// and must spare a process that merely shares a listed pid.
TEST_F(Orphans, ANewEngineOnThePortEndsExactlyTheChildrenOfOneThatWasKilled) {
  testing_support::TempDir dir;
  const std::uint16_t port = free_port();
  const fs::path engine_dir = dir.path() / "engines" / ("dev-" + std::to_string(port));
  const fs::path log = engine_dir / "logs" / "engine.log";
  const fs::path ledger = engine_dir / "runtime" / ("children-" + std::to_string(port));
  const Args args = {"--port", std::to_string(port), "--owner-claims", "--engine-dir", engine_dir.string()};

  std::vector<std::uint32_t> orphans;
  {
    Corrald old_engine(dir.path(), args, {kTokenEnv});
    ASSERT_TRUE(old_engine.await_line(log, std::regex(".* INFO corrald\\.listen .*"))) << slurp(log);
    server::testing::WsClient ws(port, "Bearer t0ken-not-for-logs");
    ws.hello();
    const std::uint32_t plain = spawn_bash(ws, "a1", "sleep 300 & sleep 300 & wait", dir.path());
    // An ignored signal stays ignored across exec, so both this shell and its sleep survive
    // SIGTERM. That is why the sweep is expected to report sigkill.
    const std::uint32_t stubborn = spawn_bash(ws, "a2", "trap '' TERM; sleep 300 & wait", dir.path());
    ASSERT_NE(plain, 0u);
    ASSERT_NE(stubborn, 0u);
    for (const std::uint32_t pid : tree_of(plain, 2)) orphans.push_back(pid);
    for (const std::uint32_t pid : tree_of(stubborn, 1)) orphans.push_back(pid);
    // The engine lists its children in pid order.
    const std::string want = [&] {
      std::string text;
      for (const std::uint32_t pid : {std::min(plain, stubborn), std::max(plain, stubborn)}) {
        // A ledger line is the pid, a tab and the start time. Only the two shells are listed;
        // their sleeps have to be found as descendants.
        text += std::to_string(pid) + "\t" + proctree::read_proc(pid)->start + "\n";
      }
      return text;
    }();
    // The full text is polled for, as the spawned reply alone does not prove that the ledger is
    // written. Killing the engine earlier could leave nothing to sweep.
    EXPECT_TRUE(testing_support::eventually([&] { return slurp(ledger) == want; })) << slurp(ledger);
    ws.close();
    ::kill(old_engine.pid(), SIGKILL);
    // The old engine must be gone before the new one asks for the same port.
    old_engine.wait();
  }
  // Shows that the trees outlived their engine, so that their end further down can be put down to
  // the sweep.
  for (const std::uint32_t pid : orphans) EXPECT_TRUE(testing_support::running(pid)) << pid;

  // A live process under a listed pid but with another start time is not the
  // process the ledger meant (a reused pid): it must be left alone.
  const std::uint32_t bystander = sleeper();
  spill(ledger, slurp(ledger) + std::to_string(bystander) + "\tMon Jan  1 00:00:00 2001\n");

  Corrald new_engine(dir.path(), args, {kTokenEnv});
  // Five is the shell with two sleeps plus the shell with one, 3 + 2; the bystander is not
  // counted.
  EXPECT_TRUE(new_engine.await_line(log, std::regex(".* INFO corrald\\.orphan_sweep reaped=5 retained=0 outcome=sigkill")))
      << slurp(log);
  // The log still holds the first engine's listen line, so the pattern includes the new pid.
  ASSERT_TRUE(new_engine.await_line(
      log, std::regex(".* INFO corrald\\.listen .* pid=" + std::to_string(new_engine.pid()) + " .*")))
      << slurp(log);
  EXPECT_TRUE(none_running(orphans));
  EXPECT_TRUE(testing_support::running(bystander));
  EXPECT_FALSE(fs::exists(ledger));
  // The sweep comes before the listen line: nothing connects before it is done.
  const std::string text = slurp(log);
  // The last occurrences are compared because the first engine's listen line stands earlier in the
  // same log. A missing sweep line would give npos, the largest value, and fail as well.
  EXPECT_LT(text.rfind("corrald.orphan_sweep"), text.rfind("corrald.listen")) << text;

  ::kill(new_engine.pid(), SIGTERM);
  EXPECT_EQ(new_engine.wait().status, 0);
}

// Only a port engine with owner claims sweeps, and only the ledger of the port
// it has bound: engines asking for port 0 get different ports and must never
// sweep each other's children through a shared "children-0".
TEST_F(Orphans, NoOtherEngineSweepsALedger) {
  // The ledger entry carries the process's true start time, so an engine that did sweep this
  // ledger would have every reason to end it.
  const std::uint32_t listed = sleeper();
  const std::string text = std::to_string(listed) + "\t" + proctree::read_proc(listed)->start + "\n";
  const std::uint16_t port = free_port();
  struct Case {
    const char* name;
    std::string port;
    bool owner_claims;
    std::string ledger_port;
  } cases[] = {
      {"without --owner-claims", std::to_string(port), false, std::to_string(port)},
      {"a ledger named after port 0", "0", true, "0"},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    const fs::path engine_dir = dir.path() / "engines" / "dev-0";
    const fs::path ledger = engine_dir / "runtime" / ("children-" + c.ledger_port);
    // The ledger has to be in place before the engine starts, or its survival would prove nothing.
    fs::create_directories(ledger.parent_path());
    spill(ledger, text);
    Args args = {"--port", c.port, "--engine-dir", engine_dir.string()};
    if (c.owner_claims) args.push_back("--owner-claims");
    Corrald engine(dir.path(), args, {kTokenEnv});
    // With owner claims standard error goes to the engine log; without them the lines stay in the
    // child's own error file.
    const fs::path log = c.owner_claims ? engine_dir / "logs" / "engine.log" : dir.path() / "stderr";
    // Waiting for a start-up line gives the checks below something to stand on: the search for a
    // missing sweep line would also pass on an empty log.
    ASSERT_TRUE(engine.await_line(log, std::regex(".* INFO corrald\\.reaper_start tick_s=60 abandon_grace_s=1800 "
                                                  "kill_grace_s=10")))
        << c.name << slurp(log);
    EXPECT_THAT(slurp(log), ::testing::Not(::testing::HasSubstr("orphan_sweep"))) << c.name;
    EXPECT_EQ(slurp(ledger), text) << c.name;
    EXPECT_TRUE(testing_support::running(listed)) << c.name;
  }
}

}  // namespace
