/*
 * Checks takeover_deferral against a table that pairs each tmux window read with the deferral it
 * must give. A failed read must give an error, an idle window none, and the remaining states a
 * reason.
 */
#include "agents-plugin/agents/launch/session_takeover/takeover.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace gui {
namespace {

TEST(TakeoverDeferral, FromTheWindowState) {
  using K = TakeoverDeferral::Kind;
  using W = tmux::WindowClaudeState;
  struct Case {
    tmux::WindowStateRead window;
    std::optional<TakeoverDeferral> want;
  };
  // An empty optional means that no deferral is expected.
  const std::optional<TakeoverDeferral> idle;
  // The flag matters only for "" and "done", where it turns idle into "background"; "attention"
  // and "busy" must give the same result with it set or clear.
  const Case cases[] = {
      {std::unexpected(std::string("invoke tmux show-options -w: No such file or directory")),
       TakeoverDeferral{K::error, "stateUnreadable"}},
      // tmux ran but failed: empty state, clear flag, so the terminal is idle.
      {W{"", false}, idle},
      {W{"done", false}, idle},
      {W{"", true}, TakeoverDeferral{K::reason, "background"}},
      {W{"done", true}, TakeoverDeferral{K::reason, "background"}},
      {W{"attention", false}, TakeoverDeferral{K::reason, "attention"}},
      {W{"attention", true}, TakeoverDeferral{K::reason, "attention"}},
      {W{"busy", false}, TakeoverDeferral{K::reason, "busy"}},
      {W{"busy", true}, TakeoverDeferral{K::reason, "busy"}},
      // Byte for byte: any other text counts as busy.
      {W{"Busy", false}, TakeoverDeferral{K::reason, "busy"}},
      {W{"Done", false}, TakeoverDeferral{K::reason, "busy"}},
      {W{"done ", false}, TakeoverDeferral{K::reason, "busy"}},
      {W{"Attention", false}, TakeoverDeferral{K::reason, "busy"}},
      {W{" ", false}, TakeoverDeferral{K::reason, "busy"}},
  };
  for (const Case& c : cases) {
    const auto got = takeover_deferral(c.window);
    // The message identifies the row by its state text, or by the read error when there is no
    // state.
    EXPECT_EQ(got, c.want) << (c.window ? c.window->state : c.window.error());
  }
}

}  // namespace
}  // namespace gui
