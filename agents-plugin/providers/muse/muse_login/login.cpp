/*
 * Chooses how Muse is reached from the place a SignInTarget holds. transport() gives a null
 * pointer for this computer and a transport otherwise, and login_command_for and authed_on branch
 * on that pointer alone. Sign-out and the session map come from claude_login, so submit_in finds
 * only sessions that were parked in the map it is given.
 */
#include "agents-plugin/providers/muse/muse_login/login.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "agents-plugin/hosts_and_terminals/host/sign_in_probe.hpp"
#include "agents-plugin/providers/claude/claude_login/status.hpp"
#include "agents-plugin/providers/muse/muse_login/credential.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "kit/io_error.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace muse_login {

std::string_view SignInTarget::place() const {
  if (std::holds_alternative<Local>(where)) return "local";
  if (std::holds_alternative<Remote>(where)) return "remote";
  return "thisPc";
}

// The pointer leads into the variant, so it is valid only while the target lives and `where` is
// not reassigned.
const transport::Transport* SignInTarget::transport() const {
  if (const auto* remote = std::get_if<Remote>(&where)) return &remote->transport;
  if (const auto* pc = std::get_if<ThisPc>(&where)) return &pc->transport;
  return nullptr;
}

void stderr_sink(std::string_view line) { enginelog::write_line(line); }

spawn_gate::Command login_command_for(const SignInTarget& target) {
  const std::vector<std::string> argv{"bash", "-lc", "muse login"};
  if (const transport::Transport* via = target.transport()) {
    spawn_gate::Command command = via->interactive_command_builder(argv);
    command.env("TERM", "xterm-256color");
    return command;
  }
  spawn_gate::Command command = transport::Transport::local().interactive_command_builder(argv);
  std::optional<std::string> home;
  {
    // The lock covers both getenv and the copy into `home`, since a change to the environment
    // could invalidate the pointer getenv returned.
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* v = std::getenv("HOME"); v != nullptr && *v != '\0') home = v;
  }
  // An unset or empty HOME leaves the command without a working directory of its own choosing.
  if (home) command.current_dir(*home);
  command.env("TERM", "xterm-256color");
  return command;
}

bool authed_on(const SignInTarget& target) {
  if (const transport::Transport* via = target.transport()) return host::probe_muse_authed(*via);
  return authed_here();
}

std::expected<void, std::string> sign_out_local(std::chrono::milliseconds deadline) {
  return claude_login::sign_out_with("muse logout", deadline);
}

std::expected<void, std::string> submit_in(claude_login::SessionMap& map, std::string_view key, std::string_view code,
                                           const LogSink& sink) {
  // Blanks around a pasted code are dropped before the return is added: " AB12 \n" becomes
  // "AB12\r".
  const std::string typed = std::string(kit::trim_white_space(code)) + "\r";
  // Held to the end of the function, so the session found cannot be taken out of the map by
  // another holder of the lock during the write.
  std::lock_guard lock(map.mutex);
  auto it = map.sessions.find(key);
  if (it == map.sessions.end()) return std::unexpected(std::string("no Muse sign-in in progress for this agent"));
  // One write: the code and its carriage return reach the program together.
  if (auto wrote = it->second.writer.write_all(typed); !wrote) {
    return std::unexpected("writing the code: " + kit::describe(wrote.error()));
  }
  sink("[vantory] INFO muse_login.code_sent agent=" + claude_login::log_text(key));
  return {};
}

}  // namespace muse_login
