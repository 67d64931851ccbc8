#include "agents-plugin/gui/args.hpp"

#include <fmt/format.h>

#include "json/reader.hpp"

namespace gui {

Args::Args(const api::Invocation& invocation) : command_(invocation.command) {
  const std::string* text = invocation.json();
  if (!text) {
    raw_ = true;
    return;
  }
  json::Reader r(*text, arena_);
  if (!r.consume('{')) return;
  std::vector<std::pair<std::string_view, ArgValue>> members;
  if (!r.consume('}')) {
    for (;;) {
      auto key = r.read_string();
      if (!key || !r.consume(':')) return;
      r.skip_ws();
      const std::size_t start = r.offset();
      auto value = r.read_value(1);
      if (!value) return;
      members.emplace_back(*key, ArgValue{*value, std::string_view(*text).substr(start, r.offset() - start)});
      if (r.consume(',')) continue;
      if (r.consume('}')) break;
      return;
    }
  }
  r.skip_ws();
  if (!r.at_end()) return;
  members_ = std::move(members);
}

const ArgValue* Args::find(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace gui
