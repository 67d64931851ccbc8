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
#include <tuple>
#include <unordered_map>
#include <vector>

#include "agents-plugin/agents/state/session_services/json_arg.hpp"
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

// ---- a command's arguments in one step ------------------------------------------
// A handler names its arguments once, as a table of (key, member, reader)
// over a struct of them, and reads them with one call that answers the first
// failing one's text:
//
//   struct SetImportant { std::string project_id; std::string agent_id; bool important = false; };
//   constexpr auto kSetImportant = arg_table(arg("projectId", &SetImportant::project_id),
//                                            arg("agentId", &SetImportant::agent_id),
//                                            arg("important", &SetImportant::important));
//   auto a = command_args("agent_set_important", invocation, kSetImportant);
//   if (!a) return;
//
// The table's order is the order of the checks. A member's type picks its
// reader (a std::optional member is an optional argument, any other a
// required one); a field may name another reader of the same type.

template <class T>
using ArgReader = Arg<T> (*)(std::string_view command, std::string_view key, const Args& args);

// The reader a member of type T takes by default; a type without one must
// name its reader in its field.
template <class T>
struct DefaultReader;
#define VANTORY_DEFAULT_READER(T, fn)       \
  template <>                               \
  struct DefaultReader<T> {                 \
    static constexpr ArgReader<T> read = &fn; \
  }
VANTORY_DEFAULT_READER(std::string, command_arg_string);
VANTORY_DEFAULT_READER(std::optional<std::string>, command_arg_opt_string);
VANTORY_DEFAULT_READER(bool, command_arg_bool);
VANTORY_DEFAULT_READER(std::optional<bool>, command_arg_opt_bool);
VANTORY_DEFAULT_READER(std::uint16_t, command_arg_u16);
VANTORY_DEFAULT_READER(std::uint32_t, command_arg_u32);
VANTORY_DEFAULT_READER(std::optional<std::uint32_t>, command_arg_opt_u32);
VANTORY_DEFAULT_READER(std::vector<std::string>, command_arg_string_list);
VANTORY_DEFAULT_READER(std::optional<std::vector<std::string>>, command_arg_opt_string_list);
using StringListMap = std::unordered_map<std::string, std::vector<std::string>>;
VANTORY_DEFAULT_READER(std::optional<StringListMap>, command_arg_opt_string_list_map);
VANTORY_DEFAULT_READER(workspace::AgentKind, command_arg_enum);
VANTORY_DEFAULT_READER(std::optional<workspace::AgentKind>, command_arg_opt_enum);
VANTORY_DEFAULT_READER(JsonArg, command_arg_json);
VANTORY_DEFAULT_READER(Bounds, command_arg_rect);
VANTORY_DEFAULT_READER(double, command_arg_f64);
VANTORY_DEFAULT_READER(std::optional<unsigned __int128>, command_arg_opt_u128);
VANTORY_DEFAULT_READER(std::vector<workspace::Attachment>, command_arg_attachments);
#undef VANTORY_DEFAULT_READER

// One argument: its key, the member of S it fills, and its reader.
template <class S, class T>
struct ArgField {
  std::string_view key;
  T S::*member;
  ArgReader<T> read;
};

template <class S, class T>
constexpr ArgField<S, T> arg(std::string_view key, T S::*member, ArgReader<T> read = DefaultReader<T>::read) {
  return {key, member, read};
}

// A command's arguments: the fields of one struct S, in the order they are checked.
template <class S, class... T>
struct ArgTable {
  std::tuple<ArgField<S, T>...> fields;
};

template <class S, class... T>
constexpr ArgTable<S, T...> arg_table(ArgField<S, T>... fields) {
  return {{fields...}};
}

// One field of `out` read, or false with the reader's text in `error`. Not
// inlined: g++ 12 at -O3, seeing a reader's std::expected destroyed inline
// in a handler's body, takes its string for one never allocated
// (-Wfree-nonheap-object); reading arguments is no hot path.
template <class S, class T>
[[gnu::noinline]] bool read_arg_field(S& out, const ArgField<S, T>& field, std::string_view command, const Args& args,
                                      std::string& error) {
  auto value = field.read(command, field.key, args);
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  out.*field.member = std::move(*value);
  return true;
}

// The arguments of `table` read from `args` under `command`'s name; the
// first failing field's text (wrapped as the page receives it).
template <class S, class... T>
Arg<S> read_args(std::string_view command, const Args& args, const ArgTable<S, T...>& table) {
  S out{};
  std::string error;
  const bool read = std::apply(
      [&](const auto&... fields) { return (read_arg_field(out, fields, command, args, error) && ...); }, table.fields);
  if (!read) return std::unexpected(std::move(error));
  return out;
}

// `read`'s value; none once `invocation` was answered with its failure.
template <class T>
std::optional<T> answered(api::Invocation& invocation, Arg<T> read) {
  if (!read) {
    invocation.resolver.error(std::move(read.error()));
    return std::nullopt;
  }
  return std::move(*read);
}

// The arguments of `table` of the invocation; none once the invocation was
// answered with the first missing or mistyped one's error.
template <class S, class... T>
std::optional<S> command_args(std::string_view command, api::Invocation& invocation, const ArgTable<S, T...>& table) {
  const Args args(invocation);
  return answered(invocation, read_args(command, args, table));
}

// A command's one argument `key`, the same way.
template <class T>
std::optional<T> command_arg(std::string_view command, api::Invocation& invocation, std::string_view key,
                             ArgReader<T> read = DefaultReader<T>::read) {
  const Args args(invocation);
  return answered(invocation, read(command, key, args));
}

// The text arguments `keys` of `command` in their order, the same way.
std::optional<std::vector<std::string>> command_text_args(std::string_view command, api::Invocation& invocation,
                                                          std::initializer_list<std::string_view> keys);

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
