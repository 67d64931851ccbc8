/*
 * Holds the permission-mode ids of three harnesses and decides which stored mode each one keeps
 * across a restart. for_kind picks the harness, and callers then work through the Harness
 * interface. The accessors each build one constant object on first use and return that same object
 * afterwards, so the references stay valid while the program runs.
 */
#include "agents-plugin/harness/modes.hpp"

#include <algorithm>
#include <array>

namespace harness {

namespace {

constexpr std::array<std::string_view, 4> kClaudeModes{"auto", "default", "acceptEdits", "bypassPermissions"};
constexpr std::array<std::string_view, 4> kCodexModes{"ask", "autoReview", "fullAccess", "autonomous"};
constexpr std::array<std::string_view, 4> kMuseModes{"readOnly", "askMe", "auto", "unrestricted"};

class ClaudeModes final : public Harness {
 public:
  std::span<const std::string_view> permission_modes() const override { return kClaudeModes; }
  std::string permission_surviving_restart(std::string_view mode) const override {
    // "plan" is kept although it is not a row; the launch flag mode and
    // unknown texts come back as "auto".
    if (mode == "auto" || mode == "default" || mode == "acceptEdits" || mode == "plan") return std::string(mode);
    return "auto";
  }
};

class CodexModes final : public Harness {
 public:
  std::span<const std::string_view> permission_modes() const override { return kCodexModes; }
  // The one row not named in the test, "ask", is also the fallback, so each Codex row comes back
  // unchanged, while "plan" or an empty text becomes "ask".
  std::string permission_surviving_restart(std::string_view mode) const override {
    if (mode == "autoReview" || mode == "fullAccess" || mode == "autonomous") return std::string(mode);
    return "ask";
  }
};

class MuseModes final : public Harness {
 public:
  std::span<const std::string_view> permission_modes() const override { return kMuseModes; }
  // Searches the row table itself, so an id added to kMuseModes is kept without a change here; the
  // Claude and Codex versions name their ids one by one.
  std::string permission_surviving_restart(std::string_view mode) const override {
    if (std::find(kMuseModes.begin(), kMuseModes.end(), mode) != kMuseModes.end()) return std::string(mode);
    return "askMe";
  }
};

}  // namespace

const Harness& claude() {
  static const ClaudeModes h;
  return h;
}
const Harness& codex() {
  static const CodexModes h;
  return h;
}
const Harness& muse() {
  static const MuseModes h;
  return h;
}

const Harness& for_kind(workspace::AgentKind kind) {
  switch (kind) {
    case workspace::AgentKind::codex:
      return codex();
    case workspace::AgentKind::muse:
      return muse();
    case workspace::AgentKind::claude:
    case workspace::AgentKind::unknown:
      break;
  }
  return claude();
}

// Being listed differs from surviving a restart: Claude keeps "plan", yet this returns false for
// it.
bool is_listed_mode(const Harness& harness, std::string_view mode) {
  const auto modes = harness.permission_modes();
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

}  // namespace harness
