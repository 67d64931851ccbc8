// The flow side of a remote engine: which build a host needs (its platform,
// probed once and cached for the process), where that build lies in the
// application bundle, its upload and publish, the push during host
// provisioning, and the remote ensure sequence that a host's engine client
// runs before each connection attempt (RemoteEnsure).
//
// Everything here blocks its calling thread while its scripts run (60 s for
// the probe, 600 s for each script at most); call it from the client's
// supervisor or a blocking worker. probe_platform may be called from several
// threads at once: one probe runs at a time in the process and the others
// reuse its result. Host-side exclusion is the scripts' install and token
// locks. The engine token is only ever returned, never logged or put on a
// command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/engine_link/remote_corrald/scripts.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace remote_corrald {

// The host's `uname -sm` words (for example Linux and x86_64).
struct RemotePlatform {
  std::optional<std::string> os;
  std::optional<std::string> arch;
  friend bool operator==(const RemotePlatform&, const RemotePlatform&) = default;
};

// What the deploy reads of a host record (id, os, arch, remoteBaseRoot).
struct HostFacts {
  std::string id;
  std::optional<std::string> os;
  std::optional<std::string> arch;
  std::optional<std::string> remote_base_root;  // the <base> of the engine tree on the host
};

// Where the application's engine builds lie: the bundle's resource
// directory and the running executable (each none when unknown).
struct BundlePaths {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable;
};

// The cached platform of a host (stored only when both words were known).
std::optional<RemotePlatform> cached_platform(std::string_view host_id);
// The record's os and arch when both are set, else `cached`.
std::optional<RemotePlatform> platform_from_record(const HostFacts& host, std::optional<RemotePlatform> cached);
// The host's platform from the record or the cache, else from a probe over
// `transport` (logged as corrald.remote_platform); the transport's error.
std::expected<RemotePlatform, std::string> probe_platform(const transport::Transport& transport,
                                                          const HostFacts& host);

// The first regular file of <resources>/corrald/<target>/vantory-engine,
// <resources>/resources/corrald/<target>/vantory-engine and
// <exe dir>/../<target>/release/vantory-engine.
std::optional<std::filesystem::path> local_build_for(const BundlePaths& bundle, std::string_view target);

// The words that refuse a host of `os` and `arch` ("no engine for Linux
// riscv64 hosts in this build"; a word the host did not give reads "unknown").
std::string no_engine_words(const std::optional<std::string>& os, const std::optional<std::string>& arch);

// Those words for a host whose engine this build lacks: a platform the
// engine is not built for (host::engine_target_triple), either word unknown,
// or no build of its target in the bundle; none when the bundle has it.
std::optional<std::string> missing_engine(const BundlePaths& bundle, const std::optional<std::string>& os,
                                          const std::optional<std::string>& arch);

struct Published {
  PublishOutcome outcome = PublishOutcome::Published;
  std::uint64_t bytes = 0;  // bytes uploaded
};
// Uploads `local_build` to a fresh stage on the host and promotes it, in one
// ssh session (upload_publish_script). Reasons: "pushFailed" (file
// unreadable, upload cut short or failed, script not run),
// the script's own, "publishFailed", "publishUnconfirmed".
std::expected<Published, std::string> publish_build(const transport::Transport& transport, std::string_view base,
                                                    const std::filesystem::path& local_build,
                                                    std::string_view build_id, std::uint64_t build_number,
                                                    bool publish_on_equal);

// The push of host provisioning: publishes the bundle's build for `target`
// (publish on equal) unless the host's build number is higher; logs
// corrald.remote_push. Reasons: "noBinary" when the bundle has no build for
// `target`, "buildIdUnavailable" and those of publish_build.
std::expected<void, std::string> push_for_provision(const BundlePaths& bundle, const transport::Transport& transport,
                                                    std::string_view base, std::string_view target,
                                                    std::string_view host_id);
// The same with the application's build number given.
std::expected<void, std::string> push_for_provision(const BundlePaths& bundle, const transport::Transport& transport,
                                                    std::string_view base, std::string_view target,
                                                    std::string_view host_id, std::uint64_t build_number);

// A host's engine, up and answering on its socket.
struct RemoteEnsured {
  std::string token;                // for the link's bearer header only
  std::string outcome;              // "ready", or "pushed" when this attempt published a build
  std::uint64_t bytes = 0;          // bytes uploaded (0 without an upload)
  std::optional<std::string> kept;  // "boxNewer": the host runs the build it had
  std::string socket_path;          // the engine's socket on the host
};
struct RemoteEnsureFailure {
  std::string reason;  // a reason word (or the transport message), as logged through marker_token
  std::string error;   // the underlying error text, when there is one
};

// The remote ensure sequence of one host: SSH transport and base root
// required, platform, build target, local build and its id, then the install
// script; on needPush one publish and one more install run. Each run logs
// one corrald.remote_ensure line. Not thread-safe per object; one object per
// host client.
class RemoteEnsure {
 public:
  RemoteEnsure(transport::Transport transport, HostFacts host, BundlePaths bundle);
  // With the application's build number given (the engine's build stamp by default).
  RemoteEnsure(transport::Transport transport, HostFacts host, BundlePaths bundle, std::uint64_t build_number);

  std::expected<RemoteEnsured, RemoteEnsureFailure> run();

  const HostFacts& host() const { return host_; }

 private:
  std::expected<RemoteEnsured, RemoteEnsureFailure> attempt();

  transport::Transport transport_;  // the host's SSH transport
  HostFacts host_;                  // snapshot of the host record
  BundlePaths bundle_;              // where the local builds lie
  std::uint64_t build_number_;      // the application's engine build number
};

}  // namespace remote_corrald
