/*
 * Builds the table of commands the interface window may invoke and decides calls against it. The
 * constant command lists feed two products: plugin_manifests turns them into permissions for each
 * module, and Authority::build turns them into grants keyed "plugin:<module>|<command>". The
 * manifests are only carried along by the table and play no part in a decision. gate splits the
 * name for its caller, has resolve pick the grants that fit the key, origin, window and webview,
 * and refuses a module command left with none. is_local_url draws the line between own and foreign
 * pages that Origin::local expresses.
 */
#include "app/context/authority.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include <boost/url/parse.hpp>

#include "kit/spawn_gate.hpp"
#include "names/identity.hpp"

namespace app_context {

namespace {

using namespace std::string_view_literals;

// The shell's commands the interface window may invoke, module by module.
constexpr std::array kApp = {"bundle_type"sv, "identifier"sv, "name"sv, "register_listener"sv,
                             "remove_listener"sv, "shell_version"sv, "supports_multiple_windows"sv, "version"sv};
// A name added to or removed from one of these lists changes both the grants and the module's
// manifest, and with them the totals of 106 commands, 302 keys and 303 grants that the header
// states and the tests check. What is not listed is refused: there is no "write_image" here, so
// that call gets no grant.
constexpr std::array kClipboard = {"read_image"sv, "read_text"sv, "write_text"sv};
// "message" ends up with more than one grant; build and plugin_manifests both treat it specially.
constexpr std::array kDialog = {"message"sv, "open"sv};
constexpr std::array kEvent = {"emit"sv, "emit_to"sv, "listen"sv, "unlisten"sv};
constexpr std::array kImage = {"from_bytes"sv, "from_path"sv, "new"sv, "rgba"sv, "size"sv};
constexpr std::array kMenu = {"append"sv,
                              "create_default"sv,
                              "get"sv,
                              "insert"sv,
                              "is_checked"sv,
                              "is_enabled"sv,
                              "items"sv,
                              "new"sv,
                              "popup"sv,
                              "prepend"sv,
                              "remove"sv,
                              "remove_at"sv,
                              "set_accelerator"sv,
                              "set_as_app_menu"sv,
                              "set_as_help_menu_for_nsapp"sv,
                              "set_as_window_menu"sv,
                              "set_as_windows_menu_for_nsapp"sv,
                              "set_checked"sv,
                              "set_enabled"sv,
                              "set_icon"sv,
                              "set_text"sv,
                              "text"sv};
// "open_url" goes together with the opener's global scope, which build fills from the URL patterns
// below.
constexpr std::array kOpener = {"open_url"sv, "reveal_item_in_dir"sv};
constexpr std::array kPath = {"basename"sv, "dirname"sv, "extname"sv, "is_absolute"sv,
                              "join"sv,     "normalize"sv, "resolve"sv, "resolve_directory"sv};
constexpr std::array kResources = {"close"sv};
constexpr std::array kTray = {"get_by_id"sv,
                              "new"sv,
                              "remove_by_id"sv,
                              "set_icon"sv,
                              "set_icon_as_template"sv,
                              "set_icon_with_as_template"sv,
                              "set_menu"sv,
                              "set_show_menu_on_left_click"sv,
                              "set_temp_dir_path"sv,
                              "set_title"sv,
                              "set_tooltip"sv,
                              "set_visible"sv};
constexpr std::array kWebview = {"get_all_webviews"sv, "internal_toggle_devtools"sv, "set_webview_focus"sv,
                                 "webview_position"sv, "webview_size"sv};
// Mostly queries, with a few actions such as "close" and "start_dragging". "hide" and "set_title"
// are absent and therefore refused.
constexpr std::array kWindow = {"activity_name"sv,
                                "available_monitors"sv,
                                "close"sv,
                                "current_monitor"sv,
                                "cursor_position"sv,
                                "get_all_windows"sv,
                                "inner_position"sv,
                                "inner_size"sv,
                                "internal_toggle_maximize"sv,
                                "is_always_on_top"sv,
                                "is_closable"sv,
                                "is_decorated"sv,
                                "is_enabled"sv,
                                "is_focused"sv,
                                "is_fullscreen"sv,
                                "is_maximizable"sv,
                                "is_maximized"sv,
                                "is_minimizable"sv,
                                "is_minimized"sv,
                                "is_resizable"sv,
                                "is_visible"sv,
                                "minimize"sv,
                                "monitor_from_point"sv,
                                "outer_position"sv,
                                "outer_size"sv,
                                "primary_monitor"sv,
                                "scale_factor"sv,
                                "scene_identifier"sv,
                                "set_focus"sv,
                                "show"sv,
                                "start_dragging"sv,
                                "theme"sv,
                                "title"sv,
                                "toggle_maximize"sv};

// The module names are the exact spelling used in command keys, so "clipboard-manager" keeps its
// hyphen. The size must be kept equal to the number of rows: an extra row does not compile, but a
// size too large leaves an empty row, which would become a manifest with an empty name.
constexpr std::array<ModuleCommands, 12> kShellModules = {{
    {"app", kApp},
    {"clipboard-manager", kClipboard},
    {"dialog", kDialog},
    {"event", kEvent},
    {"image", kImage},
    {"menu", kMenu},
    {"opener", kOpener},
    {"path", kPath},
    {"resources", kResources},
    {"tray", kTray},
    {"webview", kWebview},
    {"window", kWindow},
}};

// The dialog's permissions that admit "message": one for a plain message, one
// for a question; each is a grant of its own.
constexpr std::array kDialogMessagePermissions = {"allow-message"sv, "allow-ask"sv};

// The URLs the opener may open.
constexpr std::array kOpenerUrls = {"mailto:*"sv, "tel:*"sv, "http://*"sv, "https://*"sv};

// The window every grant admits calls from.
constexpr std::string_view kMainWindow = "main";

// Gives "plugin:dialog|message" for "dialog" and "message". The gate looks up the invoked name as
// it stands, so this format must match what pages send, byte for byte.
std::string key_of(std::string_view module, std::string_view command) {
  std::string key = "plugin:";
  key += module;
  key += '|';
  key += command;
  return key;
}

// `local` keeps its default of true and `webviews` stays empty. Such a grant admits local pages
// through the window label alone, whichever webview of that window makes the call.
Grant main_window_grant(const Glob& main) {
  Grant grant;
  grant.windows.push_back(main);
  return grant;
}

// An empty list matches nothing, so a grant with neither windows nor webviews admits no call.
bool any_matches(const std::vector<Glob>& patterns, std::string_view text) {
  for (const Glob& pattern : patterns) {
    if (pattern.matches(text)) return true;
  }
  return false;
}

// Folds only the letters A to Z and does not depend on the locale; other bytes must be equal.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The port a URL reaches: its own, or its scheme's default.
std::optional<std::uint64_t> effective_port(const boost::urls::url_view& url) {
  if (url.has_port() && !url.port().empty()) return url.port_number();
  if (equals_ignoring_case(url.scheme(), "http")) return 80;
  if (equals_ignoring_case(url.scheme(), "https")) return 443;
  return std::nullopt;
}

}  // namespace

// The span refers to constant data and stays valid for the whole run.
std::span<const ModuleCommands> shell_module_commands() { return kShellModules; }

// The 16 entries are the agents manifest, one for each of the 12 modules in the table above, and
// three empty ones. For a module, each command becomes a permission of its own, and the default
// set lists the identifiers of them all.
std::map<std::string, Manifest, std::less<>> plugin_manifests() {
  std::map<std::string, Manifest, std::less<>> manifests;
  manifests.emplace("agents", agents_manifest());
  for (const ModuleCommands& module : kShellModules) {
    Manifest manifest;
    PermissionSet defaults;
    defaults.identifier = "default";
    for (std::string_view command : module.commands) {
      Permission permission;
      permission.identifier = allow_identifier(command);
      permission.allow.emplace_back(command);
      defaults.permissions.push_back(permission.identifier);
      // A copy, because the identifier is needed twice: as the map key and inside the permission
      // that is moved in beside it.
      std::string key = permission.identifier;
      manifest.permissions.emplace(std::move(key), std::move(permission));
    }
    if (module.module == "dialog") {
      // A question is a message with two buttons: its permission admits "message" too.
      Permission ask;
      // Only entry 1 is added here, as the loop above has already made the permission for
      // "message" itself.
      ask.identifier = std::string(kDialogMessagePermissions[1]);
      ask.allow.emplace_back("message");
      defaults.permissions.push_back(ask.identifier);
      std::string key = ask.identifier;
      manifest.permissions.emplace(std::move(key), std::move(ask));
    }
    // Moved in last, once the loop and the dialog case have both added their identifiers.
    manifest.default_set = std::move(defaults);
    manifests.emplace(std::string(module.module), std::move(manifest));
  }
  // Driven from the native side only: no command of theirs is admitted.
  manifests.emplace("updater", Manifest{});
  manifests.emplace("window-state", Manifest{});
  // The shell's own commands are not looked up.
  manifests.emplace("core", Manifest{});
  return manifests;
}

// One grant goes in for each agents command and each listed shell command, and one more for the
// dialog's "message": 196 + 106 = 302 keys, 303 grants. The denials, command scopes and shell flag
// are not touched, so they keep their empty or false defaults.
Authority Authority::build(std::map<std::string, Manifest, std::less<>> manifests) {
  Authority authority;
  auto main = Glob::compile(kMainWindow);
  if (!main) {
    // A constant pattern; it compiles, or the build is broken beyond running.
    spawn_gate::log_line("[vantory] ERROR context.window_pattern_invalid reason=" + main.error());
    std::abort();
  }
  for (std::string_view command : agents_commands()) {
    // operator[] creates the grant list the first time a key is seen; a command listed twice would
    // get a second grant, not a second key.
    authority.allowed_[key_of("agents", command)].push_back(main_window_grant(*main));
  }
  for (const ModuleCommands& module : kShellModules) {
    for (std::string_view command : module.commands) {
      auto& grants = authority.allowed_[key_of(module.module, command)];
      grants.push_back(main_window_grant(*main));
      if (module.module == "dialog" && command == "message") {
        // Starts at 1 because the grant for the first permission was pushed just above. With two
        // permissions the loop runs once, leaving two equal grants under this key.
        for (std::size_t extra = 1; extra < kDialogMessagePermissions.size(); ++extra) {
          grants.push_back(main_window_grant(*main));
        }
      }
    }
  }
  Scope opener;
  for (std::string_view url : kOpenerUrls) {
    // Puts the JSON together by hand, giving {"url":"mailto:*"} for the first pattern. Nothing is
    // escaped, so a pattern must not contain a quote or a backslash.
    opener.allow.push_back(std::string("{\"url\":\"") + std::string(url) + "\"}");
  }
  authority.global_scopes_.emplace("opener", std::move(opener));
  // Stored as received: the grants above come from the command lists, so a change to the manifests
  // alone admits nothing new.
  authority.manifests_ = std::move(manifests);
  return authority;
}

// The pointers lead into the table's own grant lists, so they hold only while this Authority lives
// and its lists stay unchanged.
std::vector<const Grant*> Authority::resolve(std::string_view key, std::string_view window, std::string_view webview,
                                             const Origin& origin) const {
  std::vector<const Grant*> kept;
  // The mere presence of a key among the denials refuses the call; window, webview and origin are
  // not looked at.
  if (denied_.contains(key)) return kept;
  auto entry = allowed_.find(key);
  if (entry == allowed_.end()) return kept;
  for (const Grant& grant : entry->second) {
    // A local grant fits only a local page. A remote grant fits only a remote page whose URL
    // matches its pattern, and without a pattern it fits none.
    bool context = grant.local ? origin.local
                               : !origin.local && grant.remote_url && grant.remote_url->matches(origin.url);
    if (!context) continue;
    // One match is enough: window "main" with webview "browser-7" passes on the window although
    // the grant names no webview.
    if (any_matches(grant.webviews, webview) || any_matches(grant.windows, window)) kept.push_back(&grant);
  }
  return kept;
}

const Scope* Authority::global_scope(std::string_view module) const {
  auto it = global_scopes_.find(module);
  return it == global_scopes_.end() ? nullptr : &it->second;
}

// An admitted call may come with an empty grant list: that is the normal result for the shell's
// own commands from a local page. The module and command are filled in for refused calls too.
GateVerdict gate(const Authority& authority, std::string_view name, std::string_view window,
                 std::string_view webview, const Origin& origin) {
  GateVerdict verdict;
  constexpr std::string_view kPrefix = "plugin:";
  const bool module_command = name.starts_with(kPrefix);
  if (module_command) {
    std::string_view rest = name.substr(kPrefix.size());
    // Without a bar, as in "plugin:agents", the whole rest becomes the module and the command
    // stays empty. With several, the first one splits.
    auto bar = rest.find('|');
    verdict.module = std::string(rest.substr(0, bar));
    verdict.command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
  } else {
    verdict.command = std::string(name);
  }
  // Looks up the full name as invoked, not the split parts, so a different case or a trailing
  // space finds no grant.
  verdict.grants = authority.resolve(name, window, webview, origin);
  // No grant means refusal in three cases: the name belongs to a module, the page is remote, or
  // the table has its shell flag set. "log_event" from a local page meets none of them and passes,
  // since build leaves the flag off.
  if (verdict.grants.empty() && (module_command || !origin.local || authority.desktop_shell_checked())) {
    verdict.error = "Command " + std::string(name) + " not allowed by ACL";
    return verdict;
  }
  verdict.admitted = true;
  return verdict;
}

bool is_local_url(std::string_view url) { return is_local_url(url, vantory_names::kDevelopmentBuild); }

// Whatever cannot be parsed as an absolute URL counts as foreign, including the empty string.
bool is_local_url(std::string_view url, bool development_build) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  // The scheme alone decides, whatever the host. The whole scheme is compared, so "vantory-evil"
  // does not pass.
  if (equals_ignoring_case(parsed->scheme(), vantory_names::kScheme)) return true;
  if (!development_build) return false;
  auto dev = boost::urls::parse_uri(vantory_names::kDevUrl);
  if (!dev) return false;
  return equals_ignoring_case(parsed->scheme(), dev->scheme()) && parsed->has_authority() &&
         equals_ignoring_case(parsed->encoded_host(), dev->encoded_host()) &&
         effective_port(*parsed) == effective_port(*dev);
}

}  // namespace app_context
