// The interface's asset: scheme: local files the application allowed one by
// one (agents' videos), loaded by the interface's pages as
// "asset://localhost/" followed by the percent-encoded absolute path. Only
// the interface's web context has the scheme; every path not allowed, and
// every other host, is answered 404.
//
// Threads: allow and allows from any thread; the scheme's requests arrive on
// the main thread.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace platform {

// The exact paths allowed, for the life of the application.
class AssetScope {
 public:
  void allow(std::string path);
  bool allows(std::string_view path) const;

 private:
  mutable std::mutex mutex_;  // guards paths_; a leaf lock
  std::set<std::string, std::less<>> paths_;
};

// The file an asset: URL names: its host must be "localhost" and its path,
// percent-decoded, an absolute path ("/%2Fa%2Fb.mp4" and "/a/b.mp4" both
// name /a/b.mp4). None for another host, a bad escape or a NUL byte.
std::optional<std::string> asset_file_path(std::string_view host, std::string_view encoded_path);

// The content type of a video file by its extension (ASCII case ignored);
// "application/octet-stream" for any other.
std::string_view asset_content_type(std::string_view path);

// Registers "asset" on `web` (as secure, so the interface's own secure pages
// may load it), answering from `scope`, which must outlive the context. Main
// thread, before the first web view.
void register_asset_scheme(WebKitWebContext* web, const AssetScope& scope);

}  // namespace platform
