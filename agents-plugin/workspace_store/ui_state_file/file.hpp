// The file ui-state.json beside the user's workspace file (the app-private
// folder "agents"): `load` reads it without a lock and never fails; `patch`
// reads, changes and writes it under "ui-state.json.lock", so patches of
// several threads and processes are serialised and none is lost. A file that
// cannot be read as a state (unparseable, or not UTF-8) is set aside as
// "ui-state.json.corrupt-<seconds>" ("-1", "-2", ... when taken) by the next
// patch, never overwritten; a file of a newer version is left alone.
//
// Writes are durable (an exclusive temporary beside the file, synced, renamed
// over it, the folder synced), mode 0600 for a new file, else the old file's
// bits. Everything here blocks: run it off the interface thread and off io
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/workspace_store/ui_state/ui_state.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "kit/dirs.hpp"

namespace ui_state {

inline constexpr std::string_view kStateFileName = "ui-state.json";
inline constexpr std::string_view kLockFileName = "ui-state.json.lock";
inline constexpr std::string_view kAppPrivateName = "agents";

// Limits `patch` applies to what it stores.
inline constexpr std::size_t kComposerDraftLimit = 100'000;  // bytes tested, characters kept
inline constexpr std::size_t kSavedDraftLimit = 20'000;      // bytes tested, characters kept
inline constexpr std::size_t kSavedDraftsKept = 20;          // the newest entries of a list

// How many quarantine names a patch tries before it gives up.
inline constexpr int kQuarantineNames = 1000;

// A change of the state. Entries the patch does not mention stay as they are.
struct Patch {
  // None: keep the active agent; a none inside: clear it; a text: set it.
  std::optional<std::optional<std::string>> active_agent_id;
  // Per agent: none or the empty text removes the draft, other text sets it.
  std::map<std::string, std::optional<std::string>> composer_drafts;
  // Per agent: none or an empty list removes the saved drafts, other lists replace them.
  std::map<std::string, std::optional<std::vector<std::string>>> saved_drafts;
  // Per agent: the message id its draft goes as (tied only to a draft the
  // agent has once the patch is applied), none unties it. A draft the patch
  // sets or removes with no entry here is tied to no message.
  // A tie to a message whose send already dropped the agent's draft (a late
  // write of the page) is refused: the agent then has no draft.
  std::map<std::string, std::optional<std::string>> draft_sends;
  // Per agent whose draft the patch sets: how many of the person's messages
  // of the draft's text the conversation showed then (a draft set without
  // one has no count).
  std::map<std::string, std::uint32_t> drafts_seen;
  // Per agent: what was typed in its composer while its draft was held (none
  // or the empty text removes it); the held draft keeps its tie and count. A
  // draft the patch sets or removes with no entry here ends the hold: the
  // text typed apart goes with it (the page put it into that draft).
  std::map<std::string, std::optional<std::string>> typed_drafts;
  // Per agent, a message the engine took: the agent's draft goes when it is
  // tied to that message, or is tied to none and is still `found` (the text
  // stored when the send began); a draft typed since stays. Unless the draft
  // was tied to it, the message is remembered as dropped until the agent's
  // next tie.
  struct Sent {
    std::string message_id;
    std::optional<std::string> found;
  };
  std::map<std::string, Sent> sent;
};

// A failed step: its message ("acquire ui-state lock") and the text of its
// causes ("" when none).
using Error = workspace_lock::Error;

// `text` cut to its first `limit` characters when it is longer than `limit`
// bytes (an invalid byte counts as one character).
std::string cut_to_characters(std::string_view text, std::size_t limit);

// Applies `patch` to `state` with the limits above.
void apply_patch(UiState& state, const Patch& patch);

// <app-private "agents" folder>/ui-state.json, not created.
std::expected<std::filesystem::path, Error> state_path(const kit::AppHandle& app);

// The state of the file, the default state when there is none or it cannot
// be read (logged), the read-only stand-in of a newer file. Creates the
// folder when missing; never writes the file, never sets it aside.
UiState load(const kit::AppHandle& app);
// The same for the file ui-state.json in `dir`.
UiState load_in(const std::filesystem::path& dir);

// Reads, patches and writes the file under its lock and answers the state as
// written; a newer file's read-only state comes back unchanged and nothing is
// written. Errors: "create app private dir", "acquire ui-state lock", "ui-state
// file is unreadable: <path>", "probe quarantine <name>", "quarantine
// unparseable <file> to <name>", "quarantine unparseable <file>: 1000 names
// taken", "create ui-state dir", "write <file>" (each logged
// "ui_state.patch_failed" but the first).
std::expected<UiState, Error> patch(const kit::AppHandle& app, const Patch& patch);
// The same for the file ui-state.json in `dir` (which must exist).
std::expected<UiState, Error> patch_in(const std::filesystem::path& dir, const Patch& patch);

// The fingerprint of the bytes this process last wrote to ui-state.json: none
// until a patch wrote, then only replaced. The ui-state watcher reads it to
// tell its own writes from others'.
workspace_lock::LastSeen& last_write();

}  // namespace ui_state
