// The opener plug-in's rules that need no display: which URLs its global
// scope lets it open. GTK-free.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/app.hpp"
#include "app/api/result.hpp"
#include "app/context/glob.hpp"

namespace app_context {
struct Scope;
}

namespace platform::modules {

// The URL patterns of the opener's global scope: allow and deny entries are
// objects {"url": <glob>}; an entry of another shape is left out (and so
// allows nothing). A URL is allowed when an allow pattern matches the whole
// URL text and no deny pattern does; without a scope nothing is allowed.
class UrlScope {
 public:
  static UrlScope from(const app_context::Scope* scope);
  bool allows(std::string_view url) const;

 private:
  std::vector<app_context::Glob> allow_;
  std::vector<app_context::Glob> deny_;
};

// "Not allowed to open url <url>" unless `scope` allows `url`.
api::Result<> check_open_url(const UrlScope& scope, std::string_view url);

// The checks of reveal_item_in_dir before anything is shown: `path` is
// absolute and names an existing item (a symbolic link counts as itself).
// Answers the path made lexically normal, without a trailing separator.
api::Result<std::string> reveal_target(std::string_view path);

// How a showing in the file manager ended, on the main thread.
using RevealDone = std::function<void(api::Result<>)>;

// api::App::reveal_item for a shell with a display: checks `path` as
// reveal_target does (for OpenFolder it must be a folder) and that the
// session is not ending, then shows it on the main thread as
// reveal_item_in_dir does, `done` told the end. Fails without calling `done`
// when a check fails or the run loop has ended. Any thread.
api::Result<> reveal_in_file_manager(api::App& app, std::string_view path, api::RevealKind kind, RevealDone done);

// api::App::open_file for a shell with a display: `path` must be absolute
// and name an existing file that is not a folder; it is opened on the main
// thread with the default application of the content type its name gives
// (never a type guessed from its bytes, so no file is run as a program),
// `done` told the end. Fails without calling `done` when a check fails or
// the run loop has ended. Any thread.
api::Result<> open_with_default_application(api::App& app, std::string_view path, RevealDone done);

}  // namespace platform::modules
