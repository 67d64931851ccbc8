/*
 * Works out what state the application's WSL distribution is in and whether a creation may go
 * ahead. Both questions take the same path: resolve the name, check the platform, ask wsl.exe for
 * its status, list the distributions, then look for the record inside the distribution and,
 * failing that, the creation marker on the host. preflight_for turns a bad answer into a refusal,
 * while status_for turns it into a state to show. All wsl.exe calls go through a WslRunner, and
 * paths, clock and platform come from a DistroEnv, so both can be replaced.
 */
#include "agents-plugin/hosts_and_terminals/distro/model.hpp"
#include "agents-plugin/hosts_and_terminals/distro/output_lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <boost/json/parse.hpp>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "json/writer.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "names/names.hpp"

namespace distro {

namespace {

// Lowers A to Z only and leaves all other bytes alone, so UTF-8 text stays intact and the process
// locale has no influence.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// The result is a view into the argument, so the text behind it must outlive the result. Text made
// only of white space gives an empty view.
std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// ASCII text in UTF-16LE has a zero byte after each letter; dropping these turns "d\0e\0v\0" into
// "dev".
std::string without_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\0') out += c;
  return out;
}

// Boost.JSON stores an integer as int64 when it fits and as uint64 only above that, so both kinds
// are accepted. A negative number, a fraction or a string gives none.
std::optional<std::uint64_t> as_u64(const boost::json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// A value that is not valid UTF-8 counts as unset, and an empty one counts as set. The text is
// copied because the pointer from getenv may not survive a later change to the environment.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  if (!vantory_names::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

Platform this_platform() {
#if defined(_WIN32)
  return Platform::Windows;
#elif defined(__APPLE__)
  return Platform::MacOs;
#else
  return Platform::Linux;
#endif
}

std::optional<std::string> DistroName::resolved() const {
  switch (kind) {
    case Kind::Named:
      return name;
    case Kind::Default:
      return std::string(kDefaultName);
    case Kind::Refused:
      // A refused override has no name to fall back on. Callers must handle the empty result, and
      // here they report it as "overrideRefused".
      break;
  }
  return std::nullopt;
}

DistroEnv real_env() {
  DistroEnv env;
  std::optional<std::string> base;
  std::optional<std::string> user;
  bool dev_set = false;
  {
    // Held for the three reads only, so that they see one consistent environment; the work that
    // follows uses the copies.
    std::lock_guard lock(vantory_names::env::environment_lock());
    base = env_text("LOCALAPPDATA");
    user = env_text("USERNAME");
    const char* dev = std::getenv("VANTORY_DEV_DISTRO");
    // Only whether the variable is set and non-empty is kept. An empty value counts as unset, and
    // the name is then fixed to kDefaultName.
    dev_set = dev != nullptr && *dev != '\0';
  }
  if (base) {
    env.base_dir = *base;
  } else {
    std::error_code ec;
    env.base_dir = std::filesystem::temp_directory_path(ec);
    if (ec) env.base_dir = "/tmp";
  }
  env.windows_user = user ? *user : std::string("user");
  env.name = dev_set ? DistroName::standard() : DistroName::named(std::string(kDefaultName));
  env.free_space = std::numeric_limits<std::uint64_t>::max();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would become a huge number when cast, so
  // it is stored as 0.
  env.now_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  env.platform = this_platform();
  return env;
}

// The error side means that the run could not be captured, for instance on a failed start or a
// timeout. A program that ran and failed is a normal result with a nonzero code, so callers have
// to check both.
std::expected<WslOutput, std::string> ProgramWslRunner::run(const std::vector<std::string>& args) {
  spawn_gate::Command command = spawn_gate::command(program_);
  // WSL_UTF8=1 makes wsl.exe write its own messages as UTF-8 instead of UTF-16, which the text
  // searches in this code rely on.
  command.args(args).env("WSL_UTF8", "1");
  for (const auto& [key, value] : env_) command.env(key, value);
  subprocess::CaptureBudget budget;
  budget.timeout = budget_;
  budget.grace = std::chrono::seconds(2);
  // The caps are 8 MiB for standard output and 64 KiB for standard error, where the end is kept
  // because the final lines usually name the cause.
  budget.stdout_cap = 8u << 20;
  budget.stderr_cap = 64u << 10;
  budget.keep_stderr_tail = true;
  auto captured = subprocess::capture_until(command, std::nullopt, budget);
  if (!captured) return std::unexpected(fmt::format("wsl.exe {}: {}", args.empty() ? "" : args.front(),
                                                    captured.error().describe()));
  WslOutput out;
  out.stdout_text = std::move(captured->stdout_bytes);
  out.stderr_text = std::move(captured->stderr_bytes);
  const auto code = captured->status.code();
  // A process that ended without an exit code gets -1, so the checks for code 0 treat it as a
  // failure.
  out.code = code ? *code : -1;
  return out;
}

std::expected<WslOutput, std::string> RealWslRunner::run(const std::vector<std::string>& args) {
  // Off Windows nothing is started, and the caller gets a fixed text instead of a failed launch.
  if (this_platform() != Platform::Windows) return std::unexpected(std::string(kUnavailableHere));
  return ProgramWslRunner("wsl.exe").run(args);
}

// Accepts two shapes, an object with named keys and an array of five values by position. A missing
// field or a wrong type rejects the whole record, so a half-filled one is never returned. The
// schema version is read but not compared with anything.
std::optional<DistroRecord> parse_record(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  DistroRecord r;
  if (const auto* arr = v.if_array()) {
    // The positions are schema, revision, generation, creation time and image, as in
    // [1,2,"2",42,"Ubuntu-24.04"]. Any other length is refused, since values are told apart by
    // place alone.
    if (arr->size() != 5) return std::nullopt;
    const auto schema = as_u64((*arr)[0]);
    const auto revision = as_u64((*arr)[1]);
    const auto created = as_u64((*arr)[3]);
    if (!schema || !revision || !created || !(*arr)[2].is_string() || !(*arr)[4].is_string()) return std::nullopt;
    r.schema_version = *schema;
    r.provision_revision = *revision;
    r.generation = std::string((*arr)[2].get_string());
    r.created_at_ms = *created;
    r.image = std::string((*arr)[4].get_string());
    return r;
  }
  const auto* obj = v.if_object();
  if (obj == nullptr) return std::nullopt;
  const auto* schema = obj->if_contains("schemaVersion");
  const auto* revision = obj->if_contains("provisionRevision");
  const auto* generation = obj->if_contains("generation");
  const auto* created = obj->if_contains("createdAtMs");
  const auto* image = obj->if_contains("image");
  // All five keys are required, while unknown extra keys are ignored.
  if (!schema || !revision || !generation || !created || !image) return std::nullopt;
  const auto s = as_u64(*schema);
  const auto rv = as_u64(*revision);
  const auto c = as_u64(*created);
  if (!s || !rv || !c || !generation->is_string() || !image->is_string()) return std::nullopt;
  r.schema_version = *s;
  r.provision_revision = *rv;
  r.generation = std::string(generation->get_string());
  r.created_at_ms = *c;
  r.image = std::string(image->get_string());
  return r;
}

// Writes the object shape with a fixed key order, so equal records give equal bytes and
// parse_record can read the text back.
std::string record_json(const DistroRecord& record) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("schemaVersion");
  w.u64(record.schema_version);
  w.key("provisionRevision");
  w.u64(record.provision_revision);
  w.key("generation");
  w.string(record.generation);
  w.key("createdAtMs");
  w.u64(record.created_at_ms);
  w.key("image");
  w.string(record.image);
  w.end_object();
  return out;
}

std::filesystem::path wsl_dir(const DistroEnv& env) { return env.base_dir / "vantory" / "wsl"; }
// One lock file serves all names under the same base directory, so creations of differently named
// distributions wait for each other too.
std::filesystem::path lock_file(const DistroEnv& env) { return wsl_dir(env) / ".distro-create.lock"; }
std::filesystem::path install_location(const DistroEnv& env, std::string_view name) {
  return wsl_dir(env) / std::string(name);
}
std::filesystem::path test_switch(const DistroEnv& env, std::string_view name) {
  return wsl_dir(env) / (std::string(name) + ".test-fail-claude-install");
}

// Gives the stage at which a creation stopped. A marker that can't be opened, is empty or holds an
// unknown word counts as "provision": "userSetup\n" gives "userSetup", but "1\n" gives
// "provision".
std::string marker_stage(const std::filesystem::path& marker) {
  std::ifstream in(marker, std::ios::binary);
  if (!in) return "provision";
  std::ostringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  const std::string_view word = trim(content);
  for (std::string_view stage : {"userSetup", "provision", "claudeInstall", "marker"})
    if (word == stage) return std::string(stage);
  return "provision";
}

Availability wsl_availability(WslRunner& runner) {
  auto out = runner.run({"--status"});
  if (!out) return Availability::Missing;
  // Both streams are searched, as the message may be on either. The line break between them keeps
  // the end of one and the start of the other from forming a match.
  const std::string text = lower(out->stdout_text + "\n" + out->stderr_text);
  // Tested before the exit code, so a request to restart is reported as such whether wsl.exe ended
  // with 0 or not.
  if (text.find("reboot") != std::string::npos || text.find("restart your") != std::string::npos)
    return Availability::NeedsReboot;
  return out->code == 0 ? Availability::Available : Availability::Missing;
}

std::vector<std::string> parse_list(std::string_view text) {
  std::vector<std::string> names;
  for (auto lines = wsl_output_lines(text); auto name = lines.next();) names.push_back(std::move(*name));
  return names;
}

std::vector<std::string> installed(WslRunner& runner) {
  auto out = runner.run({"-l", "-q"});
  // A failed call gives an empty list, which callers cannot tell from a machine without
  // distributions.
  if (!out || out->code != 0) return {};
  return parse_list(out->stdout_text);
}

std::vector<std::string> in_distro(std::string_view name, const std::optional<std::string>& user,
                                   const std::vector<std::string>& argv) {
  return transport::wsl_args(name, user, argv);
}

std::optional<DistroRecord> read_record(WslRunner& runner, std::string_view name) {
  // Read as root, so the file's permissions and the distribution's default user don't matter. A
  // failed command, a missing file and malformed content all give none, and callers then look at
  // the marker.
  auto out = runner.run(in_distro(name, std::string("root"), {"cat", std::string(kRecordPath)}));
  if (!out || out->code != 0) return std::nullopt;
  return parse_record(trim(out->stdout_text));
}

// Standard base64 with padding: three bytes become four characters, so "Man" gives "TWFu", "Ma"
// gives "TWE=" and "M" gives "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts through unsigned char matter: where char is signed, a byte from 0x80 up would be
    // sign-extended and overwrite the higher bits of n.
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over. They are placed at the top of the 24 bits, and "=" fills the
  // places that carry no data.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

bool run_script(WslRunner& runner, std::string_view name, std::string_view user, std::string_view interpreter,
                std::string_view script) {
  // Base64 carries the script through Windows and shell quoting unchanged, whatever quotes or line
  // breaks it holds. $$ puts the shell's process id into the file name, setsid gives the script
  // its own session, and /dev/null keeps it from waiting for input. The exit code is saved in rc
  // because the rm that follows would replace it.
  const std::string command = fmt::format(
      "echo {} | base64 -d > /tmp/.vy-script-$$.sh; setsid {} /tmp/.vy-script-$$.sh </dev/null; rc=$?; "
      "rm -f /tmp/.vy-script-$$.sh; exit $rc",
      base64(script), interpreter);
  auto out = runner.run(in_distro(name, std::string(user), {"sh", "-c", command}));
  // A call that could not be run and a script that failed both give false; the output is dropped
  // here.
  return out && out->code == 0;
}

// Fills in only the state and the name; the caller adds reason, revision or user where they apply.
DistroStatus report(std::string_view state, std::string_view name) {
  DistroStatus out;
  out.state = std::string(state);
  out.distro = std::string(name);
  return out;
}

DistroRefusal refusal(std::string_view code) { return DistroRefusal{std::nullopt, std::nullopt, std::string(code)}; }

// Gives the code alone, or the code followed by whichever figures are present, printed as stored.
std::string refusal_text(const DistroRefusal& refusal) {
  std::string out = refusal.code;
  if (refusal.required) out += fmt::format(" needed_mb={}", *refusal.required);
  if (refusal.available) out += fmt::format(" free_mb={}", *refusal.available);
  return out;
}

std::expected<std::string, DistroRefusal> preflight_for(WslRunner& runner, const DistroEnv& env) {
  const auto name = env.name.resolved();
  if (!name) return std::unexpected(refusal("overrideRefused"));
  // Decided before the runner is used, so no wsl.exe call is made on other platforms.
  if (env.platform != Platform::Windows) return std::unexpected(refusal("wslMissing"));
  switch (wsl_availability(runner)) {
    case Availability::Missing:
      return std::unexpected(refusal("wslMissing"));
    case Availability::NeedsReboot:
      return std::unexpected(refusal("wslNeedsReboot"));
    case Availability::Available:
      break;
  }
  const auto names = installed(runner);
  // A distribution of this name may be touched only if it carries a readable record or the host
  // has a creation marker for it. The marker covers a creation that stopped before its record was
  // written. An error while looking for the marker counts as no marker.
  if (std::find(names.begin(), names.end(), *name) != names.end()) {
    if (read_record(runner, *name)) return *name;
    std::error_code ec;
    if (std::filesystem::exists(creation_marker(env.base_dir, *name), ec)) return *name;
    return std::unexpected(refusal("foreignDistro"));
  }
  // Reached only when the distribution is absent, so resuming or upgrading an existing one is not
  // refused for lack of space. Exactly kRequiredSpace is enough.
  if (env.free_space < kRequiredSpace)
    return std::unexpected(DistroRefusal{kRequiredSpace, env.free_space, "insufficientDisk"});
  return *name;
}

DistroStatus status_for(WslRunner& runner, const DistroEnv& env) {
  const auto name = env.name.resolved();
  if (!name) {
    // No name was resolved, so the default one stands in to give the status something to show.
    DistroStatus out = report("broken", kDefaultName);
    out.reason = "overrideRefused";
    return out;
  }
  if (env.platform != Platform::Windows) return report("wslMissing", *name);
  switch (wsl_availability(runner)) {
    case Availability::NeedsReboot:
      return report("wslNeedsReboot", *name);
    case Availability::Missing:
      return report("wslMissing", *name);
    case Availability::Available:
      break;
  }
  const auto names = installed(runner);
  if (std::find(names.begin(), names.end(), *name) == names.end()) return report("absent", *name);
  // A readable record outweighs a marker that is still there, and its revision is passed on
  // uncompared, so an older distribution reads as ready too.
  if (const auto record = read_record(runner, *name)) {
    DistroStatus out = report("ready", *name);
    out.revision = record->provision_revision;
    out.generation = record->generation;
    // No user is given, so whoami names the distribution's default user. If the call fails, the
    // state stays ready and the user is left unset.
    if (auto who = runner.run(in_distro(*name, std::nullopt, {"whoami"})); who && who->code == 0) {
      const std::string text = without_nul(who->stdout_text);
      const std::string_view user = trim(text);
      if (!user.empty()) out.user = std::string(user);
    }
    return out;
  }
  const auto marker = creation_marker(env.base_dir, *name);
  std::error_code ec;
  DistroStatus out = report("broken", *name);
  // Without a record, the marker separates the application's own unfinished creation, reported
  // with its stage, from a distribution somebody else made.
  out.reason = std::filesystem::exists(marker, ec) ? marker_stage(marker) : std::string("foreignDistro");
  return out;
}

}  // namespace distro
