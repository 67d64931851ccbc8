// The import of the application's version-1 workspace file into a new store
// document: one pure conversion (migrate_v1) that either builds the whole
// document or refuses with a precise reason, and its logged form.
//
// Contract: the conversion reads no file, takes no lock and touches no shared
// state; the same text, identities, engine id, time and flag always give the
// same document. Only migrate_v1_logged writes (one engine log line).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/protocol/client_msg.hpp"
#include "engine/store_core/doc.hpp"
#include "json/value.hpp"

namespace store::migrate {

// Git identities keyed by project folder path, as the application sends them.
// This is what the conversion takes, on every route (cut-over and import): a
// project gets the identity stored under its exact "path" text, nothing else.
using GitIdentities = std::map<std::string, protocol::GitIdentity>;

// Git identities keyed by project id: a view for callers that report or check
// identities per project. A type of its own, so that it can never be handed to
// the conversion in place of the by-path map (whose key would then never match).
struct ProjectIdentities {
  std::map<std::string, protocol::GitIdentity> by_id;
  friend bool operator==(const ProjectIdentities&, const ProjectIdentities&) = default;
};

// Re-keys `by_path` by project: for each element of the source's "projects"
// that is an object with string "id" and "path", the identity found under that
// exact path (a later project with the same id replaces an earlier one). An
// empty map gives an empty result without parsing; a source that is not JSON,
// not an object or without a "projects" array gives an empty result. Never fails.
ProjectIdentities identities_by_project(std::string_view source_text, const GitIdentities& by_path);

// Why a migration refused. Carried data stays inside the value; callers and log
// lines report only reason_word().
struct MigrateError {
  // The file is not a well-formed version-1 workspace. `code` is one of
  // "notJson", "notAnObject", "badSchemaVersion", "noProjects",
  // "projectsNotAList", "entryNotAnObject", "entryWithoutId", "noAgents",
  // "listNotAList", "tasksAndTodos", "settingsNotAnObject" (static text).
  struct Unparseable {
    std::string_view code;
    friend bool operator==(const Unparseable&, const Unparseable&) = default;
  };
  // "schemaVersion" is 2 or more.
  struct AlreadyMigrated {
    std::uint64_t schema_version = 0;
    friend bool operator==(const AlreadyMigrated&, const AlreadyMigrated&) = default;
  };
  // Agent ids used more than once across all projects: ascending, each once.
  struct DuplicateThreadId {
    std::vector<std::string> ids;
    friend bool operator==(const DuplicateThreadId&, const DuplicateThreadId&) = default;
  };
  // Ids repeated within one list ("projects", "tasks", "hosts", "browserProfiles");
  // project tasks and top-level tasks count as one list.
  struct DuplicateId {
    std::string_view list;
    std::vector<std::string> ids;  // ascending, each once
    friend bool operator==(const DuplicateId&, const DuplicateId&) = default;
  };
  // The engine id is not 36 bytes of lowercase hex with "-" at 8, 13, 18, 23.
  struct BadEngineId {
    friend bool operator==(const BadEngineId&, const BadEngineId&) = default;
  };

  std::variant<Unparseable, AlreadyMigrated, DuplicateThreadId, DuplicateId, BadEngineId> detail;
  friend bool operator==(const MigrateError&, const MigrateError&) = default;
};

// "unparseable", "alreadyMigrated", "duplicateThreadId", "duplicateId" or
// "badEngineId" (static text).
std::string_view reason_word(const MigrateError& error);

// The seven counts a migration records in "migratedFrom"."counts" (written as
// "projects", "threads", "localThreads", "remoteThreads", "tasks", "hosts",
// "browserProfiles").
struct MigrateCounts {
  std::uint64_t projects = 0;
  std::uint64_t threads = 0;
  std::uint64_t local = 0;
  std::uint64_t remote = 0;
  std::uint64_t tasks = 0;
  std::uint64_t hosts = 0;
  std::uint64_t profiles = 0;
  friend bool operator==(const MigrateCounts&, const MigrateCounts&) = default;

  // The counts recorded in a document, as an object (the seven keys, each once,
  // other keys ignored) or an array of exactly seven unsigned integers; none
  // when "migratedFrom" is not an object, has no "counts", or they are malformed.
  static std::optional<MigrateCounts> of(const StoreDoc& doc);
};

// Converts the text of a version-1 workspace file into a complete store
// document for `engine_id`, stamped at `now_ms` (milliseconds since the epoch).
// `imported` records "migratedFrom"."mode" as "import", else "cutover". A
// project's "gitIdentity" field is the identity that `by_path` holds under the
// project's exact "path" (when "path" is a string and the identity has an
// origin URL or a root commit). The cut-over and the import both pass the map
// they were given, keyed by path; nobody re-keys it first.
std::expected<StoreDoc, MigrateError> migrate_v1(std::string_view text, const GitIdentities& by_path,
                                                 std::string_view engine_id, std::uint64_t now_ms, bool imported);

// migrate_v1 without the source text's digest: "migratedFrom"."sha256" is
// empty. For a caller that reads the converted catalog and threads only (the
// engine backend's diff of each save), which would otherwise hash the whole
// workspace text every time.
std::expected<StoreDoc, MigrateError> convert_v1(std::string_view text, const GitIdentities& by_path,
                                                 std::string_view engine_id, std::uint64_t now_ms, bool imported);

// migrate_v1 plus one "store_migrate" engine log line (INFO on success, WARN on
// refusal) naming `mode_word` ("cutover", "import" or "dryRun") and the time
// taken; printed to standard error when no engine log is open.
std::expected<StoreDoc, MigrateError> migrate_v1_logged(std::string_view text, const GitIdentities& by_path,
                                                        std::string_view engine_id, std::uint64_t now_ms,
                                                        bool imported, std::string_view mode_word);

// The dry run's round-trip check: true when two parsed version-1 workspace
// files are equal once normalised (no top-level "schemaVersion"; missing
// top-level "tasks", "hosts", "browserProfiles" as empty arrays; in each project
// no "available", "todos" read as "tasks", a missing "tasks" as an empty array).
// Member order does not matter; an integer never equals a fraction.
bool workspaces_equivalent(const json::Value& a, const json::Value& b);

// One element of a list to be given display-order keys: its id and its object.
// Both must outlive the call.
struct Item {
  std::string_view id;
  const json::Object* object = nullptr;
};

// The order key of every item, by input position, such that ascending keys list
// the items in display order: important first (when `importance`), then items
// with a sort key ("order" if a number, else "createdAt" if "order" is absent or
// null) by descending key, then position; items without one last, by position.
std::vector<std::string> display_keys(std::span<const Item> items, bool importance);

}  // namespace store::migrate
