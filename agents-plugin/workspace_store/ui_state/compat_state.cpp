/*
 * Reduces an optional read-only reason and a version number to one of three states, written as a
 * JSON object whose "state" value tells which other keys follow.
 */
#include "agents-plugin/workspace_store/ui_state/compat_state.hpp"

#include <type_traits>

#include "agents-plugin/base/valid_text/valid_text.hpp"

namespace ui_state {

CompatState CompatState::from_facts(const std::optional<std::string>& read_only_reason, std::uint32_t newer_version) {
  // Tested first, so a reason, even an empty one, hides any newer_version.
  if (read_only_reason) return CompatState{ReadOnly{valid_text(*read_only_reason)}};
  // Zero means no newer schema; any other number is reported without being compared with
  // kReadableWorkspaceSchema.
  if (newer_version != 0) return CompatState{NewerSchema{newer_version, kReadableWorkspaceSchema}};
  return CompatState{Ok{}};
}

std::string CompatState::to_json() const {
  std::string out;
  json::StringSink sink(out);
  TextWriter w(sink);
  w.begin_object();
  w.key("state");
  std::visit(
      [&w](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Ok>) {
          w.string("ok");
        } else if constexpr (std::is_same_v<S, NewerSchema>) {
          w.string("newerSchema");
          w.key("found");
          w.u64(s.found);
          w.key("readable");
          w.u64(s.readable);
        } else {
          // Any further alternative would land here too, and compile only if it has a reason
          // member.
          w.string("readOnly");
          w.key("reason");
          write_text(w, s.reason);
        }
      },
      state);
  w.end_object();
  return out;
}

}  // namespace ui_state
