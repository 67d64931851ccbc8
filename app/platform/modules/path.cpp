/*
 * Splits, joins and normalizes path texts, maps directory kinds to paths, and answers the "path"
 * commands with the results. Most functions rest on components(), which cuts a path into its
 * non-empty parts, and on normalize_path(), through which joined and resolved paths pass before
 * they are returned. The text functions depend on their arguments alone; the environment, GLib's
 * user folders and the working directory are read by small helpers that path_group() calls or
 * passes in through DirectoryInputs. A failure travels back as an error text, which the group
 * turns into a refusal.
 */
#include "app/platform/modules/path.hpp"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <boost/json/array.hpp>
#include <fmt/format.h>
#include <glib.h>

#include "app/context/context.hpp"
#include "app/platform/modules/args.hpp"
#include "app/platform/modules/groups.hpp"

namespace platform::modules {

namespace {

// The parts are views into `path`, so the caller's text must outlive them. Runs of separators
// yield no empty parts: "/a//b/" gives "a" and "b", while "" and "/" give nothing. Whether the
// path was absolute or ended in a separator is lost here, and callers that need it must look at
// the text themselves.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// Stops at one character, so "///" becomes "/" and the root is never trimmed to an empty text.
std::string_view trim_trailing(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it unless that is itself a kept "..". For "a/../../b" the
      // first ".." cancels "a", the second finds nothing and is kept, and the result is "../b";
      // for "/a/../../b" the second is dropped, giving "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // Reached only by a relative path whose parts all cancelled, since an absolute one already holds
  // "/": "a/.." gives "." and "a/../" gives "./".
  if (out.empty()) return trailing && !absolute ? "./" : ".";
  // The root already ends in its separator, so a second one must not be added.
  if (trailing && out != "/") out += '/';
  return out;
}

// A later segment that starts with "/" does not restart the path, unlike in resolve_paths: "a" and
// "/b" first make "a//b", which normalizes to "a/b".
std::string join_paths(std::span<const std::string> segments) {
  std::string joined;
  for (const std::string& segment : segments) {
    if (segment.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  return normalize_path(joined);
}

std::string resolve_paths(std::span<const std::string> segments, std::string_view cwd) {
  std::string resolved;
  bool absolute = false;
  // Walks backwards and stops once an absolute segment has been put in front. With "/a", "/c" and
  // "d" it builds "d", then "/c/d", and never looks at "/a".
  for (auto it = segments.rbegin(); it != segments.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    absolute = it->front() == '/';
  }
  // Without any non-empty segment the answer is `cwd` itself, normalized like the rest.
  if (!absolute) resolved = resolved.empty() ? std::string(cwd) : std::string(cwd) + "/" + resolved;
  std::string out = normalize_path(resolved);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

api::Result<std::string> path_basename(std::string_view path, std::optional<std::string_view> ext) {
  auto parts = components(path);
  if (parts.empty() || parts.back() == "..") return std::unexpected(fmt::format("path {} has no base name", path));
  std::string_view name = parts.back();
  // The strict size comparison keeps a name that equals the extension whole: ".txt" without ".txt"
  // stays ".txt", whereas "a.txt" becomes "a".
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) {
    name.remove_suffix(ext->size());
  }
  return std::string(name);
}

api::Result<std::string> path_dirname(std::string_view path) {
  std::string_view trimmed = trim_trailing(path);
  if (trimmed.empty() || trimmed == "/") return std::unexpected(fmt::format("path {} has no parent directory", path));
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return std::string(".");
  // Trimming again handles doubled separators: "/a//b" is cut to "/a/" and then to "/a". For "/a"
  // the cut leaves nothing, which stands for the root.
  std::string_view parent = trim_trailing(trimmed.substr(0, slash));
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

api::Result<std::string> path_extname(std::string_view path) {
  auto parts = components(path);
  if (!parts.empty()) {
    std::string_view name = parts.back();
    const std::size_t dot = name.rfind('.');
    // The dot may be neither first nor last in the name, so a hidden file's leading dot starts no
    // extension, but ".a.b" still gives "b".
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size() && name != "..") {
      return std::string(name.substr(dot + 1));
    }
  }
  return std::unexpected(fmt::format("path {} has no extension", path));
}

namespace {

// An XDG base directory: the variable when it holds an absolute path, else
// the fallback below the home.
std::string xdg(const DirectoryInputs& in, const char* variable, std::string_view fallback) {
  if (in.env != nullptr) {
    // A relative value counts as unset. An absolute one is returned as it stands, while the
    // fallback goes through normalize_path.
    if (auto value = in.env(variable); value && is_absolute_path(*value)) return *value;
  }
  return join_paths(std::vector<std::string>{in.home, std::string(fallback)});
}

}  // namespace

// Reads the environment and the user folders only through the function pointers in `in`. Either
// pointer may be null, which is treated as nothing being set. The app* kinds append the identifier
// to the matching base directory, so with "XDG_CONFIG_HOME" at "/c" and the identifier "x",
// "appLog" is "/c/x/logs".
api::Result<std::string> resolve_directory(std::string_view kind, const DirectoryInputs& in) {
  auto join = [](std::string a, std::string_view b) { return join_paths(std::vector<std::string>{a, std::string(b)}); };
  if (kind == "home") return in.home;
  if (kind == "config") return xdg(in, "XDG_CONFIG_HOME", ".config");
  if (kind == "data" || kind == "localData") return xdg(in, "XDG_DATA_HOME", ".local/share");
  if (kind == "cache") return xdg(in, "XDG_CACHE_HOME", ".cache");
  if (kind == "appConfig") return join(xdg(in, "XDG_CONFIG_HOME", ".config"), in.identifier);
  if (kind == "appData" || kind == "appLocalData") return join(xdg(in, "XDG_DATA_HOME", ".local/share"), in.identifier);
  if (kind == "appCache") return join(xdg(in, "XDG_CACHE_HOME", ".cache"), in.identifier);
  // The application writes its logs beside its configuration (kit::log_dir).
  if (kind == "appLog") return join(join(xdg(in, "XDG_CONFIG_HOME", ".config"), in.identifier), "logs");
  if (kind == "temp") {
    if (in.env != nullptr) {
      if (auto value = in.env("TMPDIR"); value && is_absolute_path(*value)) return normalize_path(*value);
    }
    return std::string("/tmp");
  }
  if (kind == "runtime") {
    if (in.env != nullptr) {
      if (auto value = in.env("XDG_RUNTIME_DIR"); value && is_absolute_path(*value)) return *value;
    }
    // No fallback is made up for this kind, unlike "temp", which falls back to "/tmp".
    return std::unexpected(std::string("the runtime directory is not set"));
  }
  static constexpr std::string_view kUserDirs[] = {"desktop", "document", "download", "picture",
                                                   "video",   "audio",    "public",   "template"};
  for (std::string_view user : kUserDirs) {
    if (kind != user) continue;
    if (in.user_dir != nullptr) {
      if (auto dir = in.user_dir(kind)) return *dir;
    }
    // Only the desktop has a fallback below the home; the other user folders fail when unset.
    if (kind == "desktop") return join(in.home, "Desktop");
    return std::unexpected(fmt::format("the {} directory is not set", kind));
  }
  return std::unexpected(fmt::format("unknown directory {}", kind));
}

namespace {

// An empty variable is reported as unset, so callers need not tell the two apart.
std::optional<std::string> env_of(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> user_dir_of(std::string_view kind) {
  static constexpr std::pair<std::string_view, GUserDirectory> kDirs[] = {
      {"desktop", G_USER_DIRECTORY_DESKTOP},   {"document", G_USER_DIRECTORY_DOCUMENTS},
      {"download", G_USER_DIRECTORY_DOWNLOAD}, {"picture", G_USER_DIRECTORY_PICTURES},
      {"video", G_USER_DIRECTORY_VIDEOS},      {"audio", G_USER_DIRECTORY_MUSIC},
      {"public", G_USER_DIRECTORY_PUBLIC_SHARE}, {"template", G_USER_DIRECTORY_TEMPLATES}};
  for (const auto& [name, dir] : kDirs) {
    if (name != kind) continue;
    // GLib keeps ownership of this string, so it is copied and not freed. It is null for a folder
    // that is not configured.
    const char* path = g_get_user_special_dir(dir);
    if (path != nullptr && *path == '/') return std::string(path);
  }
  return std::nullopt;
}

std::string current_dir() {
  std::string buffer(4096, '\0');
  // Fails when the working directory has been removed or its path does not fit the buffer;
  // relative paths then resolve against the root.
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "/";
  // Cuts the buffer at the terminator getcwd wrote, or the text would carry trailing null bytes
  // into the joined path.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

std::string home_dir() {
  if (auto home = env_of("HOME"); home && is_absolute_path(*home)) return *home;
  return g_get_home_dir();
}

}  // namespace

api::Plugin path_group() {
  return make_group("path", [](api::App& app, api::Invocation& inv) {
    const std::string& c = inv.command;
    // Unknown commands return false before the arguments are parsed, so they are not refused for
    // malformed arguments.
    if (c != "basename" && c != "dirname" && c != "extname" && c != "is_absolute" && c != "join" &&
        c != "normalize" && c != "resolve" && c != "resolve_directory") {
      return false;
    }
    auto args = Args::parse(inv);
    if (!args) return refused(inv, args.error());
    auto answer_text = [&](api::Result<std::string> text) {
      if (!text) return refused(inv, text.error());
      inv.resolver.json(json_string(*text));
      return true;
    };
    if (c == "join" || c == "resolve") {
      auto paths = args->strings("paths");
      if (!paths) return refused(inv, paths.error());
      // The working directory is read for each "resolve" call, so a change of it takes effect at
      // once.
      return answer_text(c == "join" ? join_paths(*paths) : resolve_paths(*paths, current_dir()));
    }
    if (c == "resolve_directory") {
      auto kind = args->string("directory");
      if (!kind) return refused(inv, kind.error());
      auto below = args->opt_string("path");
      if (!below) return refused(inv, below.error());
      DirectoryInputs in{home_dir(), app.context().config.identifier, &env_of, &user_dir_of};
      auto dir = resolve_directory(*kind, in);
      // An error or a missing or empty `path` answers with the directory as resolved; only a
      // non-empty `path` adds the join and its normalization.
      if (!dir || !*below || (*below)->empty()) return answer_text(std::move(dir));
      return answer_text(join_paths(std::vector<std::string>{*dir, **below}));
    }
    auto path = args->string("path");
    if (!path) return refused(inv, path.error());
    if (c == "is_absolute") {
      inv.resolver.json(is_absolute_path(*path) ? "true" : "false");
      return true;
    }
    if (c == "normalize") return answer_text(normalize_path(*path));
    if (c == "dirname") return answer_text(path_dirname(*path));
    if (c == "extname") return answer_text(path_extname(*path));
    auto ext = args->opt_string("ext");
    if (!ext) return refused(inv, ext.error());
    return answer_text(path_basename(*path, *ext));
  });
}

}  // namespace platform::modules
