#include "agents-plugin/providers/claude/quota/credentials.hpp"

#include <cstdlib>
#include <mutex>

#include "json/reader.hpp"
#include "kit/capture.hpp"
#include "kit/posix_file.hpp"
#include "kit/spawn_gate.hpp"
#include "names/names.hpp"

namespace quota {
namespace {

constexpr std::string_view kCredentialsFile = ".credentials.json";

std::optional<std::string> cr_file(const std::filesystem::path& path) {
  auto bytes = kit::read_regular_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> cr_env(const char* name) {
  std::lock_guard lock(vantory_names::env::environment_lock());
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A JSON object whose "claudeAiOauth" member is an object.
bool cr_holds_oauth(std::string_view text) {
  json::Arena arena;
  const auto doc = json::read_document(text, arena);
  if (!doc || doc->kind() != json::Kind::object) return false;
  const json::Buffered* oauth = member(*doc, "claudeAiOauth");
  return oauth != nullptr && oauth->kind() == json::Kind::object;
}

}  // namespace

const json::Buffered* member(const json::Buffered& object, std::string_view key) {
  if (object.kind() != json::Kind::object) return nullptr;
  const json::Buffered* found = nullptr;
  for (const json::Member& m : object.members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

std::optional<std::filesystem::path> RealStores::app_config_dir() const {
  if (auto dir = cr_env("CLAUDE_CONFIG_DIR")) return std::filesystem::path(*dir);
  if (auto home = cr_env("HOME")) return std::filesystem::path(*home) / ".claude";
  return std::nullopt;
}

std::optional<std::string> RealStores::keychain() const {
  auto command = spawn_gate::command(security_);
  command.args({"find-generic-password", "-s", "Claude Code-credentials", "-w"});
  subprocess::CaptureBudget budget;
  budget.timeout = limits_.deadline;
  budget.grace = limits_.grace;
  budget.stdout_cap = limits_.output_cap;
  budget.stderr_cap = limits_.output_cap;
  auto run = subprocess::capture_until(command, std::nullopt, budget);
  if (!run || !run->status.success()) return std::nullopt;
  return std::move(run->stdout_bytes);
}

std::optional<std::string> read_credentials(const CredentialStores& stores,
                                            const std::optional<std::filesystem::path>& explicit_dir) {
  if (explicit_dir) return cr_file(*explicit_dir / kCredentialsFile);
  if (auto text = stores.keychain(); text && cr_holds_oauth(*text)) return text;
  if (auto dir = stores.app_config_dir()) return cr_file(*dir / kCredentialsFile);
  return std::nullopt;
}

}  // namespace quota
