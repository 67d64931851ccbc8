// Instance declarations and the peer check. Each running instance keeps one
// locked declaration <data dir>/runtime/instances/<instance id>.json for its
// whole life; before work that could harm another instance's agents, the peer
// check lists the other builds running here (`ps -axo pid=,command=`) and
// requires a live declaration for each, so that a build that does not take
// part in the ownership protocol stops the work ("peerNotCoordinating").
//
// Everything here blocks (files, a `ps` run of up to two seconds): plain
// threads or blocking-pool workers only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/dirs.hpp"
#include "kit/io_error.hpp"

namespace agent_ownership {

struct State;

// The process names of the other flavours' application executables.
inline const std::vector<std::string>& default_peer_names() {
  static const std::vector<std::string> names{"vantory-nightly"};
  return names;
}

// A failed declaration step: its context ("create declaration", ...) and the
// system's error when one caused it.
struct DeclareError {
  std::string context;
  std::optional<kit::IoError> io;
  std::string describe() const;
};

// The `kind=` text of "agent.coordination declare_failed": the display text
// of the I/O error's kind when the failure carries one, else "unknown".
std::string declare_failure_kind(const DeclareError& error);

// The declaration's content, one compact JSON object in this key order.
struct DeclarationBody {
  std::string instance_id;  // "instanceId"
  std::string flavor;       // "flavor"
  std::string build;        // "build"
  std::uint32_t pid = 0;    // "pid"
  friend bool operator==(const DeclarationBody&, const DeclarationBody&) = default;
};

std::string encode_declaration(const DeclarationBody& body);
// All four keys required, unknown keys ignored, a repeated key refused
// ("duplicate field `<key>`"), only white space after the object.
std::expected<DeclarationBody, std::string> parse_declaration(std::string_view text);

// This instance's own declaration: the file stays locked while the object
// lives; dropping it unlocks and removes the file (failures ignored).
class Declaration {
 public:
  Declaration(std::filesystem::path path, std::string instance_id, int fd)
      : path_(std::move(path)), instance_id_(std::move(instance_id)), fd_(fd) {}
  Declaration(Declaration&& other) noexcept;
  Declaration& operator=(Declaration&& other) noexcept;
  Declaration(const Declaration&) = delete;
  Declaration& operator=(const Declaration&) = delete;
  ~Declaration();

  const std::filesystem::path& path() const { return path_; }
  const std::string& instance_id() const { return instance_id_; }

 private:
  void drop() noexcept;

  std::filesystem::path path_;
  std::string instance_id_;
  int fd_ = -1;  // owned; holds the lock; -1 once moved from
};

// What a declaration says of this build.
struct DeclareOptions {
  std::string flavor{kit::kBuildFlavor};
  std::string build{vantory_names::kVersion};
  std::optional<std::uint32_t> pid;  // none: this process
};

// The instances directory, or why there is none.
using InstancesDir = std::expected<std::filesystem::path, DeclareError>;

// Creates the directory and a new declaration in it. The name <id>.json
// appears only once the file is locked, written and synced.
std::expected<Declaration, DeclareError> declare_in(const InstancesDir& dir, const DeclareOptions& options = {});

// The start-up's declaring: declares in the instances directory of `app` and
// stores the declaration in `state` (dropping an earlier one), logging
// "agent.coordination declared flavor=<flavor>", or logs
// "agent.coordination declare_failed kind=<kind>" and stores nothing.
// Answers whether it declared.
bool declare_instance(State& state, const kit::AppHandle& app, const DeclareOptions& options = {});
// The same in the directory given.
bool declare_into(State& state, const InstancesDir& dir, const DeclareOptions& options = {});

// A declaration found live by the peer check; `pid` when it could be read.
struct LiveDeclaration {
  std::optional<std::uint32_t> pid;
};

struct PeerScanOptions {
  std::string ps_program = "ps";  // looked up in PATH unless it holds a slash
  std::chrono::milliseconds ps_timeout{2'000};
  std::vector<std::string> peer_names = default_peer_names();
  std::optional<std::uint32_t> own_pid;  // none: this process
};

// The pids of the `ps -axo pid=,command=` lines that name a peer build, in
// order, leaving out `own_pid`.
std::vector<std::uint32_t> peer_pids(std::string_view ps_output, std::uint32_t own_pid,
                                     const std::vector<std::string>& names);

// The peer check over `dir`, skipping `own` (this instance's declaration):
// none, or "peerScanFailed", "declarationsUnreadable", "peerNotCoordinating".
// Removes the declarations of instances that are gone when it walks.
std::optional<std::string> scan_peers(const InstancesDir& dir, const std::optional<std::filesystem::path>& own,
                                      const PeerScanOptions& options = {});

// The peer check of this instance (the instances directory of `app`, its own
// declaration in `state`).
std::optional<std::string> peer_instance_scan(State& state, const kit::AppHandle& app,
                                              const PeerScanOptions& options = {});

// How many other instances hold a live declaration in `dir` (`own`, this
// instance's declaration, left out); removes the declarations of instances
// that are gone. Error: "declarationsUnreadable" (the folder or a declaration
// cannot be read; a folder that does not exist holds none).
std::expected<std::size_t, std::string> live_peer_count(const InstancesDir& dir,
                                                        const std::optional<std::filesystem::path>& own);

// The same for this instance (the instances directory of `app`, its own
// declaration in `state`).
std::expected<std::size_t, std::string> live_peer_instances(State& state, const kit::AppHandle& app);

// The instances directory of `app` ("create instances dir" is the declaring's).
InstancesDir instances_dir_of(const kit::AppHandle& app);

}  // namespace agent_ownership
