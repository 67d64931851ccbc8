// The provider settings files of a remote host, read through one shell
// script for many paths at once (prefetch) and answered from a cache.
//
// Each file is measured and sent from a private copy made on the host, so a
// file that changes while the script runs is answered as one consistent
// state and never shifts the answers of the files after it. Files above
// 16 MiB are never sent.
//
// The host runner is called without any lock held; the cache mutex is a leaf
// lock, held only to copy an entry out or to insert a prefetch's entries.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace remote_settings {

// Largest file a prefetch transfers.
inline constexpr std::uint64_t kMaxRemoteFile = 16ull * 1024 * 1024;

// One path's entry in the cache.
struct CachedFile {
  enum class Kind : std::uint8_t {
    Missing,      // the path does not exist on the host
    Unavailable,  // too large, not a readable regular file, or its answer was unusable
    Content,      // `bytes` holds the file
  };
  Kind kind = Kind::Unavailable;
  std::string bytes;

  static CachedFile missing() { return {Kind::Missing, {}}; }
  static CachedFile unavailable() { return {Kind::Unavailable, {}}; }
  static CachedFile content(std::string b) { return {Kind::Content, std::move(b)}; }
  bool operator==(const CachedFile&) const = default;
};

// Runs a shell script on the host and answers its standard output, or an
// error text (connection, time-out, a failed exit). Called from the thread
// that prefetches; must be safe to call from any thread.
using HostRunner = std::function<std::expected<std::string, std::string>(std::string_view script)>;

// `text` in POSIX single quotes, each single quote inside written as '\''.
// Every byte is kept as it is: the shell sees exactly `text`.
std::string shell_quote(std::string_view text);

class RemoteStore {
 public:
  // `home` is the remote user's home folder (an absolute path).
  RemoteStore(std::string home, HostRunner runner);
  RemoteStore(const RemoteStore&) = delete;
  RemoteStore& operator=(const RemoteStore&) = delete;

  const std::string& home() const { return home_; }

  // Fetches every path in one run of the host runner and replaces their
  // cache entries. A runner error is answered unchanged and leaves the cache
  // as it was; an answer that is cut short or malformed is no error: the
  // path it concerns and every later one are cached as unavailable.
  std::expected<void, std::string> prefetch(const std::vector<std::string>& paths);
  std::expected<void, std::string> refresh(const std::vector<std::string>& paths) { return prefetch(paths); }

  // The cached entry; a path never fetched is unavailable. Paths compare
  // component by component ("a//b" is "a/b").
  CachedFile read(std::string_view path) const;

 private:
  std::string home_;   // the remote home folder
  HostRunner runner_;  // runs the prefetch script on the host
  mutable std::mutex mutex_;  // guards cache_; a leaf lock
  std::map<std::string, CachedFile, std::less<>> cache_;  // by path key
};

}  // namespace remote_settings
