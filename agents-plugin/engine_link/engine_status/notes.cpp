#include "agents-plugin/engine_link/engine_status/notes.hpp"

#include <mutex>
#include <utility>
#include <variant>

#include "json/writer.hpp"

namespace engine_status {

namespace {

std::mutex g_note_mutex;               // guards g_note only
// the latest start's note; never destroyed, as the supervisor thread may write it while the program exits
std::optional<KeeperNote>& g_note = *new std::optional<KeeperNote>;

// The first `n` Unicode scalars of UTF-8 text (a broken sequence counts as one byte).
std::string notes_first_scalars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

std::string_view keeper_word(KeeperKind kind) {
  switch (kind) {
    case KeeperKind::launchd:
      return "launchd";
    case KeeperKind::tmux:
      return "tmux";
    case KeeperKind::app:
      return "app";
    case KeeperKind::task:
      return "task";
    case KeeperKind::unsupported:
      return "unsupported";
  }
  return "unsupported";
}

std::string_view state_word(EngineState state) {
  switch (state) {
    case EngineState::running:
      return "running";
    case EngineState::starting:
      return "starting";
    case EngineState::down:
      return "down";
  }
  return "down";
}

void note_start(KeeperKind keeper, std::optional<std::string> fallback_reason, std::optional<std::string> mode) {
  KeeperNote next{std::move(fallback_reason), std::move(mode), keeper};
  std::lock_guard lock(g_note_mutex);
  g_note = std::move(next);
}

void reset_note_for_tests() {
  std::lock_guard lock(g_note_mutex);
  g_note.reset();
}

KeeperNote keeper_note(bool port_known, std::uint16_t port, KeeperLookup& lookup) {
  {
    std::lock_guard lock(g_note_mutex);
    if (g_note) return *g_note;
  }
  KeeperNote derived;
  derived.keeper = KeeperKind::tmux;
  if (lookup.tmux_mode() || !port_known) return derived;
  std::string_view slot;
  if (port == 3044) {
    slot = "a";
  } else if (port == 3045) {
    slot = "b";
  } else {
    return derived;
  }
  const std::string label = "com.vantory.engine." + lookup.family() + "." + std::string(slot);
  if (lookup.launchd_knows(label)) derived.keeper = KeeperKind::launchd;
  return derived;
}

EngineStatusView engine_status(const corrald_client::CorraldStatus& status, const KeeperNote& note,
                               const std::optional<json::Value>& health) {
  using S = corrald_client::CorraldStatus;
  EngineStatusView view;
  if (health) {
    view.state = EngineState::running;
    if (health->is_object()) {
      const json::Object& doc = health->as_object();
      if (const json::Value* b = doc.if_contains("buildNumber")) {
        if (b->is_uint64() && b->as_uint64() > 0) {
          view.build = b->as_uint64();
        } else if (b->is_int64() && b->as_int64() > 0) {
          view.build = static_cast<std::uint64_t>(b->as_int64());
        }
      }
      if (const json::Value* id = doc.if_contains("engineId"); id && id->is_string() && !id->as_string().empty()) {
        view.engine_id_short = notes_first_scalars(id->as_string(), 8);
      }
    }
  } else {
    const bool early = std::holds_alternative<S::Idle>(status.state) || std::holds_alternative<S::Connecting>(status.state);
    view.state = early ? EngineState::starting : EngineState::down;
  }
  view.keeper = note.keeper;
  switch (note.keeper) {
    case KeeperKind::tmux:
    case KeeperKind::app:
      view.fallback_reason = note.fallback_reason;
      break;
    case KeeperKind::task:
      view.keeper_mode = note.mode;
      break;
    case KeeperKind::launchd:
    case KeeperKind::unsupported:
      break;
  }
  return view;
}

std::string EngineStatusView::to_json() const {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("state");
  w.string(state_word(state));
  w.key("keeper");
  w.string(keeper_word(keeper));
  if (fallback_reason) {
    w.key("fallbackReason");
    w.string(*fallback_reason);
  }
  if (keeper_mode) {
    w.key("keeperMode");
    w.string(*keeper_mode);
  }
  if (build) {
    w.key("build");
    w.u64(*build);
  }
  if (engine_id_short) {
    w.key("engineIdShort");
    w.string(*engine_id_short);
  }
  w.end_object();
  return out;
}

}  // namespace engine_status
