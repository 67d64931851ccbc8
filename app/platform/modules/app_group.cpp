// The app group: the application's identity from its context, and the
// listener registrations of the mobile platforms' app events, which this
// platform never sends (kept so a page's registration and removal succeed).
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "app/context/context.hpp"
#include "app/platform/modules/args.hpp"
#include "app/platform/modules/groups.hpp"

namespace platform::modules {

namespace {

struct Listeners {
  std::mutex mutex;  // guards registered; taken alone
  std::set<std::pair<std::string, std::int64_t>> registered;  // (event, handler id)
};

std::string webkit_version() {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}

}  // namespace

api::Plugin app_group() {
  auto listeners = std::make_shared<Listeners>();
  return make_group("app", [listeners](api::App& app, api::Invocation& inv) {
    const std::string& c = inv.command;
    const auto& config = app.context().config;
    if (c == "name") {
      inv.resolver.json(json_string(config.product_name));
    } else if (c == "version") {
      inv.resolver.json(json_string(config.version));
    } else if (c == "identifier") {
      inv.resolver.json(json_string(config.identifier));
    } else if (c == "bundle_type") {
      inv.resolver.null();
    } else if (c == "supports_multiple_windows") {
      inv.resolver.json("true");
    } else if (c == "shell_version") {
      inv.resolver.json(json_string(webkit_version()));
    } else if (c == "register_listener" || c == "remove_listener") {
      auto args = Args::parse(inv);
      if (!args) return refused(inv, args.error());
      auto event = args->string("event");
      if (!event) return refused(inv, event.error());
      auto id = args->integer(c == "register_listener" ? "handler" : "id");
      if (!id) return refused(inv, id.error());
      std::lock_guard lock(listeners->mutex);
      if (c == "register_listener") {
        listeners->registered.emplace(*event, *id);
      } else {
        listeners->registered.erase({*event, *id});
      }
      inv.resolver.null();
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace platform::modules
