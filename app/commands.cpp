/*
 * Answers the page's shell commands. `shell_invoke_handler` picks a branch by command name, and
 * each branch either answers through the call's resolver here or passes the call on to
 * `SettingsHooks`. Arguments are read from the JSON body by helpers that refuse the call
 * themselves when a key is missing or has the wrong type, so a caller just stops at an empty
 * result. The public text functions build the log line, the version text and the app info without
 * touching a call.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <iterator>

#include <boost/json.hpp>

#include "app/api/window_presence.hpp"
#include "app/build_facts.hpp"
#include "app/context/context.hpp"
#include "app/log_safe/log_safe.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/window_mode.hpp"
#include "names/identity.hpp"

namespace shell {
namespace {

// Changes only a to z, so the result does not depend on the locale and other bytes pass through.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The call's arguments; an object with no members when the body is not a
// JSON object, so that every required key is then reported missing.
boost::json::object arguments(const api::Invocation& call) {
  const std::string* text = call.json();
  if (text == nullptr) return {};
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(*text, ec);
  if (ec || !value.is_object()) return {};
  // Moves the object out of the local value instead of copying the tree.
  return std::move(value.as_object());
}

// Answers the call with an error, so the caller must return without resolving it again. For
// `appId` missing from `shell_set_app_enabled` the text is: invalid args `appId` for command
// `shell_set_app_enabled`: missing required key appId.
void refuse(api::Invocation& call, std::string_view key, std::string_view reason) {
  call.resolver.error("invalid args `" + std::string(key) + "` for command `" + call.command + "`: " +
                      std::string(reason));
}

// An empty result means the call has already been refused. An empty string is a valid value and
// comes back as such, so callers test the optional and not the text.
std::optional<std::string> string_arg(api::Invocation& call, const boost::json::object& args, std::string_view key) {
  const boost::json::value* value = args.if_contains(key);
  if (value == nullptr) {
    refuse(call, key, "missing required key " + std::string(key));
    return std::nullopt;
  }
  if (!value->is_string()) {
    refuse(call, key, "invalid type: expected a string");
    return std::nullopt;
  }
  return std::string(value->as_string());
}

// Follows the same contract as `string_arg`: empty means already refused, while a value of false
// is a normal result. Test the optional first, then dereference it.
std::optional<bool> bool_arg(api::Invocation& call, const boost::json::object& args, std::string_view key) {
  const boost::json::value* value = args.if_contains(key);
  if (value == nullptr) {
    refuse(call, key, "missing required key " + std::string(key));
    return std::nullopt;
  }
  if (!value->is_bool()) {
    refuse(call, key, "invalid type: expected a boolean");
    return std::nullopt;
  }
  return value->as_bool();
}

// Reads the keys one at a time and stops at the first bad one, so a call gets one error at most.
// `detail` must be present even when there is nothing to say; an empty string will do.
void log_event(api::Invocation& call) {
  const boost::json::object args = arguments(call);
  const auto level = string_arg(call, args, "level");
  if (!level) return;
  const auto event = string_arg(call, args, "event");
  if (!event) return;
  const auto detail = string_arg(call, args, "detail");
  if (!detail) return;
  spawn_gate::log_line(page_log_line(*level, *event, *detail));
  call.resolver.null();
}

void reveal_window(api::App& app, api::Invocation& call) {
  std::shared_ptr<api::Window> window = app.window(call.window_label);
  // a web view added to a window (its label is its own) is not the window's
  if (!window || !window->is_webview_window() || call.webview_label != call.window_label) {
    call.resolver.error("current webview is not a WebviewWindow");
    return;
  }
  // The window mode is passed to the reveal and also logged. The outcome goes to the log only: the
  // page receives null whatever it was.
  const window_mode::Mode mode = window_mode::effective();
  const window_presence::Outcome outcome = window_presence::reveal(*window, mode);
  spawn_gate::log_line("[vantory] INFO window.reveal mode=" + std::string(window_mode::name(mode)) +
                       " outcome=" + std::string(window_presence::name(outcome)));
  call.resolver.null();
}

}  // namespace

// The level is matched without regard to case, and anything unknown becomes INFO, so the page
// cannot put its own text in that place. Event and detail pass through `log_safe`. An empty detail
// adds no trailing space: "warn", "open" and "" give "[vantory] WARN ui.open".
std::string page_log_line(std::string_view level, std::string_view event, std::string_view detail) {
  std::string word = upper_ascii(level);
  if (word != "WARN" && word != "ERROR" && word != "DEBUG") word = "INFO";
  std::string line = "[vantory] " + word + " ui." + log_safe(event);
  if (!detail.empty()) {
    line += ' ';
    line += log_safe(detail);
  }
  return line;
}

// True when one of the dot-separated identifiers after the plus is exactly "local".
// 0.11.0+ci.local qualifies; 0.11.0+locale and 0.11.0-local do not.
bool is_local_build(std::string_view version) {
  const std::size_t plus = version.find('+');
  if (plus == std::string_view::npos) return false;
  std::string_view build = version.substr(plus + 1);
  for (;;) {
    const std::size_t dot = build.find('.');
    // Without a further dot, `dot` is npos and substr takes the whole rest, so the last identifier
    // is compared before the loop gives up.
    if (build.substr(0, dot) == "local") return true;
    if (dot == std::string_view::npos) return false;
    build.remove_prefix(dot + 1);
  }
}

// Puts the parts back in SemVer order, pre-release before build, and leaves out the separator of
// an empty part: 1.3.0 with rc.1 and b2 becomes 1.3.0-rc.1+b2. `is_local_build` relies on the plus
// written here.
std::string version_text(const app_context::SemVer& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.pre.empty()) text += "-" + version.pre;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

std::string app_info_json(std::string_view version, std::string_view commit) {
  boost::json::object other;
  other["name"] = kOtherChannelName;
  other["downloadUrl"] = std::string(kReleaseSite) + "/#nightly";
  boost::json::object info;
  info["version"] = version;
  info["channel"] = vantory_names::kChannel;
  info["commit"] = commit;
  // Derived from the same version text that is sent, so the two fields cannot disagree.
  info["isLocalBuild"] = is_local_build(version);
  info["otherChannel"] = std::move(other);
  return boost::json::serialize(info);
}

// These names repeat the branches of `shell_invoke_handler`. A command added or renamed in one
// place has to change in the other too, or the two give different answers about it.
bool is_shell_command(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "log_event",          "shell_app_info",        "shell_reveal_window",   "shell_workspace_load",
      "shell_release_job_status", "shell_update_state", "shell_update_check", "shell_update_restart",
      "shell_set_app_enabled", "shell_set_close_to_tray", "shell_set_last_active_app",
  };
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// True means the call was taken, which includes calls refused for bad arguments. False means
// nothing was answered and the resolver is untouched, so the caller still has to deal with the
// call.
bool shell_invoke_handler(api::App& app, SettingsHooks& hooks, api::Invocation& call) {
  const std::string& name = call.command;
  // A command addressed to a module is left alone, even when its name equals one of those below.
  if (!call.module.empty()) return false;
  if (name == "log_event") {
    log_event(call);
  } else if (name == "shell_app_info") {
    call.resolver.json(app_info_json(version_text(app.context().package.version), kBuildCommit));
  } else if (name == "shell_reveal_window") {
    reveal_window(app, call);
  } else if (name == "shell_release_job_status") {
    // Answers null at once, without reading arguments or calling a hook.
    call.resolver.null();
  } else if (name == "shell_workspace_load") {
    hooks.workspace_load(app, call);
  } else if (name == "shell_update_state") {
    hooks.update_state(app, call);
  } else if (name == "shell_update_check") {
    hooks.update_check(app, call);
  } else if (name == "shell_update_restart") {
    hooks.update_restart(app, call);
  } else if (name == "shell_set_app_enabled") {
    const boost::json::object args = arguments(call);
    auto app_id = string_arg(call, args, "appId");
    // Still true, because `string_arg` has answered with the error; false would present the call
    // as not handled.
    if (!app_id) return true;
    const auto enabled = bool_arg(call, args, "enabled");
    if (!enabled) return true;
    // Hooks receive arguments that have already been checked, and also the call itself, since
    // nothing here resolves it on this path.
    hooks.set_app_enabled(app, call, std::move(*app_id), *enabled);
  } else if (name == "shell_set_close_to_tray") {
    const boost::json::object args = arguments(call);
    const auto enabled = bool_arg(call, args, "enabled");
    if (!enabled) return true;
    hooks.set_close_to_tray(app, call, *enabled);
  } else if (name == "shell_set_last_active_app") {
    const boost::json::object args = arguments(call);
    auto app_id = string_arg(call, args, "appId");
    if (!app_id) return true;
    hooks.set_last_active_app(app, call, std::move(*app_id));
  } else {
    return false;
  }
  return true;
}

}  // namespace shell
