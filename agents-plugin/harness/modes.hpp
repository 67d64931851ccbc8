// The permission modes each harness offers (ids in row order) and the mode an
// agent's stored mode becomes when the application reads its workspace back
// after a restart, behind one small interface per harness.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "agents-plugin/workspace/records.hpp"

namespace harness {

class Harness {
 public:
  virtual ~Harness() = default;
  // The ids of the harness's permission-mode rows, in row order.
  virtual std::span<const std::string_view> permission_modes() const = 0;
  // What a stored mode is recorded as across a restart.
  virtual std::string permission_surviving_restart(std::string_view mode) const = 0;
};

// The built-in harnesses: Claude ("auto", "default", "acceptEdits",
// "bypassPermissions"), Codex ("ask", "autoReview", "fullAccess",
// "autonomous") and Muse ("readOnly", "askMe", "auto", "unrestricted").
const Harness& claude();
const Harness& codex();
const Harness& muse();

// The harness of an agent kind; unknown kinds use Claude's.
const Harness& for_kind(workspace::AgentKind kind);

// Whether `mode` is one of the harness's row ids.
bool is_listed_mode(const Harness& harness, std::string_view mode);

}  // namespace harness
