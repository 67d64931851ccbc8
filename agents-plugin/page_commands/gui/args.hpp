// The arguments of a page command and the answers of its handler: the
// argument object read once (`Args`), the readers that take one argument out
// of it by key with the exact texts the page receives, and the result writers.
//
// An `Args` reads the invocation's JSON text in one pass; its strings are
// views into that text (or its arena), so the invocation must outlive it. The
// readers copy what they return. Every reader failure comes back already
// wrapped as the page receives it: "invalid args `<key>` for command
// `<command>`: <reason>". A handler answers it as it is (resolver.error) and
// stops. Pure: no locks, no files, no state.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents-plugin/agents/sessions/json_arg.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "app/api/invocation.hpp"
#include "json/buffered.hpp"

namespace gui {

// A reader's value, or the wrapped text to answer.
template <class T>
using Arg = std::expected<T, std::string>;

// One argument's value as it was given: its parsed form and its exact JSON text.
struct ArgValue {
  json::Buffered value;
  std::string_view text;  // the value's bytes in the body, white space around it excluded
};

class Args {
 public:
  // Reads the invocation's JSON text (none: a raw body). A text that is not
  // one JSON object holds no keys.
  explicit Args(const api::Invocation& invocation);
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  std::string_view command() const { return command_; }
  bool raw_body() const { return raw_; }
  // The first member named `key` (matched exactly); none when missing.
  const ArgValue* find(std::string_view key) const;
  // The members in the order they arrived.
  const std::vector<std::pair<std::string_view, ArgValue>>& members() const { return members_; }

 private:
  std::string_view command_;
  bool raw_ = false;
  json::Arena arena_;
  std::vector<std::pair<std::string_view, ArgValue>> members_;
};

// `Bounds`: an embedded browser view's place and size.
struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// ---- readers: (command, key, args) ------------------------------------------
// `command` is the handler's command name (the texts name it); it need not be
// the invocation's.

Arg<std::string> command_arg_string(std::string_view command, std::string_view key, const Args& args);
Arg<std::optional<std::string>> command_arg_opt_string(std::string_view command, std::string_view key,
                                                       const Args& args);
Arg<bool> command_arg_bool(std::string_view command, std::string_view key, const Args& args);
Arg<std::optional<bool>> command_arg_opt_bool(std::string_view command, std::string_view key, const Args& args);
Arg<std::uint16_t> command_arg_u16(std::string_view command, std::string_view key, const Args& args);
Arg<std::uint32_t> command_arg_u32(std::string_view command, std::string_view key, const Args& args);
Arg<std::optional<std::uint32_t>> command_arg_opt_u32(std::string_view command, std::string_view key,
                                                   const Args& args);
Arg<std::vector<std::string>> command_arg_string_list(std::string_view command, std::string_view key,
                                                      const Args& args);
Arg<std::optional<std::vector<std::string>>> command_arg_opt_string_list(std::string_view command,
                                                                         std::string_view key, const Args& args);

// The text arguments `keys` of `command` in their order; none once the
// invocation was answered with the first missing or mistyped one's error.
std::optional<std::vector<std::string>> command_text_args(std::string_view command, api::Invocation& invocation,
                                                          std::initializer_list<std::string_view> keys);
Arg<std::optional<std::unordered_map<std::string, std::vector<std::string>>>> command_arg_opt_string_list_map(
    std::string_view command, std::string_view key, const Args& args);
Arg<std::optional<workspace::AgentKind>> command_arg_opt_enum(std::string_view command, std::string_view key,
                                                              const Args& args);
Arg<workspace::AgentKind> command_arg_enum(std::string_view command, std::string_view key, const Args& args);
// A null value is taken as the text "null".
Arg<JsonArg> command_arg_json(std::string_view command, std::string_view key, const Args& args);
Arg<Bounds> command_arg_rect(std::string_view command, std::string_view key, const Args& args);
// A caption rectangle ("struct CssRect" in the reasons); missing or null is none.
Arg<std::optional<Bounds>> command_arg_opt_css_rect(std::string_view command, std::string_view key,
                                                   const Args& args);
// Any number as a 64-bit float; a missing key is read as null (a type failure).
Arg<double> command_arg_f64(std::string_view command, std::string_view key, const Args& args);
// A non-negative integer ("u128" in the reasons); missing or null is none.
Arg<std::optional<unsigned __int128>> command_arg_opt_u128(std::string_view command, std::string_view key,
                                                           const Args& args);
Arg<std::vector<workspace::Attachment>> command_arg_attachments(std::string_view command, std::string_view key,
                                                                const Args& args);

// The wrapped text of a reader failure with `reason`.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// The description of a value found, for "invalid type: {}, expected {}":
// "null", "boolean `true`", "integer `-1`", "floating point `24.0`",
// "string \"x\"", "sequence", "map".
std::string describe_found(const json::Buffered& value);

// ---- writers ------------------------------------------------------------------
// Each gives the JSON text of the answer (compact, from a 128-byte buffer) or
// the text to reject with ("JSON error: ...").

using Written = std::expected<std::string, std::string>;

Written json_string_response(std::string_view text);
Written string_list_to_json(const std::vector<std::string>& items);
// An array of integers 0-255, one per byte.
Written image_response_json(const std::vector<std::uint8_t>& bytes);
Written agent_record_to_json(const workspace::Agent& agent);
Written project_record_to_json(const workspace::Project& project);

}  // namespace gui
