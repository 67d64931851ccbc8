/*
 * Writes the engine link's status as one JSON object, choosing the members by the alternative that
 * the variant holds.
 */
#include "agents-plugin/engine_link/corrald_client/state/status.hpp"

#include "agents-plugin/base/valid_text/valid_text.hpp"
#include "json/writer.hpp"

namespace corrald_client {

void CorraldStatus::to_json(std::string& out) const {
  // The sink writes into the caller's string, so text already there stays in front of the object.
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("kind");
  std::visit(
      [&w](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Idle>) {
          w.string("idle");
        } else if constexpr (std::is_same_v<S, Connecting>) {
          w.string("connecting");
        } else if constexpr (std::is_same_v<S, Ready>) {
          w.string("ready");
          w.key("daemonVersion");
          // Text that comes from outside goes through `write_text`, which replaces invalid UTF-8;
          // the fixed kind words need no such step.
          ui_state::write_text(w, s.daemon_version);
        } else if constexpr (std::is_same_v<S, VersionSkew>) {
          w.string("versionSkew");
          w.key("daemonProtocol");
          w.u64(s.daemon_protocol);
          w.key("appProtocol");
          w.u64(s.app_protocol);
        } else if constexpr (std::is_same_v<S, StaleBinary>) {
          w.string("staleBinary");
          w.key("daemonBuild");
          ui_state::write_text(w, s.daemon_build);
          w.key("appBuild");
          ui_state::write_text(w, s.app_build);
          w.key("autoSwap");
          w.boolean(s.auto_swap);
        } else {
          // A new alternative without its own branch fails to compile here and is not written as
          // "unavailable".
          static_assert(std::is_same_v<S, Unavailable>);
          w.string("unavailable");
          w.key("reason");
          ui_state::write_text(w, s.reason);
        }
      },
      state);
  w.end_object();
}

}  // namespace corrald_client
