/*
 * Finds values through outside programs, the data directory or fixed text, and keeps the costly
 * ones in function-local statics. The probe readers share lazy_run(), which bounds a program's
 * time and output and answers none on failure; they log that and turn it into an empty list or
 * false. A fallback is kept like a found value, so a failed first use is not tried again in the
 * same process.
 */
#include "agents-plugin/base/lazy/values.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"

namespace lazy {
namespace {

// The listing of a run that ended with status zero; none otherwise.
std::optional<std::string> lazy_run(const Probe& probe, std::string_view arg, std::size_t stdout_cap) {
  spawn_gate::Command command = spawn_gate::command(probe.program);
  command.arg(arg);
  subprocess::CaptureBudget budget;
  budget.timeout = probe.timeout;
  budget.stdout_cap = stdout_cap;
  budget.stderr_cap = 4096;
  auto run = subprocess::capture_until(command, std::nullopt, budget);
  if (!run || !run->status.success()) return std::nullopt;
  if (run->stdout_truncated) {
    // Keep the whole lines only.
    const std::size_t end = run->stdout_bytes.rfind('\n');
    // A listing cut inside its third name keeps the first two with their line breaks; without a
    // line break nothing is kept.
    run->stdout_bytes.resize(end == std::string::npos ? 0 : end + 1);
  }
  // A member is not moved implicitly on return; the explicit move spares a copy of the listing.
  return std::move(run->stdout_bytes);
}

// Makes `dir` when it is missing (mode 0700 less the umask); true when it is
// a directory afterwards.
bool lazy_make_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // The path may exist already, or another process may have just made it; a plain file of that
  // name still gives false below.
  if (errno != EEXIST) return false;
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec);
}

}  // namespace

Probe locale_probe() { return Probe{"locale"}; }

std::vector<std::string> locale_names(std::string_view listing) {
  // The views in the loop point into this string, so it must stay alive and unchanged until the
  // names are copied out.
  const std::string text = kit::lossy_utf8(listing);
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a line break. npos + 1 would wrap to 0 and give the same line again
    // without end, so rest is emptied instead.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = kit::trim_white_space(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> read_installed_locales(const Probe& probe) {
  // A machine with every locale installed lists a few thousand names.
  const auto listing = lazy_run(probe, "-a", std::size_t{4} << 20);
  if (!listing) {
    applog::warn("locale_env.enumerate", "outcome=unavailable");
    return {};
  }
  return locale_names(*listing);
}

const std::vector<std::string>& installed_locales() {
  static const std::vector<std::string> locales = read_installed_locales(locale_probe());
  return locales;
}

Probe product_version_probe() { return Probe{"sw_vers"}; }

std::optional<std::uint64_t> product_major(std::string_view version) {
  // Without a "." find() gives npos and substr() takes the whole text; "14.5" leaves "14".
  std::string_view text = kit::trim_white_space(version.substr(0, version.find('.')));
  // Only one sign is dropped: "+14" reads as 14, "++14" fails at the second "+".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: 18446744073709551615
    // still reads, while the same number ending in 6 gives none.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool read_named_profiles_supported(const Probe& probe) {
  if (const auto out = lazy_run(probe, "-productVersion", 4096)) {
    const auto major = product_major(kit::lossy_utf8(*out));
    // "14.5" passes; "13.6" falls through to the same warning as a failed run or unreadable text.
    if (major && *major >= 14) return true;
  }
  applog::warn("browser.profiles_unsupported", "detail=named_profiles_refused_store_not_isolated");
  return false;
}

bool named_profiles_supported() {
#ifdef __APPLE__
  static const bool supported = read_named_profiles_supported(product_version_probe());
#else
  // WebKitGTK: every profile's store is a website data manager of its own
  static const bool supported = true;
#endif
  return supported;
}

std::optional<std::filesystem::path> make_quota_dir(const kit::AppHandle& app) {
  const auto data = kit::data_dir(app);
  if (!data) return std::nullopt;
  std::filesystem::path dir = *data / "quota";
  // mkdir() makes only the last level, so the data directory must exist by now.
  if (!lazy_make_dir(dir)) return std::nullopt;
  return dir;
}

const std::optional<std::filesystem::path>& quota_dir() {
  static const std::optional<std::filesystem::path> dir = make_quota_dir(kit::AppHandle{});
  return dir;
}

std::string safari_user_agent(std::string_view version) {
  // Only the Version field varies: "17.4" gives "Version/17.4", and the WebKit and Safari build
  // numbers stay fixed.
  return fmt::format(
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/{} "
      "Safari/605.1.15",
      version);
}

const std::optional<std::string>& browser_user_agent() {
  // Safari's bundle exists only on macOS; this build never finds one.
  static const std::optional<std::string> agent;
  return agent;
}

bool warn_newer_ui_state(std::uint64_t found, std::uint64_t readable) {
  static std::atomic<bool> logged{false};
  // exchange() sets the flag and reads its old value in one step, so of several threads calling
  // together just one logs. Later calls are silent even with other numbers.
  if (logged.exchange(true)) return false;
  applog::warn("ui_state.newer_schema", fmt::format("found={} readable={}", found, readable));
  return true;
}

}  // namespace lazy
