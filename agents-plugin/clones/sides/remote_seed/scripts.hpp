// The shell scripts seeding sends to a host: the launch batch that turns the
// host's base of a project into an agent's clone in one round trip (with the
// base probe folded in front of it when the base's state is foreseen), its
// steps, the base probe's blocks, the spare build with its sidecar of hashes,
// and the shared blocks (git's SSH prelude, the branch checkout). Every value
// is inserted shell-quoted unless its builder says otherwise; every script
// reports through marker lines ("##VANTORY step=<name> rc=<n>",
// "VANTORY_<NAME>=<value>") and reaches its last marker whatever failed.
// Pure text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace remote_seed {

inline constexpr std::string_view kStepPrefix = "##VANTORY step=";
inline constexpr std::string_view kTmuxSocket = "vantory";
inline constexpr std::string_view kManifestName = "vantory-seed-manifest";

// `dir`'s parent ("." when it has none), as POSIX text.
std::string remote_parent(std::string_view path);

// The prelude that points git's SSH at control sockets under
// <anchor's grandparent>/ssh ("git-%C", or "%C" when that is too long for a
// socket path, or no shared master when even that is); empty unless one of
// `urls` is an SSH address and the anchor has a grandparent.
std::string git_ssh_prelude(std::string_view anchor, const std::vector<std::string>& urls);

// The branch checkout of the repository in $<var> (a bare variable name),
// fetching the branch from $BASE first when `fetch_from_base`.
std::string branch_checkout_block(std::string_view var, bool fetch_from_base);

// Removes staging folders (".building") older than an hour in `dir`.
std::string stale_staging_sweep_script(std::string_view dir);

// Copies `files` (relative paths) from $BASE into $<var>, every line indented
// by `indent` spaces; only the missing ones when `only_missing`. Empty for no files.
std::string carry_files_block(std::string_view var, const std::vector<std::string>& files, std::size_t indent,
                              bool only_missing);

// Creates the clone from the base through a staging copy when it does not
// exist, checking out `reopen_branch` when it is a valid branch name.
std::string clone_copy_script(std::string_view base, std::string_view clone, const std::vector<std::string>& files,
                              const std::optional<std::string>& reopen_branch = std::nullopt);

// Stores `content` as the base's seed manifest, atomically.
std::string manifest_write_script(std::string_view base, std::string_view content);

// The detached build of a new spare from the base when none exists, with its
// sidecar of hashes.
std::string spare_build_step(std::string_view base, std::string_view spare);
// The 23 heavy-folder pathspecs, quoted, joined by spaces.
std::string heavy_dir_pathspecs();
// The clone's ignored, then untracked files, NUL-terminated.
std::string untracked_listing_commands(std::string_view clone);
// Hashes the NUL-terminated relative paths on standard input inside the clone.
std::string hash_files_command(std::string_view clone);

// The block that prints the base's stored manifest between markers.
std::string manifest_read_block();
// The block that prints the files the base's checked-out ref tracks.
std::string tracked_block();
// The base probe with an origin: clone or freshen, then the manifest (and
// the tracked files when `probe_tracked`).
std::string probe_base_script(std::string_view base, std::string_view spare, std::string_view origin,
                              bool probe_tracked);
// The tracked probe of a base without origin.
std::string tracked_probe_script(std::string_view base);
// Whether a no-origin base is seeded (prints 1 or 0; makes the base folder).
std::string seeded_check_script(std::string_view base);
// Prints 1 and marks the base complete (dropping the spare) when it holds
// content; else 0.
std::string content_test_script(std::string_view base, std::string_view spare);
// Replaces the .git/config of a no-origin base (when it has a .git folder)
// with `text`, atomically; prints nothing.
std::string base_git_config_script(std::string_view base, std::string_view text);

// The three files the batch keeps on the host for the application's tmux
// server and Claude Code's hooks.
struct SupportFiles {
  std::string tmux_conf_path;
  std::string tmux_conf_text;
  std::string hook_path;
  std::string hook_text;
  std::string settings_path;
  std::string settings_text;
  std::string session;  // the agent's tmux session name
};

enum class LaunchKind { First, Relaunch };

struct NestedSeed {
  std::string rel;
  std::string url;
};

struct BatchInputs {
  std::string base = {};
  std::string clone = {};
  std::string clones_root = {};
  std::string spare = {};
  std::optional<std::string> origin = {};
  std::vector<NestedSeed> nested = {};
  std::vector<std::string> carried = {};
  std::optional<std::vector<std::string>> deps_command = {};
  std::optional<SupportFiles> support = {};
  LaunchKind kind = LaunchKind::First;
  std::string manifest_text = {};
  bool manifest_stored = false;  // the base holds `manifest_text` already (a folded launch checked it)
  std::optional<std::string> reopened_branch = {};
  // Further steps (name, script) whose output is read, run after `trust`.
  std::vector<std::pair<std::string, std::string>> reads = {};
};

// `command` wrapped as step `name`: run in a subshell on /dev/null, its
// standard output sent to standard error unless `read`, then its marker.
std::string wrap_step(std::string_view name, std::string_view command, bool read);
// The same step run only when the shell condition `guard` holds; otherwise
// it prints `idle` (nothing when empty) and reports 0, with no subshell.
std::string guarded_step(std::string_view name, std::string_view guard, std::string_view command, bool read,
                         std::string_view idle = {});

// The steps on their own (each ends with a line break).
// The conf step writes the application's tmux configuration;
// conf_source_start has the application's tmux server read it, in the
// background (its pid in $VANTORY_SOURCING).
std::string conf_step(const SupportFiles& support);
std::string conf_source_start(const SupportFiles& support);
std::string hooks_step(const SupportFiles& support);
std::string probe_step(const SupportFiles& support);
std::string install_step(std::string_view base, const std::optional<std::vector<std::string>>& command);
std::string claim_step(const BatchInputs& in);
std::string nested_step(std::string_view clone, const std::vector<NestedSeed>& nested);
std::string trust_step(std::string_view clone, std::string_view clones_root);
std::string conv_step(std::string_view clone);
std::string sidecar_step(std::string_view base, std::string_view clone);

// The whole launch batch.
std::string launch_batch_script(const BatchInputs& in);

// `script` for bash -s, read from standard input in one go and run (a script
// of tens of kilobytes is otherwise read a byte at a time); for scripts that
// do not read their standard input.
std::string read_at_once(std::string_view script);

// The base probe and the launch batch as one script, for a base whose state
// is foreseen (`in.origin` set). After the probe's clone-or-freshen, the batch
// runs only when that part succeeded, the base's stored manifest is
// `in.manifest_text` byte for byte and its checked-out ref tracks none of
// `config_rels`: the script then prints "VANTORY_FOLD=1" and the batch's
// markers. Otherwise it prints "VANTORY_FOLD=0", the probe's manifest block
// (and tracked block when `probe_tracked`) and exits with the probe's status,
// so that its output reads as probe_base_script's. With `session_gate`, a
// tmux session of that name on the application's server also stops it before
// the batch (its take-over comes first). git's answers about the base's
// origin and about the object its ref is at are kept in the base's .git and
// read back while the files git read are unchanged.
std::string folded_launch_script(const BatchInputs& in, const std::vector<std::string>& config_rels,
                                 bool probe_tracked, const std::optional<std::string>& session_gate = std::nullopt);

}  // namespace remote_seed
