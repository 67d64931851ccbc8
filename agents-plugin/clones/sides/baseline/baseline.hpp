// The bounded baseline of an agent's clone: the file fingerprints that are
// kept, in the workspace file and in every form sent to the interface. Paths
// inside build and cache directories are dropped and at most 2000 are kept,
// so a record stays small however many files its clone holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/clones/paths/build_dirs/build_dirs.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// Fingerprint per relative file path, ordered by the path's bytes, each path
// once. A sorted vector: a baseline is read and written in path order, so
// filling it in that order appends, and walking it touches one block.
class Fingerprints {
 public:
  using value_type = std::pair<std::string, std::uint64_t>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;  // keys stay read-only, so the order holds

  Fingerprints() = default;

  // The fingerprint of `path`, a new entry of 0 when there is none.
  // Cheapest when `path` comes after every path held: then it is appended.
  std::uint64_t& operator[](std::string_view path) {
    bounded_ = false;
    if (entries_.empty() || std::string_view(entries_.back().first) < path)
      return entries_.emplace_back(std::string(path), 0).second;
    auto it = lower_bound(path);
    if (it == entries_.end() || it->first != path) it = entries_.emplace(it, std::string(path), 0);
    return it->second;
  }

  // Sets the fingerprint of `path`; a path already held takes the new value.
  void assign(std::string_view path, std::uint64_t fingerprint) { (*this)[path] = fingerprint; }

  // Keeps, in order, the entries for which `keep(path, fingerprint)` is true;
  // `keep` sees every entry once, in ascending order.
  // Removing entries keeps a bounded baseline bounded.
  template <class Keep>
  void retain(Keep&& keep) {
    auto out = entries_.begin();
    for (auto& e : entries_)
      if (keep(std::as_const(e.first), e.second)) {
        if (&*out != &e) *out = std::move(e);
        ++out;
      }
    entries_.erase(out, entries_.end());
  }

  const_iterator find(std::string_view path) const {
    const auto it = lower_bound(path);
    return it != entries_.end() && it->first == path ? it : entries_.end();
  }
  bool contains(std::string_view path) const { return find(path) != entries_.end(); }

  const_iterator erase(const_iterator it) { return entries_.erase(it); }
  const_iterator erase(const_iterator first, const_iterator last) { return entries_.erase(first, last); }
  void clear() { entries_.clear(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Whether every entry is known to be one the bound keeps (outside build
  // directories, at most 2000), so walking the bounded entries need not test
  // the paths again. Set by whoever bounded the entries; forgotten at the
  // next insertion.
  bool bounded() const { return bounded_; }
  void mark_bounded() { bounded_ = true; }

  friend bool operator==(const Fingerprints& a, const Fingerprints& b) { return a.entries_ == b.entries_; }

 private:
  std::vector<value_type>::iterator lower_bound(std::string_view path) {
    return std::lower_bound(entries_.begin(), entries_.end(), path,
                            [](const value_type& e, std::string_view p) { return std::string_view(e.first) < p; });
  }
  const_iterator lower_bound(std::string_view path) const {
    return std::lower_bound(entries_.begin(), entries_.end(), path,
                            [](const value_type& e, std::string_view p) { return std::string_view(e.first) < p; });
  }

  std::vector<value_type> entries_;
  bool bounded_ = true;  // no entries
};

inline constexpr std::size_t kMaxBaselineEntries = 2000;

// Calls `f(path, fingerprint)` for the entries the bound keeps: in ascending
// byte order of the path, those outside build directories, the first 2000.
template <class F>
void for_each_bounded(const Fingerprints& map, F&& f) {
  if (map.bounded()) {
    for (const auto& [path, fingerprint] : map) f(path, fingerprint);
    return;
  }
  std::size_t kept = 0;
  for (const auto& [path, fingerprint] : map) {
    if (kept == kMaxBaselineEntries) return;
    if (!outside_build_dirs(path)) continue;
    f(path, fingerprint);
    ++kept;
  }
}

// The entries of `map` that the bound keeps.
Fingerprints bounded_baseline(const Fingerprints& map);

// Removes from `map` the entries that the bound does not keep.
void bound_in_place(Fingerprints& map);

}  // namespace agents::clone
