// The edit verbs of `corrald store`: import --merge and remove-projects, and
// the edit cycle they share with the engine's own store requests (the
// advisory store lock, the document brought up to date, one batch applied
// and saved, all or nothing).
#include <sys/file.h>

#include <array>
#include <set>

#include <fmt/format.h>

#include "engine/cutover/stamps.hpp"
#include "engine/migrate/export.hpp"
#include "engine/migrate/merge.hpp"
#include "engine/migrate/migrate.hpp"
#include "engine/store_cli/store_cli.hpp"
#include "engine/store_cli/store_cli_internal.hpp"
#include "engine/store_core/apply.hpp"
#include "engine/store_core/codec.hpp"
#include "engine/store_core/file.hpp"
#include "engine/store_core/hlc.hpp"
#include "kit/utf8.hpp"

namespace store_command {

namespace fs = std::filesystem;

namespace {

// Temporaries of the store's safe write; one found under the lock is a leftover of a killed save.
constexpr std::string_view kStoreTempPrefix = ".store.json.tmp-";

// Best effort throughout: an error while opening or advancing the iterator ends the loop, and a
// failed remove reports into its own error_code, so it does not stop the walk over the remaining
// entries. The caller must hold the exclusive store lock, since otherwise the temporary of a save
// still in progress could be deleted.
void remove_store_temps(const fs::path& store_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(store_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The strict size test spares a file named exactly like the prefix; something has to follow
    // it.
    if (name.size() > kStoreTempPrefix.size() && name.starts_with(kStoreTempPrefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

// One read-modify-write of store.json. The step sees the document as read and only plans: it
// returns operations with a count for the report, or an outcome that ends the cycle before the
// save. The operations are applied to a copy and the file is encoded once from that copy, so one
// refused operation leaves the stored document as it was.
EditOutcome edit_cycle(const StoreRef& store, const VerbStep& step) {
  const fs::path dir = store.engine_dir / "store";
  const fs::path file = dir / "store.json";
  // Asked before the directory is ensured, so an edit on an engine without a store reports "no
  // store" and creates neither the directory nor the lock file.
  if (!detail::can_examine(file)) return Done{};
  if (auto made = store::ensure_private_dir(dir); !made) return Io{made.error().kind};
  auto lock = store::lock_file(dir / "lock", store::LockMode::exclusive, 0600);
  if (!lock) return Io{lock.error().kind};
  remove_store_temps(dir);
  // It may have gone while the lock was awaited (a reset, a rollback).
  if (!detail::can_examine(file)) return Done{};
  auto read = store::read_store_file(file);
  // An unreadable store is left where it is: the engine sets it aside at its next load.
  if (!read) return Io{read.error() == "unreadable" ? kit::IoKind::Other : kit::IoKind::InvalidData};

  // The clock starts empty and observes the catalog's stamps and the saved high mark, so that new
  // operations are ordered after what the document already holds even when the wall clock has gone
  // back. Stamps that do not parse are passed over.
  store::hlc::Clock clock{.last = std::nullopt, .node = store::hlc::node_of(store.engine_id)};
  for (std::string_view text : read->doc.catalog.stamps()) {
    if (auto s = store::hlc::parse_stamp(text)) store::hlc::observe(clock, *s);
  }
  if (read->hlc_high) {
    if (auto s = store::hlc::parse_stamp(*read->hlc_high)) store::hlc::observe(clock, *s);
  }

  auto plan = step(read->doc);
  if (!plan) return plan.error();
  // An empty plan is a success that saves nothing: the revision and the bytes of the file stay.
  // Removing only unknown ids ends here with a count of 0.
  if (plan->ops.empty()) return Done{plan->count};
  auto copy = store::apply_to_copy(read->doc, clock, plan->ops, store::now_ms());
  if (!copy) return Refused{std::string(copy.error().first), copy.error().second};
  if (auto written = store::encode_store_file(dir, file, copy->doc, copy->clock); !written) {
    return Io{written.error().kind};
  }
  return Done{plan->count};
}

int report_edit(const EditOutcome& outcome, std::string_view word) {
  if (const auto* done = std::get_if<Done>(&outcome)) {
    // No count means that edit_cycle found no store.json; a count of 0 means that a store was read
    // and nothing in it had to change.
    if (!done->count) {
      detail::out("no store\n");
    } else {
      detail::out(fmt::format("{} {} project(s)\n", word, *done->count));
    }
    return 0;
  }
  if (const auto* skipped = std::get_if<Skipped>(&outcome)) {
    detail::out(skipped->text);
    return 0;
  }
  if (const auto* refused = std::get_if<Refused>(&outcome)) {
    detail::err(fmt::format("store: the edit was refused (reason={} op={})\n", refused->reason, refused->index));
    return 1;
  }
  std::string failure;
  if (const auto* conflict = std::get_if<Conflict>(&outcome)) {
    failure = fmt::format("Conflict {{ current: {} }}", conflict->current);
  } else {
    // std::get throws when the variant holds something else, so a new alternative of EditOutcome
    // needs a branch of its own above this point.
    failure = fmt::format("Io({})", kit::kind_name(std::get<Io>(outcome).kind));
  }
  detail::err(fmt::format("store: the store cannot be written ({})\n", failure));
  return 1;
}

namespace detail {

// The source is read and migrated in memory before edit_cycle takes the lock, so a file that is
// unreadable or refused by the migration gives 1 with the stored document untouched.
int import_merge(Args args, const fs::path& engine_dir, const TokenReader& read_token) {
  auto source = option_value(args, "--source");
  if (!has_flag(args, "--merge") || !source) return usage();
  if (check_token_file(args, read_token)) return 1;
  auto store = open_store(engine_dir);
  if (!store) return 0;
  auto text = read_text(fs::path(*source));
  if (!text) {
    out("import refused reason=unreadable\n");
    return 1;
  }
  const std::string engine_id = engine_id_in(engine_dir).value_or("");
  auto incoming = store::migrate::migrate_v1_logged(*text, {}, engine_id, store::now_ms(), true, "merge");
  if (!incoming) {
    out(fmt::format("import refused reason={}\n", store::migrate::reason_word(incoming.error())));
    return 1;
  }
  // The state of the cut-over is judged inside the step, on the document read under the lock,
  // because it could change between an earlier look and the save.
  const EditOutcome outcome = edit_cycle(*store, [&](const store::StoreDoc& current) -> std::expected<EditPlan, EditOutcome> {
    // An unsealed store is an interrupted cut-over: the cut-over that resumes
    // it rewrites the document from its backup and would drop the import.
    if (current.migrated_from.is_null() || store::cutover::is_unsealed(current.migrated_from)) {
      return std::unexpected(Skipped{"not imported\n"});
    }
    store::merge::MergeResult merged = store::merge::merge_stores(current, *incoming);
    return EditPlan{std::move(merged.ops), merged.projects};
  });
  return report_edit(outcome, "imported");
}

// The selectors add up and do not narrow each other: a project goes when --ids names it, when it
// lies under --under, or when its id has the --id-prefix. At least one of them is required.
int remove_projects(Args args, const fs::path& engine_dir, const TokenReader& read_token) {
  std::vector<std::string> ids;
  if (auto list = option_value(args, "--ids")) {
    const std::string text = kit::lossy_utf8(*list);
    for (std::string_view piece : store_cli::split_list(text)) ids.emplace_back(piece);
  }
  auto under = option_value(args, "--under");
  std::optional<std::string> prefix = option_value(args, "--id-prefix");
  if (prefix) prefix = kit::lossy_utf8(*prefix);
  if (ids.empty() && !under && !prefix) return usage();
  if (check_token_file(args, read_token)) return 1;
  auto store = open_store(engine_dir);
  if (!store) return 0;
  const EditOutcome outcome = edit_cycle(*store, [&](const store::StoreDoc& current) -> std::expected<EditPlan, EditOutcome> {
    std::vector<std::string> all = ids;
    // Listed ids come first and matches are appended only when they are new: --ids p2 with the
    // prefix p over p0, p1 and p2 gives p2 followed by the other two. Repeats within --ids stay in
    // the list and are dropped by project_removal_ops.
    std::set<std::string, std::less<>> listed(ids.begin(), ids.end());
    for (std::string& id : store::matching_project_ids(current, under, prefix)) {
      if (listed.insert(id).second) all.push_back(std::move(id));
    }
    auto [ops, count] = store::project_removal_ops(current, all);
    return EditPlan{std::move(ops), count};
  });
  return report_edit(outcome, "removed");
}

}  // namespace detail

}  // namespace store_command

namespace store {

std::vector<std::string> matching_project_ids(const StoreDoc& doc, const std::optional<std::string>& under,
                                              const std::optional<std::string>& prefix) {
  std::vector<std::string> ids;
  if (!under && !prefix) return ids;
  const exporting::Exported exported = exporting::export_v1(doc);
  const json::Value* projects = exported.workspace.if_contains("projects");
  if (projects == nullptr || !projects->is_array()) return ids;
  // The ids are copied into strings because the export they were selected from is gone once the
  // function returns.
  for (std::string_view id : store_cli::select_projects(projects->get_array(), prefix, under)) ids.emplace_back(id);
  return ids;
}

namespace {

bool is_text(const json::Value& v, std::string_view text) {
  return v.is_string() && std::string_view(v.get_string().data(), v.get_string().size()) == text;
}

// A string in the projectId field decides alone; v1Project counts only when that field is absent
// or not a string. A task with projectId b and v1Project a therefore stays when a is removed.
bool task_belongs(const Entry& task, std::string_view project) {
  if (auto f = task.fields.find("projectId"); f != task.fields.end() && f->second.value.is_string()) {
    return is_text(f->second.value, project);
  }
  const json::Value* v1 = task.extra.if_contains("v1Project");
  return v1 != nullptr && is_text(*v1, project);
}

json::Value wire(protocol::StoreOp op) { return protocol::StoreOp::to_wire(op); }

}  // namespace

// Only plans, doc is not changed. A project's threads and live tasks are deleted ahead of the
// project itself. Repeated, unknown and already deleted ids add no operation and are not counted:
// a, gone, missing, a with only a live gives a count of 1.
std::pair<std::vector<json::Value>, std::uint64_t> project_removal_ops(const StoreDoc& doc,
                                                                      std::span<const std::string> ids) {
  std::vector<json::Value> ops;
  std::uint64_t count = 0;
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) continue;
    auto project = doc.catalog.projects.find(id);
    if (project == doc.catalog.projects.end() || project->second.deleted) continue;
    for (const auto& [thread_id, thread] : doc.threads) {
      if (thread.project_id == id) ops.push_back(wire(protocol::store_op::ThreadDelete{thread_id}));
    }
    for (const auto& [task_id, task] : doc.catalog.tasks) {
      if (!task.deleted && task_belongs(task, id)) ops.push_back(wire(protocol::store_op::CatalogDelete{"tasks", task_id}));
    }
    ops.push_back(wire(protocol::store_op::CatalogDelete{"projects", id}));
    ++count;
  }
  return {std::move(ops), count};
}

}  // namespace store
