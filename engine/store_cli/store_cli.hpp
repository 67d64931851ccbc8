// The engine's `store` maintenance command (`corrald store <verb> ...`): dump,
// reset, migrate --dry-run, cutover, import --merge, remove-projects,
// rollback [--release] and recover, working on an engine directory's files
// under the same advisory locks as a running engine. Results go to standard
// output, refusals and errors to standard error; the exit code is 0 (done, or
// nothing to do), 1 (refused or failed) or 2 (usage).
//
// Contract: everything here blocks (files, locks, the /ready probe). It is
// meant for the short-lived command process, which is single-threaded; the
// engine itself never calls it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/protocol/store_op.hpp"
#include "engine/store_core/doc.hpp"
#include "json/value.hpp"
#include "kit/io_error.hpp"

namespace store_command {

using Args = std::span<const std::string>;

// Whether the engine's token can be read from a token file (read_token_file
// of the start-up); the command only proves the caller may read it.
using TokenReader = std::function<bool(const std::filesystem::path&)>;

// The whole command, given the arguments after "store"; the caller ends the
// process with the returned code.
int run(Args args, const TokenReader& read_token);

// The value of the first "<name> <value>" or "<name>=<value>" argument; none
// when that first occurrence has no value or an empty one.
std::optional<std::string> option_value(Args args, std::string_view name);
// Every value of a repeatable option, in order.
std::vector<std::string> option_values(Args args, std::string_view name);
// A flag: some argument equals `name` exactly.
bool has_flag(Args args, std::string_view name);

// The engine id of `<engine dir>/engine.json` when it is a 36-character
// lowercase UUID text; none for anything else.
std::optional<std::string> engine_id_in(const std::filesystem::path& engine_dir);

// The --token-file check: true when refused (the refusal is printed).
bool check_token_file(Args args, const TokenReader& read_token);

// The store of an engine directory, as the edit verbs open it.
struct StoreRef {
  std::filesystem::path engine_dir;
  std::string engine_id;
};
// None (and "no store" printed) when store.json cannot be examined or the
// directory has no engine identity. Reads nothing else.
std::optional<StoreRef> open_store(const std::filesystem::path& engine_dir);

// ---- edit verbs ----------------------------------------------------------

struct Done {
  std::optional<std::uint64_t> count;  // projects imported or removed; none: no store
  friend bool operator==(const Done&, const Done&) = default;
};
struct Refused {
  std::string reason;
  std::size_t index = 0;
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct Conflict {
  std::uint64_t current = 0;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};
struct Io {
  kit::IoKind kind = kit::IoKind::Other;
  friend bool operator==(const Io&, const Io&) = default;
};
// A verb step that ends the cycle with its own answer (printed on standard
// output, exit 0, nothing written): "not imported".
struct Skipped {
  std::string text;
  friend bool operator==(const Skipped&, const Skipped&) = default;
};
using EditOutcome = std::variant<Done, Refused, Conflict, Io, Skipped>;

// Prints the outcome ("{word} {count} project(s)", ...) and gives the exit code.
int report_edit(const EditOutcome& outcome, std::string_view word);

// What a verb step gives: the operations and the count, or its own outcome.
struct EditPlan {
  std::vector<json::Value> ops;
  std::uint64_t count = 0;
};
using VerbStep = std::function<std::expected<EditPlan, EditOutcome>(const store::StoreDoc& current)>;

// The edit cycle: the advisory store lock, the document brought up to date,
// the verb's step, the batch applied and saved (all or nothing, revision + 1),
// the lock released. An empty batch writes nothing.
EditOutcome edit_cycle(const StoreRef& store, const VerbStep& step);

// ---- rollback ------------------------------------------------------------

// The number of application windows connected to the engines on `ports`
// (their GET /ready answers), or the refusal's message.
std::expected<std::uint64_t, std::string> probe_app_windows(std::span<const std::uint16_t> ports);

}  // namespace store_command

namespace store {

// The projects `--under` or `--id-prefix` select in the exported document;
// empty when neither is given.
std::vector<std::string> matching_project_ids(const StoreDoc& doc, const std::optional<std::string>& under,
                                              const std::optional<std::string>& prefix);

// The operations removing each named live project (once) with its threads
// and tasks, and how many projects they remove.
std::pair<std::vector<json::Value>, std::uint64_t> project_removal_ops(const StoreDoc& doc,
                                                                      std::span<const std::string> ids);

struct RollbackReport {
  std::string moved_to;                   // "store.rolled-back-<ms>"
  std::optional<std::string> stamped_copy;  // none when the workspace file did not exist
  std::uint64_t threads = 0;
  std::uint64_t projects = 0;
};
// Writes the store back into the application's workspace file, holds the
// store and moves it aside. The failure is the message the command prints.
std::expected<RollbackReport, std::string> rollback(const std::filesystem::path& engine_dir,
                                                    const std::filesystem::path& workspace, std::uint64_t at);

// Keeps `text` as `<ws>.stamped-<at>` (or `-<n>`, n up to 999) beside the
// workspace file; it appears under its name only whole. Gives the name.
kit::IoResult<std::string> keep_stamped_copy(const std::filesystem::path& workspace, std::string_view text,
                                             std::uint64_t at);

}  // namespace store

namespace store_cli {

// The "runId8" texts of a /ready answer's "clients" entries, in order; other
// entries are skipped. The view borrows `clients`.
inline auto ready_run_ids(const json::Array& clients) {
  return clients | std::views::filter([](const json::Value& entry) {
           const json::Object* o = entry.if_object();
           const json::Value* id = o ? o->if_contains("runId8") : nullptr;
           return id != nullptr && id->is_string();
         }) |
         std::views::transform([](const json::Value& entry) {
           const json::String& s = entry.get_object().at("runId8").get_string();
           return std::string_view(s.data(), s.size());
         });
}

// Whether `path` lies at or below `dir`, by whole components; a path or a
// directory with a "." or ".." component (or a relative one) never matches.
bool path_under(std::string_view path, std::string_view dir);

// The ids of the exported "projects" whose id begins with a non-empty
// `prefix` or whose "path" lies under `under`. The views borrow `projects`.
inline auto select_projects(const json::Array& projects, std::optional<std::string> prefix,
                            std::optional<std::string> under) {
  return projects | std::views::filter([prefix = std::move(prefix), under = std::move(under)](const json::Value& p) {
           const json::Object* o = p.if_object();
           const json::Value* id = o ? o->if_contains("id") : nullptr;
           if (id == nullptr || !id->is_string()) return false;
           const std::string_view id_text(id->get_string().data(), id->get_string().size());
           if (prefix && !prefix->empty() && id_text.starts_with(*prefix)) return true;
           if (under) {
             const json::Value* path = o->if_contains("path");
             if (path && path->is_string() &&
                 path_under(std::string_view(path->get_string().data(), path->get_string().size()), *under)) {
               return true;
             }
           }
           return false;
         }) |
         std::views::transform([](const json::Value& p) {
           const json::String& s = p.get_object().at("id").get_string();
           return std::string_view(s.data(), s.size());
         });
}

// `text` split at every ",", each piece trimmed of white space, empty pieces
// dropped; the views borrow `text`.
std::vector<std::string_view> split_list(std::string_view text);

}  // namespace store_cli
