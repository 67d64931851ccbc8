// The application's WSL distribution: the environment every operation is
// given, the runner through which every wsl.exe call is made, the record kept
// inside the distribution, the local marker files, and the two read-only
// operations: may a distribution be created now (preflight_for), and what
// state is it in (status_for).
//
// Only on Windows are the WSL checks made; elsewhere every operation answers
// "wslMissing" without calling the runner, and the real runner refuses every
// call. Every operation blocks its thread while wsl.exe runs: call them on the
// blocking pool or a thread of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/hosts_and_terminals/distro/status.hpp"

namespace distro {

inline constexpr std::string_view kDefaultName = "Vantory";
inline constexpr std::string_view kImage = "Ubuntu-24.04";
inline constexpr std::string_view kRecordPath = "/etc/vantory/distro.json";
// Free space a new distribution needs (MB).
inline constexpr std::uint64_t kRequiredSpace = 3072;
inline constexpr std::string_view kUnavailableHere = "wsl.exe is unavailable on this platform";

enum class Platform : std::uint8_t { Windows, MacOs, Linux };
// The platform of this build.
Platform this_platform();

// Which distribution the module manages.
struct DistroName {
  enum class Kind : std::uint8_t { Named, Default, Refused };
  Kind kind = Kind::Default;
  std::string name;  // Named only
  // The distribution's name; none when Refused.
  std::optional<std::string> resolved() const;
  static DistroName named(std::string text) { return DistroName{Kind::Named, std::move(text)}; }
  static DistroName standard() { return DistroName{}; }
  static DistroName refused() { return DistroName{Kind::Refused, {}}; }
};

// One value per operation, owned by the caller.
struct DistroEnv {
  std::filesystem::path base_dir;   // LOCALAPPDATA, else the temporary folder
  std::string windows_user;         // USERNAME, else "user"
  DistroName name;
  std::uint64_t free_space = 0;     // MB available for a new distribution
  std::uint64_t now_ms = 0;         // wall clock when the value was built
  Platform platform = Platform::Linux;
};

// The environment of this process; VANTORY_DEV_DISTRO set gives the default
// name, unset the named "Vantory" (both mean "Vantory"). Free space is not
// measured: the largest value, so the disk check never refuses.
DistroEnv real_env();

struct WslOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t code = 0;
};

// The one way to wsl.exe: arguments as separate strings, never a shell.
class WslRunner {
 public:
  virtual ~WslRunner() = default;
  virtual std::expected<WslOutput, std::string> run(const std::vector<std::string>& args) = 0;
};

// Runs a given program with the arguments (what wsl.exe is on Windows; the
// tests' stand-in elsewhere), with WSL_UTF8=1 and the environment additions,
// within `budget` per call. Errors: the start's or the run's own text.
class ProgramWslRunner final : public WslRunner {
 public:
  ProgramWslRunner(std::string program, std::vector<std::pair<std::string, std::string>> env = {},
                   std::chrono::milliseconds budget = std::chrono::minutes(30))
      : program_(std::move(program)), env_(std::move(env)), budget_(budget) {}
  std::expected<WslOutput, std::string> run(const std::vector<std::string>& args) override;

 private:
  std::string program_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::chrono::milliseconds budget_;
};

// wsl.exe on Windows; on every other platform each call answers kUnavailableHere.
class RealWslRunner final : public WslRunner {
 public:
  std::expected<WslOutput, std::string> run(const std::vector<std::string>& args) override;
};

// /etc/vantory/distro.json inside the distribution.
struct DistroRecord {
  std::uint64_t schema_version = 1;
  std::uint64_t provision_revision = 0;
  std::string generation;
  std::uint64_t created_at_ms = 0;
  std::string image;
  bool operator==(const DistroRecord&) const = default;
};
// All five fields in any order (or a five-element array in the file's
// order); unknown fields ignored. None for anything else.
std::optional<DistroRecord> parse_record(std::string_view text);
// Compact JSON in the file's order.
std::string record_json(const DistroRecord& record);

// The local files, in vantory/wsl of base_dir.
std::filesystem::path wsl_dir(const DistroEnv& env);
std::filesystem::path lock_file(const DistroEnv& env);
std::filesystem::path install_location(const DistroEnv& env, std::string_view name);
std::filesystem::path test_switch(const DistroEnv& env, std::string_view name);
// The marker's stage: "userSetup", "provision", "claudeInstall" or "marker"
// when the trimmed content is one of them; "provision" for anything else.
std::string marker_stage(const std::filesystem::path& marker);

// The probes, each a single runner call.
enum class Availability : std::uint8_t { Available, Missing, NeedsReboot };
Availability wsl_availability(WslRunner& runner);
// -l -q: the names, NULs deleted (UTF-16 output still reads), trimmed, in order.
std::vector<std::string> installed(WslRunner& runner);
std::vector<std::string> parse_list(std::string_view text);
// -d <name> [-u <user>] --cd ~ -e <argv...>
std::vector<std::string> in_distro(std::string_view name, const std::optional<std::string>& user,
                                   const std::vector<std::string>& argv);
std::optional<DistroRecord> read_record(WslRunner& runner, std::string_view name);
// The script base64-encoded, run by `interpreter` (sh or bash) as `user`.
bool run_script(WslRunner& runner, std::string_view name, std::string_view user, std::string_view interpreter,
                std::string_view script);
std::string base64(std::string_view bytes);

// A status of `state` for `name` with no other field.
DistroStatus report(std::string_view state, std::string_view name);
// The refusal's text: the code, " needed_mb=<n>", " free_mb=<n>".
std::string refusal_text(const DistroRefusal& refusal);
DistroRefusal refusal(std::string_view code);

std::expected<std::string, DistroRefusal> preflight_for(WslRunner& runner, const DistroEnv& env);
DistroStatus status_for(WslRunner& runner, const DistroEnv& env);

}  // namespace distro
