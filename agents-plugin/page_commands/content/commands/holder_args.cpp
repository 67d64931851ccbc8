/*
 * Turns a command's list argument into HolderId values, or into one error text for the whole list.
 * holders_arg checks that the argument is there and is an array, then passes each element to
 * ha_holder, which reads its fields through ha_pid and ha_start. Those helpers return bare
 * reasons; holders_arg alone wraps them with the command and key.
 */
#include "agents-plugin/page_commands/content/commands/holder_args.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace commands {

namespace {

using json::Buffered;
using json::Kind;

// Holds only the error side, so the same result converts to the return type of each reader here,
// whatever its value type.
std::unexpected<std::string> ha_type(const Buffered& found, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", gui::describe_found(found), expected));
}

std::expected<std::uint32_t, std::string> ha_pid(const Buffered& v) {
  if (v.kind() == Kind::uint) {
    // Checked before the narrowing cast: 4294967295 passes, while 4294967296 would otherwise wrap
    // to pid 0.
    if (v.as_uint() > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", v.as_uint()));
    return static_cast<std::uint32_t>(v.as_uint());
  }
  if (v.kind() == Kind::sint)
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", v.as_sint()));
  return ha_type(v, "u32");
}

std::expected<std::string, std::string> ha_start(const Buffered& v) {
  if (v.kind() != Kind::string) return ha_type(v, "a string");
  return std::string(v.as_string());
}

std::expected<folder_holders::HolderId, std::string> ha_holder(const Buffered& v) {
  folder_holders::HolderId out;
  if (v.kind() == Kind::object) {
    // Flags record presence because the values cannot: pid 0 and an empty start are both accepted.
    bool has_pid = false, has_start = false;
    for (const json::Member& m : v.members()) {
      if (m.key == "pid") {
        // Refused before the second value is read, so {"pid": 1, "pid": "x"} reports the duplicate
        // and not the type.
        if (has_pid) return std::unexpected(std::string("duplicate field `pid`"));
        auto pid = ha_pid(m.value);
        if (!pid) return std::unexpected(std::move(pid.error()));
        out.pid = *pid;
        has_pid = true;
      } else if (m.key == "start") {
        if (has_start) return std::unexpected(std::string("duplicate field `start`"));
        auto start = ha_start(m.value);
        if (!start) return std::unexpected(std::move(start.error()));
        out.start = std::move(*start);
        has_start = true;
      }
    }
    if (!has_pid) return std::unexpected(std::string("missing field `pid`"));
    if (!has_start) return std::unexpected(std::string("missing field `start`"));
    return out;
  }
  if (v.kind() == Kind::array) {
    // Length is settled before any element is read, which keeps the two indexings below in bounds;
    // ["x"] reports length 1, not a bad pid.
    const auto items = v.items();
    if (items.size() < 2)
      return std::unexpected(fmt::format("invalid length {}, expected struct HolderId with 2 elements", items.size()));
    if (items.size() > 2)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", items.size()));
    auto pid = ha_pid(items[0]);
    if (!pid) return std::unexpected(std::move(pid.error()));
    auto start = ha_start(items[1]);
    if (!start) return std::unexpected(std::move(start.error()));
    return folder_holders::HolderId{*pid, std::move(*start)};
  }
  return ha_type(v, "struct HolderId");
}

}  // namespace

gui::Arg<std::vector<folder_holders::HolderId>> holders_arg(std::string_view command, std::string_view key,
                                                            const gui::Args& args) {
  // Comes before the key look-up so that a bytes payload gets its own reason instead of "missing
  // required key".
  if (args.raw_body())
    return std::unexpected(gui::invalid_args(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                    key)));
  const gui::ArgValue* found = args.find(key);
  if (found == nullptr)
    return std::unexpected(gui::invalid_args(command, key,
                                             fmt::format("command {} missing required key {}", command, key)));
  if (found->value.kind() != Kind::array)
    return std::unexpected(gui::invalid_args(command, key, ha_type(found->value, "a sequence").error()));
  std::vector<folder_holders::HolderId> out;
  out.reserve(found->value.items().size());
  // One bad element discards those already read, so a caller never acts on part of a list. Order
  // and repeats are kept, and an empty array gives an empty list.
  for (const Buffered& item : found->value.items()) {
    auto holder = ha_holder(item);
    if (!holder) return std::unexpected(gui::invalid_args(command, key, holder.error()));
    out.push_back(std::move(*holder));
  }
  return out;
}

}  // namespace commands
