// The arguments of one command call: the JSON object a page passed, read by
// key with the refusal texts every group answers alike ("invalid args `<key>`
// for command `<command>`: <reason>"). GTK-free.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/api/app.hpp"
#include "app/api/invocation.hpp"
#include "app/api/result.hpp"

namespace platform::modules {

// "invalid args `<key>` for command `<command>`: <reason>".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

class Args {
 public:
  // The call's JSON body as an object; an empty text reads as {}. A raw body
  // or a body that is not an object is refused.
  static api::Result<Args> parse(const api::Invocation& inv);
  // Over an object already read (tests, nested options).
  Args(std::string command, boost::json::object object) : command_(std::move(command)), object_(std::move(object)) {}

  // A required member: missing (or null) is "missing required key <key>",
  // another type "invalid type: expected <what>".
  api::Result<std::string> string(std::string_view key) const;
  api::Result<bool> boolean(std::string_view key) const;
  api::Result<std::int64_t> integer(std::string_view key) const;
  api::Result<double> number(std::string_view key) const;
  // A resource id: an integer from 1 to 2^32 - 1.
  api::Result<std::uint32_t> rid(std::string_view key) const;
  api::Result<std::vector<std::string>> strings(std::string_view key) const;
  api::Result<const boost::json::array*> array(std::string_view key) const;
  api::Result<const boost::json::object*> object(std::string_view key) const;

  // Optional members: none when missing or null; a wrong type is refused.
  api::Result<std::optional<std::string>> opt_string(std::string_view key) const;
  api::Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  api::Result<std::optional<double>> opt_number(std::string_view key) const;
  api::Result<std::optional<std::uint32_t>> opt_rid(std::string_view key) const;
  api::Result<const boost::json::object*> opt_object(std::string_view key) const;  // null when absent

  const std::string& command() const { return command_; }
  const boost::json::object& members() const { return object_; }

  // The refusal of `key` with `reason`, for checks of the caller's own.
  std::string refuse(std::string_view key, std::string_view reason) const {
    return invalid_args(key, command_, reason);
  }

 private:
  api::Result<const boost::json::value*> find(std::string_view key) const;  // null when missing or null

  std::string command_;          // the command within its group, for the refusal texts
  boost::json::object object_;   // the arguments
};

// Answers `text` as the call's error; true (the call was taken), for the
// handlers' early returns.
inline bool refused(api::Invocation& inv, std::string text) {
  inv.resolver.error(std::move(text));
  return true;
}

// A plug-in named `name` whose setup keeps the app and whose handler is
// `handle` (false for a command it does not take; false before setup).
api::Plugin make_group(const char* name, std::function<bool(api::App&, api::Invocation&)> handle);

// Compact JSON text of `value`; strings that are not valid UTF-8 must have
// been made so before (kit::lossy_utf8).
std::string to_text(const boost::json::value& value);
// A JSON string literal of `text` (invalid UTF-8 replaced).
std::string json_string(std::string_view text);

}  // namespace platform::modules
