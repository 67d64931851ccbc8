// Whether a cleanup footprint covers a path (a process's directory, an
// agent's folder), and whether two footprints concern the same things, so
// that two cleanups never run side by side.
//
// Contract: pure tests over the caller's values; they read the file system
// only for canonical forms (kit::canonical), cheapest test first, and hold
// no lock. A scan that tests many paths against one footprint takes a
// `FootprintCover`, which computes each canonical form of the footprint once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/removal/cleanup/footprint.hpp"

namespace cleanup {

// The path lies within one of the roots (kit::path_within), or its first
// name below a siblings folder starts with that entry's prefix (literally,
// else on the canonical forms of both).
bool footprint_covers(const Footprint& footprint, std::string_view path);

// Same host (exact text), and the same project or a root of one within a
// root of the other. Symmetric; different hosts never overlap.
bool footprints_overlap(const Footprint& a, const Footprint& b);

// `footprint_covers` for many paths against one footprint: the canonical
// form of each root and siblings folder is taken when first needed and kept.
// The footprint must outlive the cover; not safe to share between threads.
class FootprintCover {
 public:
  explicit FootprintCover(const Footprint& footprint);

  // What covers a path: nothing, one of the roots, or a scratch sibling of
  // one (a leftover ".trash-" or ".building-" copy beside it).
  enum class By : std::uint8_t { none, root, sibling };

  bool covers(std::string_view path) { return by(path) != By::none; }
  By by(std::string_view path);

 private:
  // A canonical form: not looked up yet, or looked up (and maybe none).
  struct Memo {
    bool looked_up = false;
    std::optional<std::string> form;
  };
  const std::optional<std::string>& canonical_of(Memo& memo, std::string_view path);

  const Footprint* footprint_;  // not owned
  std::vector<Memo> roots_;     // one per root
  std::vector<Memo> dirs_;      // one per siblings entry
};

}  // namespace cleanup
