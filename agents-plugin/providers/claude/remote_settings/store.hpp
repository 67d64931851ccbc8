// The Claude Code settings files of a remote host as a settings store: read
// through one shell script for many paths at once (prefetch) and answered
// from a cache; written by one script per file that takes the file's lock on
// the host, checks that the file still holds what was fetched, and replaces
// it.
//
// Each file is measured and sent from a private copy made on the host, so a
// file that changes while the script runs is answered as one consistent
// state and never shifts the answers of the files after it. Files above
// 16 MiB are never sent.
//
// A store lives for one command: connect, prefetch the paths, read and
// write, drop it. The host runner is called without any lock held; the cache
// mutex is a leaf lock, held only to copy an entry out or to insert entries.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/providers/claude/claude_config/store.hpp"
#include "agents-plugin/providers/claude/remote_settings/ssh.hpp"

namespace remote_settings {

// Largest file a prefetch transfers.
inline constexpr std::uint64_t kMaxRemoteFile = 16ull * 1024 * 1024;

using claude_config::FileRead;

// `text` in POSIX single quotes, each single quote inside written as '\''.
// Every byte is kept as it is: the shell sees exactly `text`.
std::string shell_quote(std::string_view text);

// A here-document delimiter for `content`: `base` ("VY_SETTINGS_OLD",
// "VY_SETTINGS_NEW") with "_" appended until it occurs nowhere in the
// content.
std::string heredoc_delimiter(std::string_view base, std::string_view content);

class RemoteStore final : public claude_config::SettingsStore {
 public:
  // `home` is the remote user's home folder (an absolute path).
  RemoteStore(std::string home, HostRunner runner);
  RemoteStore(const RemoteStore&) = delete;
  RemoteStore& operator=(const RemoteStore&) = delete;
  // Out of line: inlined into a caller's std::expected<std::unique_ptr<RemoteStore>, ...>,
  // the member destructors made g++ 12 at -O2 report -Warray-bounds and
  // -Wfree-nonheap-object on the expected (a false positive).
  ~RemoteStore() override;

  // A store for the host: its home folder asked with "printf '%s' "$HOME""
  // through a runner of run_over_ssh (kScriptBudget each script). Errors:
  // the runner's, "remoteHomeUnknown" when the trimmed answer is empty or not
  // an absolute path.
  static std::expected<std::unique_ptr<RemoteStore>, std::string> connect(const SshHost& host);
  // The same for the host's connection facts (its alias and control path).
  static std::expected<std::unique_ptr<RemoteStore>, std::string> connect(const transport::HostConn& host);
  // The same through any runner.
  static std::expected<std::unique_ptr<RemoteStore>, std::string> connect_through(HostRunner runner);

  const std::string& home() const { return home_; }

  // Fetches every path in one run of the host runner and replaces their
  // cache entries. A runner error is answered unchanged and leaves the cache
  // as it was; an answer that is cut short or malformed is no error: the
  // path it concerns and every later one are cached as unreadable.
  std::expected<void, std::string> prefetch(const std::vector<std::string>& paths);

  // The cached entry; a path never fetched is unreadable. Paths compare
  // component by component ("a//b" is "a/b").
  FileRead read(std::string_view path) const override;
  // The write script: refused with "configUnreadable:<path>" when the path
  // has no usable cached read; on the host "remoteSettingsBusy" (another
  // writer held the lock for 2 s), "remoteSettingsChanged" (the file no
  // longer holds what was fetched), "configWriteFailed:remote" (no report of
  // success), or the runner's error. A written text becomes the path's
  // cached content; a failure leaves the cache as it was.
  std::expected<void, std::string> write(std::string_view path, std::string_view text) override;
  // Succeeds at once with a guard that holds nothing: the write script locks
  // on the host.
  std::expected<claude_config::SettingsLock, std::string> lock(std::string_view path) override;
  // prefetch.
  std::expected<void, std::string> refresh(const std::vector<std::string>& paths) override { return prefetch(paths); }
  // POSIX: each segment after one "/" (none added after a trailing "/").
  std::string join(std::string_view base, const std::vector<std::string>& segments) const override;

 private:
  std::string home_;   // the remote home folder
  HostRunner runner_;  // runs the scripts on the host
  mutable std::mutex mutex_;  // guards cache_; a leaf lock
  std::map<std::string, FileRead, std::less<>> cache_;  // by path key
};

}  // namespace remote_settings
