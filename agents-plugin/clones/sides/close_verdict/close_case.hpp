// The verdict on what closing an agent's clone would lose, as the check of a
// clone on this computer (close_verdict.hpp) and the probe of a remote clone
// give it.
#pragma once

#include <string>
#include <variant>

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// The verdict on a clone, as the local check and the remote probe give it.
struct CloseCase {
  // HEAD is contained in the base branch (on origin when there is one), or
  // the branch has an open pull request.
  struct Landed {
    friend bool operator==(const Landed&, const Landed&) = default;
  };
  // Clean and pushed, neither merged nor proposed.
  struct PushedNoPr {
    std::string branch;  // empty when the branch could not be named
    friend bool operator==(const PushedNoPr&, const PushedNoPr&) = default;
  };
  // Something exists only in this clone, or the push state is not known.
  struct OnlyLocal {
    bool has_remote = false;
    bool dirty = false;
    bool ahead = false;
    friend bool operator==(const OnlyLocal&, const OnlyLocal&) = default;
  };
  // The clone is identical to the project folder.
  struct NoWork {
    friend bool operator==(const NoWork&, const NoWork&) = default;
  };
  std::variant<Landed, PushedNoPr, OnlyLocal, NoWork> outcome;
  friend bool operator==(const CloseCase&, const CloseCase&) = default;
};

}  // namespace agents::clone
