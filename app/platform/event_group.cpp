/*
 * Answers a page's listen, unlisten, emit and emit_to calls. The plug-in's invoke filters the
 * command, then handle parses the arguments, checks the event name common to all four, and
 * branches to the listener registry or to the application's emit. Each path through handle
 * resolves the call once, with a value, null or an error text.
 */
#include "app/platform/event_group.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "app/platform/ipc.hpp"

namespace platform {

namespace {

std::string missing(std::string_view key, std::string_view command) {
  return fmt::format("invalid args `{}` for command `{}`: missing required key {}", key, command, key);
}

std::string mistyped(std::string_view key, std::string_view command, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: expected {}", key, command, expected);
}

api::Result<std::string> string_arg(const boost::json::object& args, std::string_view key, std::string_view command) {
  const auto* v = args.if_contains(key);
  if (!v) return std::unexpected(missing(key, command));
  if (!v->is_string()) return std::unexpected(mistyped(key, command, "a string"));
  return std::string(v->get_string());
}

// Accepts an id in whichever number form the parser chose. Boost.JSON gives a signed integer when
// the value fits one, an unsigned one above that, and a double for text such as 3.0 or 1e3.
api::Result<std::uint64_t> id_arg(const boost::json::object& args, std::string_view key, std::string_view command) {
  const auto* v = args.if_contains(key);
  if (!v) return std::unexpected(missing(key, command));
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  // The range is tested before the cast, because converting a negative or too large double to an
  // unsigned integer is undefined. The cast back refuses fractions: 3.0 gives 3, but 2.5 becomes
  // 2, which differs from 2.5.
  if (v->is_double() && v->get_double() >= 0 && v->get_double() <= 9007199254740992.0 &&
      static_cast<double>(static_cast<std::uint64_t>(v->get_double())) == v->get_double()) {
    return static_cast<std::uint64_t>(v->get_double());
  }
  return std::unexpected(mistyped(key, command, "an unsigned integer"));
}

// A missing key stays distinct from an explicit null, which is passed on as the text "null".
std::optional<std::string> payload_arg(const boost::json::object& args) {
  const auto* v = args.if_contains("payload");
  if (!v) return std::nullopt;
  return boost::json::serialize(*v);
}

void handle(api::App& app, ListenerRegistry& registry, api::Invocation& call) {
  const std::string* text = call.json();
  if (!text) {
    call.resolver.error(fmt::format("invalid args for command `{}`: expected a JSON object", call.command));
    return;
  }
  boost::system::error_code ec;
  // With the error code given, malformed text is reported through `ec` instead of an exception.
  boost::json::value parsed = boost::json::parse(*text, ec);
  if (ec || !parsed.is_object()) {
    call.resolver.error(fmt::format("invalid args for command `{}`: expected a JSON object", call.command));
    return;
  }
  const auto& args = parsed.get_object();
  auto event = string_arg(args, "event", call.command);
  if (!event) {
    call.resolver.error(event.error());
    return;
  }
  if (!valid_event_name(*event)) {
    // "null" is valid JSON, so the error can only be the one about the name. This gives listen and
    // unlisten the same wording as emit.
    call.resolver.error(check_event(*event, "null").error());
    return;
  }
  const CallTag* tag = current_call();
  if (call.command == "listen") {
    if (!tag) {
      call.resolver.error("listen needs a calling page");
      return;
    }
    // Ids start at 1, so the 0 answered for a stale page never equals a real handler's id.
    auto id = registry.listen(tag->webview, tag->generation, *event);
    // a page that is gone gets no handler; its answer is dropped anyway
    call.resolver.json(std::to_string(id.value_or(0)));
  } else if (call.command == "unlisten") {
    auto id = id_arg(args, "eventId", call.command);
    if (!id) {
      call.resolver.error(id.error());
      return;
    }
    // The result is dropped on purpose: removing an unknown or already removed handler still
    // answers null.
    if (tag) registry.unlisten(tag->webview, tag->generation, *event, *id);
    call.resolver.null();
  } else if (call.command == "emit") {
    // The serialized payload is a temporary that lives until this statement ends, so emit has to
    // copy what it keeps.
    auto done = app.emit(*event, payload_arg(args));
    done ? call.resolver.null() : call.resolver.error(done.error());
  } else {
    // The filter in event_group admits four commands, so this branch is emit_to.
    auto target = string_arg(args, "target", call.command);
    if (!target) {
      call.resolver.error(target.error());
      return;
    }
    auto done = app.emit_to(*target, *event, payload_arg(args));
    done ? call.resolver.null() : call.resolver.error(done.error());
  }
}

}  // namespace

api::Plugin event_group(api::App& app, ListenerRegistry& registry) {
  api::Plugin plugin;
  plugin.name = "event";
  plugin.invoke = [&app, &registry](api::Invocation& call) {
    // A command outside this list returns false with the resolver untouched.
    if (call.command != "listen" && call.command != "unlisten" && call.command != "emit" && call.command != "emit_to") {
      return false;
    }
    handle(app, registry, call);
    return true;
  };
  return plugin;
}

}  // namespace platform
